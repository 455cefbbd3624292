// snpp/snpplogin.cpp - who may page by SNPP: the networks of SNPP_ALLOW, and LOGIn checked
// against ACCOUNTS_FILE for the clients outside them. The password is checked by the
// accounts' checker thread while the session is held; a wrong one is answered after
// SECRETPAUSE and counts against the client's address (access/secrets.h). The journal names
// the user and the address, never the password. SNPP has no TLS: a password crosses the
// network in the clear, so accounts for SNPP belong on networks that are trusted that far.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/config.h"
#include "access/secrets.h"
#include "core/session.h"
#include "core/text.h"
#include "core/version.h"
#include "access/accounts.h"
#include "access/allow.h"
#include "platform/console.h"
#include "snpp/snpp.h"

namespace {

// SNPPIS - whether the line's command is word (its first four characters, ignoring case)
bool SNPPIS(const char *line, const char *word)
{
    return strncasecmp(line, word, 4) == 0;
}

// SNPPLOGIN - LOGIn user [password] with accounts set: the check is asked, and the session
// held until its answer
int16_t SNPPLOGIN(tcp_Socket &t, snppmsg &s, int k, char *buf)
{
    const char *user = AFTERWORD(buf);
    size_t ulen = 0;
    while (user[ulen] != '\0' && user[ulen] != ' ' && user[ulen] != '\t')
        ulen++;
    const char *password = AFTERWORD(user);
    if (ulen == 0 || ulen > ACCT_USERMAX) {
        SOCK_PUTS(t, "550 Error, Invalid Login");
        return s.status;
    }
    memcpy(s.authuser, user, ulen);
    s.authuser[ulen] = '\0';
    s.authed = false;
    if (!SESSLOGINASK(t, s, k, "SNPP", "LOGIn", s.authuser, password))
        SOCK_PUTS(t, "421 Login not possible now, try again later");
    return s.status;
}

} // namespace

bool SNPPADMIT(tcp_Socket &t, snppmsg &s, int k)
{
    return SESSADMIT(t, s, k, CONFIG.snppallow, "SNPP", "421", "paging");
}

bool SNPPDOORS(tcp_Socket &t, snppmsg &s, int k, char *buf, int16_t *next)
{
    if (SNPPIS(buf, "LOGI") && CONFIG.accountsfile[0] != '\0') {
        *next = SNPPLOGIN(t, s, k, buf);
        explicit_bzero(buf, strlen(buf));
        return true;
    }
    if (s.mustlogin && !s.authed &&
        (SNPPIS(buf, "PAGE") || SNPPIS(buf, "SEND") || SNPPIS(buf, "MESS") || SNPPIS(buf, "DATA"))) {
        SOCK_PUTS(t, "550 Error, Login Required");
        s.effect = LINEJUNK;
        *next = s.status;
        return true;
    }
    return false;
}

bool SNPPLOGINHELD(tcp_Socket &t, snppmsg &s, int k)
{
    return SESSLOGINHELD(t, s, k, "SNPP", [&](sesslogin said) {
        SOCK_PUTS(t, said == LOGIN_WRONG     ? "550 Error, Invalid Login"
                     : said == LOGIN_GRANTED ? "250 Login Accepted"
                     : said == LOGIN_LATER   ? "421 Too many wrong passwords lately, try again later"
                                             : "421 Login not possible now, try again later");
    });
}
