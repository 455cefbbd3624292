// spool/pqapi.h - libpq's functions as the PostgreSQL spool calls them: through the table that
// spool/pqload.cpp fills when the library is loaded, which it is only for a postgresql://
// spool. spoolpg.cpp reads as libpq's own code: each name below is the table's entry.
#pragma once
#include <libpq-fe.h>

#include "spool/spool.h"

// pqapi - the library's functions that the spool calls
struct pqapi {
    decltype(&::PQconninfoParse) conninfoParse;
    decltype(&::PQconninfoFree) conninfoFree;
    decltype(&::PQconnectdbParams) connectdbParams;
    decltype(&::PQfinish) finish;
    decltype(&::PQstatus) status;
    decltype(&::PQtransactionStatus) transactionStatus;
    decltype(&::PQerrorMessage) errorMessage;
    decltype(&::PQsocket) socket;
    decltype(&::PQbackendPID) backendPID;
    decltype(&::PQsendQuery) sendQuery;
    decltype(&::PQsendQueryParams) sendQueryParams;
    decltype(&::PQsendPrepare) sendPrepare;
    decltype(&::PQsendQueryPrepared) sendQueryPrepared;
    decltype(&::PQgetResult) getResult;
    decltype(&::PQconsumeInput) consumeInput;
    decltype(&::PQisBusy) isBusy;
    decltype(&::PQnotifies) notifies;
    decltype(&::PQresultStatus) resultStatus;
    decltype(&::PQresultErrorMessage) resultErrorMessage;
    decltype(&::PQntuples) ntuples;
    decltype(&::PQgetvalue) getvalue;
    decltype(&::PQgetisnull) getisnull;
    decltype(&::PQcmdTuples) cmdTuples;
    decltype(&::PQclear) clear;
    decltype(&::PQfreemem) freemem;
    decltype(&::PQunescapeBytea) unescapeBytea;
};
extern pqapi PQAPI;

// PQLOAD - the library loaded (once) and the table filled; false with why
bool PQLOAD(char (&why)[SPOOLWHYLEN]);

#define PQconninfoParse PQAPI.conninfoParse
#define PQconninfoFree PQAPI.conninfoFree
#define PQconnectdbParams PQAPI.connectdbParams
#define PQfinish PQAPI.finish
#define PQstatus PQAPI.status
#define PQtransactionStatus PQAPI.transactionStatus
#define PQerrorMessage PQAPI.errorMessage
#define PQsocket PQAPI.socket
#define PQbackendPID PQAPI.backendPID
#define PQsendQuery PQAPI.sendQuery
#define PQsendQueryParams PQAPI.sendQueryParams
#define PQsendPrepare PQAPI.sendPrepare
#define PQsendQueryPrepared PQAPI.sendQueryPrepared
#define PQgetResult PQAPI.getResult
#define PQconsumeInput PQAPI.consumeInput
#define PQisBusy PQAPI.isBusy
#define PQnotifies PQAPI.notifies
#define PQresultStatus PQAPI.resultStatus
#define PQresultErrorMessage PQAPI.resultErrorMessage
#define PQntuples PQAPI.ntuples
#define PQgetvalue PQAPI.getvalue
#define PQgetisnull PQAPI.getisnull
#define PQcmdTuples PQAPI.cmdTuples
#define PQclear PQAPI.clear
#define PQfreemem PQAPI.freemem
#define PQunescapeBytea PQAPI.unescapeBytea
