// smtp/smtpd.cpp - the SMTP session service: what it adds to the shared session machinery
#include "core/config.h"
#include "core/session.h"
#include "core/version.h"
#include "smtp/smtp.h"

namespace {

struct smtpservice {
    using record = smtpmsg;
    static constexpr const char *LABEL = "SMTP";

    static uint16_t PORT() { return CONFIG.smtpport; }

    static void GREET(tcp_Socket &t) { SMTPHI(t); }

    // AGAIN - the record ready for the next message of the same client
    static void AGAIN(smtpmsg &s)
    {
        s.data_stat = 0;
        s.mailfrom = false;
        s.rcpts = 0;
        s.errors = 0;
        MAILBEGIN(s.mail);
    }

    static void RESET(smtpmsg &s)
    {
        AGAIN(s);
        s.lmtp = false;
        s.esmtp = s.mustlogin = s.authed = s.authwrong = s.authlater = false;
        s.authstep = 0;
        s.asked = 0;
        s.authuser[0] = '\0';
        s.greeted = false;
    }

    static bool ADMIT(tcp_Socket &t, smtpmsg &s, int k) { return SMTPADMIT(t, s, k); }

    // READY - a message goes only with a sender; without one it is refused and discarded
    static bool READY(tcp_Socket &t, smtpmsg &s, int k)
    {
        if (s.mail.from[0] != '\0')
            return true;
        SMTPNOSENDER(t, s);
        SESSRESET(k);
        AGAIN(s);
        SESSJUNK[k] = 0;                // the client begins its next transaction
        return false;
    }

    static void ANSWER(tcp_Socket &t, smtpmsg &s, int k)
    {
        SMTPVERDICT(t, s, k);
        AGAIN(s);
    }

    // QUEUED - the stored message's verdicts did not come within the wait: it is queued
    static void QUEUED(tcp_Socket &t, smtpmsg &s, int k)
    {
        SMTPQUEUED(t, s, k);
        AGAIN(s);
    }

    static uint32_t WAITSECONDS() { return CONFIG.smtpwait; }

    static int16_t PROC(tcp_Socket &t, smtpmsg &s, int k, char *buf) { return PROCSMTP(t, s, k, buf); }

    static bool HELD(tcp_Socket &t, smtpmsg &s, int k) { return SMTPAUTHHELD(t, s, k); }

    // DROPPING - in the body of a message whose page text is complete
    static bool DROPPING(smtpmsg &s) { return s.data_stat == DATABODY && MAILDONE(s.mail); }

    static void BYE(tcp_Socket &t, smtpmsg &, const char *text) { SOCK_PUTS(t, text); }

    static void JUNKED(tcp_Socket &t, smtpmsg &s) { SMTPJUNKED(t, s); }
};

} // namespace

int16_t SMTPD()
{
    return SESSPASS<smtpservice>(SMTP, SMTPSESSIONS, 0);
}

int16_t SMTPSTOP()
{
    return SESSSTOPPASS<smtpservice>(SMTP, SMTPSESSIONS, 0);
}

int SMTPHI(tcp_Socket &t)
{
    SOCK_PRINTF(t, "220 %s [%s]; SMTP Server Ready", GATEWAYNAME, BUILDLABEL);
    return 0;
}
