// snpp/snppd.cpp - the SNPP session service: what it adds to the shared session machinery
#include "core/config.h"
#include "core/session.h"
#include "core/version.h"
#include "snpp/snpp.h"

namespace {

struct snppservice {
    using record = snppmsg;
    static constexpr const char *LABEL = "SNPP";

    static uint16_t PORT() { return CONFIG.snppport; }

    static void GREET(tcp_Socket &t) { SNPPHI(t); }

    static void RESET(snppmsg &s)
    {
        s.errors = 0;
        s.data_stat = 0;
        s.held = s.heldlater = false;
        s.holdasked = false;
        s.caller[0] = '\0';
        s.subject[0] = '\0';
    }

    // FRESH - the record's part of a new connection: no login yet
    static void FRESH(snppmsg &s)
    {
        s.mustlogin = s.authed = s.authwrong = s.authlater = false;
        s.asked = 0;
        s.authuser[0] = '\0';
    }

    static bool ADMIT(tcp_Socket &t, snppmsg &s, int k)
    {
        FRESH(s);
        return SNPPADMIT(t, s, k);
    }

    static bool READY(tcp_Socket &, snppmsg &, int) { return true; }

    // ANSWER - "250 Page Sent" only when every pager was paged; a failure of a page to
    // several pagers names the ids not paged, and for each whether it may be sent again
    static void ANSWER(tcp_Socket &t, snppmsg &s, int k)
    {
        replymsg &r = IXOREPLY[k];
        uint8_t status = REPLYSTATUS(r);
        if (status == ALLGOOD) {
            SOCK_PUTS(t, "250 Page Sent");
        } else if (status == REFUSED) {
            SOCK_PRINTF(t, "%s %s", "550 Failed,", r.msg);
        } else if (TRANSACT[k].npagers <= 1) {
            SOCK_PRINTF(t, "%s %s", "554 Failed,", r.msg);
        } else {
            char notpaged[NOTPAGEDLEN];
            NOTPAGED(notpaged, TRANSACT[k], r);
            SOCK_PRINTF(t, "%s %s", "554 Failed,", notpaged);
        }
        RESET(s);
    }

    // QUEUED - the stored page's verdicts did not come within the wait: it is queued
    static void QUEUED(tcp_Socket &t, snppmsg &s, int k)
    {
        SOCK_PRINTF(t, "250 Message Queued as %s", TRANSACT[k].tracking);
        RESET(s);
    }

    static uint32_t WAITSECONDS() { return CONFIG.snppwait; }

    static int16_t PROC(tcp_Socket &t, snppmsg &s, int k, char *buf) { return PROCSNPP(t, s, k, buf); }

    static bool HELD(tcp_Socket &t, snppmsg &s, int k) { return SNPPLOGINHELD(t, s, k) || SNPPHELD(t, s); }

    // DROPPING - an SNPP message is short: every line is read as it comes
    static bool DROPPING(snppmsg &) { return false; }

    static void BYE(tcp_Socket &t, snppmsg &, const char *text) { SOCK_PUTS(t, text); }

    static void JUNKED(tcp_Socket &t, snppmsg &) { SOCK_PUTS(t, "421 Too Many Errors, Goodbye"); }
};

} // namespace

int16_t SNPPD()
{
    return SESSPASS<snppservice>(SNPP, SNPPSESSIONS, SMTPSESSIONS);
}

int16_t SNPPSTOP()
{
    return SESSSTOPPASS<snppservice>(SNPP, SNPPSESSIONS, SMTPSESSIONS);
}

int SNPPHI(tcp_Socket &t)
{
    SOCK_PRINTF(t, "220 %s [%s] SNPP Server Ready", GATEWAYNAME, BUILDLABEL);
    return 0;
}
