// smtp/smtpdoor.cpp - the doors of the mail service: who may page (SMTP_ALLOW, and AUTH
// against ACCOUNTS_FILE), the extensions EHLO names, STARTTLS (RFC 3207) and AUTH PLAIN and
// LOGIN (RFC 4954). A password is checked by the accounts' checker thread: the session asks,
// is held without reading, and takes the answer in a later turn. A wrong one is answered
// after SECRETPAUSE and counts against the client's address (access/secrets.h). The journal
// names the user and the address, never the password, which is wiped once it is asked about.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/config.h"
#include "access/secrets.h"
#include "core/session.h"
#include "core/text.h"
#include "core/version.h"
#include "mail/mimecode.h"
#include "access/allow.h"
#include "platform/console.h"
#include "smtp/smtp.h"

namespace {

// Where an AUTH dialogue stands (smtpmsg's authstep)
enum : uint8_t { AUTHNONE = 0, AUTHPLAIN, AUTHUSER, AUTHPASS };

constexpr size_t DECODED = BBUFLEN * 3 / 4 + 4;   // a line of base64, decoded

bool SMTPLOOPBACK(tcp_Socket &t)
{
    return (SESSPEERIP(t) >> 24) == 127;
}

// SMTPAUTHOFFERED - AUTH is offered: accounts are set, and the connection is encrypted (or
// AUTH_CLEAR_ON_LOOPBACK lets a client on this machine log in without TLS)
bool SMTPAUTHOFFERED(tcp_Socket &t)
{
    if (ACCT_COUNT() == 0)
        return false;
    return SOCK_TLSSTATE(t) == SOCK_TLS_ON || (CONFIG.authclearlocal && SMTPLOOPBACK(t));
}

// SMTPUNBASE64 - the base64 text in into out (room DECODED), terminated, its length in len;
// false when it is not base64 (another character, a length not a multiple of 4)
bool SMTPUNBASE64(const char *in, unsigned char (&out)[DECODED], size_t *len)
{
    size_t n = strlen(in);
    if (n % 4 != 0)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = in[i];
        bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                     c == '/';
        if (!alpha && !(c == '=' && i >= n - 2))
            return false;
    }
    mimebase64 st{};
    size_t got = MIMEBASE64(st, in, n, out);
    got += MIMEBASE64END(st, out + got);
    out[got] = '\0';
    *len = got;
    return true;
}

// SMTPWIPE - a text that held a secret, cleared where the compiler cannot drop the stores
template <size_t N>
void SMTPWIPE(unsigned char (&text)[N])
{
    explicit_bzero(text, N);
}

// SMTPAUTHEND - the dialogue ends without a check (its reply was said)
int16_t SMTPAUTHEND(smtpmsg &s)
{
    s.authstep = AUTHNONE;
    s.authuser[0] = '\0';
    return s.status;
}

// SMTPASK - ask the checker whether password is s.authuser's; the session is held until it
// answers. Locked addresses are refused after the pause without a check.
int16_t SMTPASK(tcp_Socket &t, smtpmsg &s, int k, const char *password)
{
    s.authstep = AUTHNONE;
    if (!SESSLOGINASK(t, s, k, "SMTP", "AUTH", s.authuser, password)) {
        SMTPSAY(t, s, "454 Temporary authentication failure", "7.0");
        return SMTPAUTHEND(s);
    }
    return s.status;
}

// SMTPPLAIN - the PLAIN response: authorisation id, NUL, user, NUL, password. An
// authorisation id other than the user is refused: nobody logs in as another here.
int16_t SMTPPLAIN(tcp_Socket &t, smtpmsg &s, int k, const char *b64)
{
    unsigned char text[DECODED];
    size_t len = 0;
    if (!SMTPUNBASE64(b64, text, &len)) {
        SMTPSAY(t, s, "501 Cannot decode the response", "5.2");
        SMTPWIPE(text);
        return SMTPAUTHEND(s);
    }
    const char *authz = reinterpret_cast<const char *>(text);
    size_t zlen = strnlen(authz, len);
    const char *user = authz + zlen + 1;
    size_t ulen = zlen < len ? strnlen(user, len - zlen - 1) : 0;
    const char *password = user + ulen + 1;
    if (zlen >= len || zlen + 1 + ulen >= len || ulen == 0 || ulen > ACCT_USERMAX ||
        (zlen > 0 && (zlen != ulen || memcmp(authz, user, ulen) != 0))) {
        SMTPSAY(t, s, "535 Authentication credentials invalid", "7.8");
        SMTPWIPE(text);
        return SMTPAUTHEND(s);
    }
    memcpy(s.authuser, user, ulen);
    s.authuser[ulen] = '\0';
    int16_t next = SMTPASK(t, s, k, password);
    SMTPWIPE(text);
    return next;
}

// SMTPLOGINUSER - the LOGIN dialogue's user name, then the question for the password
int16_t SMTPLOGINUSER(tcp_Socket &t, smtpmsg &s, const char *b64)
{
    unsigned char text[DECODED];
    size_t len = 0;
    if (!SMTPUNBASE64(b64, text, &len) || len == 0 || len > ACCT_USERMAX ||
        strlen(reinterpret_cast<char *>(text)) != len) {
        SMTPSAY(t, s, "501 Cannot decode the response", "5.2");
        return SMTPAUTHEND(s);
    }
    memcpy(s.authuser, text, len + 1);
    s.authstep = AUTHPASS;
    SOCK_PUTS(t, "334 UGFzc3dvcmQ6");   // "Password:"
    return s.status;
}

// SMTPLOGINPASS - the LOGIN dialogue's password
int16_t SMTPLOGINPASS(tcp_Socket &t, smtpmsg &s, int k, const char *b64)
{
    unsigned char text[DECODED];
    size_t len = 0;
    int16_t next;
    if (!SMTPUNBASE64(b64, text, &len) || strlen(reinterpret_cast<char *>(text)) != len) {
        SMTPSAY(t, s, "501 Cannot decode the response", "5.2");
        next = SMTPAUTHEND(s);
    } else {
        next = SMTPASK(t, s, k, reinterpret_cast<char *>(text));
    }
    SMTPWIPE(text);
    return next;
}

} // namespace

bool SMTPADMIT(tcp_Socket &t, smtpmsg &s, int k)
{
    return SESSADMIT(t, s, k, CONFIG.smtpallow, "SMTP", "554", "mail");
}

int16_t SMTPEHLO(tcp_Socket &t, smtpmsg &s, transmsg &tp, bool lmtp)
{
    tp.message[0] = '\0';
    tp.totrcpts = 0;
    s.rcpts = 0;
    tp.npagers = 0;
    s.mailfrom = false;
    s.data_stat = 0;
    s.mail.from[0] = '\0';
    s.mail.subject[0] = '\0';
    s.errors = 0;
    s.lmtp = lmtp;
    s.esmtp = !lmtp;
    s.effect = s.greeted ? LINEJUNK : LINESTEP;   // the client's progress the first time
    s.greeted = true;
    SOCK_PRINTF(t, "250-%s", GATEWAYNAME);
    SOCK_PUTS(t, "250-PIPELINING");
    SOCK_PUTS(t, "250-8BITMIME");
    // any size is read: what the page does not need is dropped as it comes
    SOCK_PUTS(t, "250-SIZE");
    if (TCP_TLSREADY() && SOCK_TLSSTATE(t) == SOCK_TLS_NONE)
        SOCK_PUTS(t, "250-STARTTLS");
    if (SMTPAUTHOFFERED(t))
        SOCK_PUTS(t, "250-AUTH PLAIN LOGIN");
    SOCK_PUTS(t, "250 ENHANCEDSTATUSCODES");
    return s.status;
}

int16_t SMTPSTARTTLS(tcp_Socket &t, smtpmsg &s, transmsg &tp, const char *buf)
{
    if (buf[8] != '\0') {
        SMTPSAY(t, s, "501 Syntax error (no parameters allowed)", "5.4");
        return s.status;
    }
    if (SOCK_TLSSTATE(t) != SOCK_TLS_NONE) {
        SMTPSAY(t, s, "503 TLS already active", "5.1");
        return s.status;
    }
    char reply[64];
    snprintf(reply, sizeof reply, s.esmtp || s.lmtp ? "220 2.0.0 Ready to start TLS" : "220 Ready to start TLS");
    if (!SOCK_STARTTLS(t, reply)) {
        SMTPSAY(t, s, "454 TLS not available due to temporary reason", "7.0");
        return s.status;
    }
    // RFC 3207: the session starts afresh under TLS; what the client said before is forgotten
    s.effect = LINESTEP;
    tp.message[0] = '\0';
    tp.totrcpts = 0;
    s.rcpts = 0;
    tp.npagers = 0;
    s.mailfrom = s.greeted = false;
    s.data_stat = 0;
    s.errors = 0;
    s.lmtp = s.esmtp = s.authed = false;
    s.authuser[0] = '\0';
    MAILBEGIN(s.mail);
    return s.status;
}

int16_t SMTPAUTH(tcp_Socket &t, smtpmsg &s, int k, char *buf)
{
    if (!s.esmtp && !s.lmtp) {
        SMTPSAY(t, s, "503 Send EHLO first", "5.1");
        return s.status;
    }
    if (s.authed) {
        SMTPSAY(t, s, "503 Already authenticated", "5.1");
        return s.status;
    }
    if (!SMTPAUTHOFFERED(t)) {
        SMTPSAY(t, s, "538 Encryption required: STARTTLS first", "7.11");
        return s.status;
    }
    const char *mech = buf + 4;
    while (*mech == ' ')
        mech++;
    const char *arg = mech;
    while (*arg != '\0' && *arg != ' ')
        arg++;
    size_t mlen = size_t(arg - mech);
    while (*arg == ' ')
        arg++;
    auto is = [&](const char *word) { return mlen == strlen(word) && strncasecmp(mech, word, mlen) == 0; };
    int16_t next = s.status;
    if (is("PLAIN")) {
        if (*arg == '\0') {
            s.authstep = AUTHPLAIN;
            SOCK_PUTS(t, "334 ");
        } else if (strcmp(arg, "=") == 0) {
            next = SMTPPLAIN(t, s, k, "");
        } else {
            next = SMTPPLAIN(t, s, k, arg);
        }
    } else if (is("LOGIN")) {
        if (*arg == '\0') {
            s.authstep = AUTHUSER;
            SOCK_PUTS(t, "334 VXNlcm5hbWU6");   // "Username:"
        } else {
            next = SMTPLOGINUSER(t, s, arg);
        }
    } else {
        SMTPSAY(t, s, "504 Unrecognized authentication type", "5.4");
    }
    explicit_bzero(buf, strlen(buf));
    return next;
}

int16_t SMTPAUTHLINE(tcp_Socket &t, smtpmsg &s, int k, char *buf)
{
    int16_t next;
    if (strcmp(buf, "*") == 0) {
        SMTPSAY(t, s, "501 Authentication cancelled", "7.0");
        next = SMTPAUTHEND(s);
    } else if (s.linekind & LINE_LONG) {
        SMTPSAY(t, s, "500 Line too long", "5.2");
        next = SMTPAUTHEND(s);
    } else if (s.authstep == AUTHPLAIN) {
        next = SMTPPLAIN(t, s, k, buf);
    } else if (s.authstep == AUTHUSER) {
        next = SMTPLOGINUSER(t, s, buf);
    } else {
        next = SMTPLOGINPASS(t, s, k, buf);
    }
    explicit_bzero(buf, strlen(buf));
    return next;
}

bool SMTPLOGINFIRST(tcp_Socket &t, smtpmsg &s)
{
    if (!s.mustlogin || s.authed)
        return false;
    s.effect = LINEJUNK;
    SMTPSAY(t, s, "530 Authentication required", "7.0");
    return true;
}

bool SMTPAUTHHELD(tcp_Socket &t, smtpmsg &s, int k)
{
    return SESSLOGINHELD(t, s, k, "SMTP", [&](sesslogin said) {
        if (said == LOGIN_WRONG)
            SMTPSAY(t, s, "535 Authentication credentials invalid", "7.8");
        else if (said == LOGIN_GRANTED)
            SMTPSAY(t, s, "235 Authentication successful", "7.0");
        else if (said == LOGIN_LATER)
            SMTPSAY(t, s, "454 Too many wrong passwords lately, try again later", "7.0");
        else
            SMTPSAY(t, s, "454 Temporary authentication failure", "7.0");
    });
}

namespace {

// SMTPIS - whether line is the command word (ignoring case), alone or before a blank
bool SMTPIS(const char *line, const char *word)
{
    size_t n = strlen(word);
    return strncasecmp(line, word, n) == 0 && (line[n] == '\0' || line[n] == ' ');
}

} // namespace

bool SMTPDOORS(tcp_Socket &t, smtpmsg &s, transmsg &tp, int k, char *buf, int16_t *next)
{
    // AUTH and the lines of its dialogue hold credentials, whatever becomes of them
    s.secret = s.authstep != AUTHNONE || SMTPIS(buf, "AUTH");
    if (s.authstep != AUTHNONE) {
        *next = SMTPAUTHLINE(t, s, k, buf);
        return true;
    }
    if (s.linekind & LINE_LONG)
        return false;                   // refused as too long, unread
    if (SMTPIS(buf, "EHLO") && !s.lmtp) {   // LMTP knows no EHLO (RFC 2033)
        *next = SMTPEHLO(t, s, tp, false);
        return true;
    }
    if (SMTPIS(buf, "LHLO") && CONFIG.smtpport != SMTPSTDPORT) {
        *next = SMTPEHLO(t, s, tp, true);
        return true;
    }
    // without a certificate STARTTLS is unknown, and without accounts AUTH, as they were
    if (SMTPIS(buf, "STARTTLS") && TCP_TLSREADY()) {
        *next = SMTPSTARTTLS(t, s, tp, buf);
        return true;
    }
    if (SMTPIS(buf, "AUTH") && ACCT_COUNT() > 0) {
        *next = SMTPAUTH(t, s, k, buf);
        return true;
    }
    if ((strncasecmp(buf, "MAIL FROM:", 10) == 0 || strncasecmp(buf, "RCPT TO:", 8) == 0 || SMTPIS(buf, "DATA")) &&
        SMTPLOGINFIRST(t, s)) {
        *next = s.status;
        return true;
    }
    return false;
}
