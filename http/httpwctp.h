// http/httpwctp.h - WCTP 1.3 at the web door (POST /wctp): a client's wctp-SubmitRequest,
// wctp-SubmitClientMessage, wctp-ClientQuery or wctp-VersionQuery, read and answered by the
// WCTP room (wctp/wctp.h), with the terminal's verdict in the confirmation
#pragma once
#include "http/http.h"

// HTTPWCTPSERVE - session k's /wctp request: answered now (a version query, a refusal), or
// its page filled into k's transaction and the login or the hand-over begun; the next state
int16_t HTTPWCTPSERVE(httpmsg &s, int k);
// HTTPWCTPANSWER - the verdict of k's page as the operation's answer
void HTTPWCTPANSWER(httpmsg &s, int k);
// HTTPWCTPQUEUED - k's page is stored and queued: a success naming its trackingNumber
void HTTPWCTPQUEUED(httpmsg &s, int k);
// HTTPWCTPREFUSE - a wctp-Failure with WCTP's code and text, in the operation's answer
void HTTPWCTPREFUSE(httpmsg &s, int code, const char *text);
// HTTPWCTPSTATE - the answer to k's wctp-ClientQuery (s.tracking, its recipient in
// s.wctpid): asked is what the spool said, ASKED_DONE with the message's state in m
void HTTPWCTPSTATE(httpmsg &s, int asked, const msgstate &m);
