// spool/pqload.cpp - libpq (Debian's libpq5) loaded with dlopen when SPOOL names a PostgreSQL
// database, and only then: linked into both programs it mapped 20 more shared libraries into
// every gateway (OpenSSL, Kerberos, LDAP, GnuTLS and theirs), some 7 MiB resident, also with
// a SQLite spool or none. Its functions are found once with dlsym into the table the spool
// calls (spool/pqapi.h); the library stays loaded to the end of the process.
#include <libpq-fe.h>

#include <cstdio>
#include <dlfcn.h>
#include <mutex>
#include <type_traits>

#include "spool/pqapi.h"

pqapi PQAPI{};

namespace {

constexpr const char *LIBPQ = "libpq.so.5";        // Debian's libpq5

// LOAD - the library into the process and its table filled; false with why
bool LOAD(char (&why)[SPOOLWHYLEN])
{
    void *lib = dlopen(LIBPQ, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char *e = dlerror();
        snprintf(why, sizeof why, "cannot load the PostgreSQL client library %s: %s", LIBPQ,
                 e != nullptr ? e : "not found");
        return false;
    }
    pqapi a{};
    const char *missing = nullptr;
    auto find = [&](auto &fn, const char *name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
        if (fn == nullptr && missing == nullptr)
            missing = name;
    };
    find(a.conninfoParse, "PQconninfoParse");
    find(a.conninfoFree, "PQconninfoFree");
    find(a.connectdbParams, "PQconnectdbParams");
    find(a.finish, "PQfinish");
    find(a.status, "PQstatus");
    find(a.transactionStatus, "PQtransactionStatus");
    find(a.errorMessage, "PQerrorMessage");
    find(a.socket, "PQsocket");
    find(a.backendPID, "PQbackendPID");
    find(a.sendQuery, "PQsendQuery");
    find(a.sendQueryParams, "PQsendQueryParams");
    find(a.sendPrepare, "PQsendPrepare");
    find(a.sendQueryPrepared, "PQsendQueryPrepared");
    find(a.getResult, "PQgetResult");
    find(a.consumeInput, "PQconsumeInput");
    find(a.isBusy, "PQisBusy");
    find(a.notifies, "PQnotifies");
    find(a.resultStatus, "PQresultStatus");
    find(a.resultErrorMessage, "PQresultErrorMessage");
    find(a.ntuples, "PQntuples");
    find(a.getvalue, "PQgetvalue");
    find(a.getisnull, "PQgetisnull");
    find(a.cmdTuples, "PQcmdTuples");
    find(a.clear, "PQclear");
    find(a.freemem, "PQfreemem");
    find(a.unescapeBytea, "PQunescapeBytea");
    if (missing != nullptr) {
        snprintf(why, sizeof why, "the PostgreSQL client library %s lacks %s", LIBPQ, missing);
        dlclose(lib);
        return false;
    }
    PQAPI = a;
    return true;
}

} // namespace

bool PQLOAD(char (&why)[SPOOLWHYLEN])
{
    static std::once_flag once;
    static bool loaded = false;
    static char fault[SPOOLWHYLEN];
    std::call_once(once, [] { loaded = LOAD(fault); });
    if (!loaded)
        snprintf(why, sizeof why, "%s", fault);
    return loaded;
}
