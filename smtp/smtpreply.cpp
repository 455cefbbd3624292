// smtp/smtpreply.cpp - the replies of the mail service: the enhanced status codes an LMTP
// session's replies carry (RFC 2034), and the verdict on a delivered message, one reply for
// an SMTP session and one per recipient for an LMTP session (RFC 2033). A failure that a
// later try can cure is answered 451, so a mail server keeps the mail and tries again.
#include <cstdio>

#include "core/shared_state.h"
#include "smtp/smtp.h"

namespace {

constexpr const char *NOTTRIED = "Not Sent, Please Retry";   // a recipient after a failure
constexpr size_t REPLYTEXT = NOTPAGEDLEN + 64;               // a reply with the terminal's text

// SMTPPAGED - whether any recipient of session k's message was paged
bool SMTPPAGED(const transmsg &tp, const replymsg &r)
{
    for (int i = 0; i < tp.npagers && i < MAXPAGERS; i++)
        if (r.pagestat[i] == ALLGOOD)
            return true;
    return false;
}

// SMTPANSWER - the one reply of an SMTP session. A failure a retry can cure is 451 only
// while no page of the message went out: a mail server that retries sends every recipient
// again, and a page told 4xx must not have been sent. A failure of a message to several
// ids names the ids not paged, and for each whether it may be sent again.
void SMTPANSWER(tcp_Socket &t, const smtpmsg &s, const transmsg &tp, const replymsg &r, uint8_t status)
{
    char reply[REPLYTEXT];
    if (status == ALLGOOD) {
        SMTPSAY(t, s, "250 Message Accepted");
        return;
    }
    if (status == REFUSED) {
        snprintf(reply, sizeof reply, "%s %s", "554 Message Failed for ID(s)", r.msg);
    } else if (RETRYABLE(r.msg) && !SMTPPAGED(tp, r)) {
        snprintf(reply, sizeof reply, "%s; %s", "451 Message Failed", r.msg);
    } else if (tp.npagers <= 1) {
        snprintf(reply, sizeof reply, "%s; %s", "554 Message Failed", r.msg);
    } else {
        char notpaged[NOTPAGEDLEN];
        NOTPAGED(notpaged, tp, r);
        snprintf(reply, sizeof reply, "%s %s", "554 Message Failed for ID(s)", notpaged);
    }
    SMTPSAY(t, s, reply);
}

// SMTPRCPTANSWER - an LMTP session's reply for recipient j, by its pagers: 250 each paged,
// 550 one refused by the terminal, 554 one rejected by it, 451 one failed in a way a retry
// can cure or not tried at all
void SMTPRCPTANSWER(tcp_Socket &t, const smtpmsg &s, const transmsg &tp, const replymsg &r, int j)
{
    char reply[REPLYTEXT];
    const char *detail = "0.0";
    int i = -1;
    switch (RCPTOUTCOME(tp, r, j, &i)) {
    case ALLGOOD:
        snprintf(reply, sizeof reply, "250 Message Accepted for ID %s", tp.rcpt[j]);
        break;
    case REFUSED:
        snprintf(reply, sizeof reply, "550 Message Failed for ID %s", PAGERSHOWN(tp, i));
        detail = "1.1";
        break;
    default:
        if (r.pagestat[i] == FAILED) {
            char why[PAGEWHYLEN];
            PAGEWHY(why, r, i);
            snprintf(reply, sizeof reply, "%s; %s", RETRYABLE(r.pagewhy[i]) ? "451 Message Failed" : "554 Message Failed",
                     why);
        } else {
            snprintf(reply, sizeof reply, "451 Message Failed; %s", RETRYABLE(r.msg) ? r.msg : NOTTRIED);
        }
        break;
    }
    SMTPSAY(t, s, reply, detail);
}

} // namespace

void SMTPSAY(tcp_Socket &t, const smtpmsg &s, const char *reply, const char *detail)
{
    // the 354 of DATA and the 334 of AUTH are intermediate replies and carry no status code
    if ((!s.lmtp && !s.esmtp) || reply[0] == '3') {
        SOCK_PUTS(t, reply);
        return;
    }
    SOCK_PRINTF(t, "%.3s %c.%s%s", reply, reply[0], detail, reply + 3);
}

void SMTPVERDICT(tcp_Socket &t, const smtpmsg &s, int k)
{
    const transmsg &tp = TRANSACT[k];
    replymsg &r = IXOREPLY[k];
    uint8_t status = REPLYSTATUS(r);
    if (!s.lmtp) {
        SMTPANSWER(t, s, tp, r, status);
        return;
    }
    for (int i = 0; i < s.rcpts && i < LMTPRCPTS; i++)
        SMTPRCPTANSWER(t, s, tp, r, s.rcptof[i]);
}

void SMTPQUEUED(tcp_Socket &t, const smtpmsg &s, int k)
{
    char reply[REPLYLEN];
    snprintf(reply, sizeof reply, "250 Message Queued as %s", TRANSACT[k].tracking);
    int replies = s.lmtp ? s.rcpts : 1;         // LMTP: one for each recipient
    for (int i = 0; i < replies && i < LMTPRCPTS; i++)
        SMTPSAY(t, s, reply, "0.0");
}

void SMTPJUNKED(tcp_Socket &t, const smtpmsg &s)
{
    SMTPSAY(t, s, "421 Exceeded Error Allowance, Goodbye", "7.0");
}

void SMTPNOSENDER(tcp_Socket &t, const smtpmsg &s)
{
    int replies = s.lmtp ? s.rcpts : 1;
    for (int i = 0; i < replies; i++)
        SMTPSAY(t, s, "554 Message Failed; Requires From: in Message", "6.0");
}
