// smtp/smtpd.cpp - the SMTP session service: what it adds to the shared session machinery
#include <cstdio>

#include "core/config.h"
#include "core/handover.h"
#include "core/session.h"
#include "core/version.h"
#include "smtp/smtp.h"

namespace {

// The keys of each SMTP session's message for the spool: its Message-ID with each pager
// ("M|pager|Message-ID"), held until the store is answered
constexpr int SMTPKEYLEN = 2 + PAGERLEN + MESSAGEIDLEN;
static_assert(SMTPKEYLEN <= DUPKEYLEN, "a mail's key fits the spool's");
dupkey MAILKEYS[MAXSMTP][MAXPAGERS];
char KEYTEXT[MAXSMTP][MAXPAGERS][SMTPKEYLEN];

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

    // KEYS - with a spool, what tells the mail delivered again (a retry of a mail server
    // that did not hear the answer): its Message-ID with each pager; a mail without one has
    // no keys
    static void KEYS(smtpmsg &s, int k, const dupkey **keys, int *nkeys)
    {
        const transmsg &tp = TRANSACT[k];
        *keys = nullptr;
        *nkeys = 0;
        if (s.mail.messageid[0] == '\0' || k < 0 || k >= MAXSMTP)
            return;
        *keys = MAILKEYS[k];
        for (int i = 0; i < tp.npagers && i < MAXPAGERS; i++) {
            snprintf(KEYTEXT[k][i], sizeof KEYTEXT[k][i], "M|%s|%s", tp.pagers[i].id, s.mail.messageid);
            MAILKEYS[k][i] = dupkey{KEYTEXT[k][i], i};
            ++*nkeys;
        }
    }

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
