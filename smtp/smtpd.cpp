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

    static void RESET(smtpmsg &s)
    {
        s.data_stat = 0;
        s.from[0] = '\0';
        s.subject[0] = '\0';
        s.errors = 0;
        MIMEBEGIN(s.mime);
    }

    // READY - a message goes only with a sender; without one it is refused and discarded
    static bool READY(tcp_Socket &t, smtpmsg &s, int k)
    {
        if (s.from[0] != '\0')
            return true;
        SOCK_PUTS(t, "554 Message Failed; Requires From: in Message");
        SESSRESET(k);
        RESET(s);
        return false;
    }

    static void ANSWER(tcp_Socket &t, uint8_t status, const char *msg)
    {
        if (status == ALLGOOD)
            SOCK_PUTS(t, "250 Message Accepted");
        else if (status == REFUSED)
            SOCK_PRINTF(t, "%s %s", "554 Message Failed for ID(s)", msg);
        else
            SOCK_PRINTF(t, "%s; %s", "554 Message Failed", msg);
    }

    static int16_t PROC(tcp_Socket &t, smtpmsg &s, int k, char *buf) { return PROCSMTP(t, s, k, buf); }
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
