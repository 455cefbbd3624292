// smtp/smtp.h - the mail front end: the SMTP session record, the session service (SMTPD,
// SMTPHI), the command handling that hands a message to the mail reader (PROCSMTP),
// and the replies of SMTP and LMTP sessions (SMTPSAY, SMTPVERDICT)
#pragma once
#include <cstdint>

#include "core/shared_state.h"
#include "mail/mail.h"
#include "access/accounts.h"
#include "platform/tcp.h"

constexpr int PEERLEN = 20;       // a dotted address: 15 characters

constexpr int16_t DATABODY = 2;   // data_stat in the body of a message
// RCPT TO: commands an LMTP transaction accepts, a recipient named again included (each is
// answered after the message, RFC 2033); past them a further one is answered 452
constexpr int LMTPRCPTS = 4 * MAXRCPTS;

// smtpmsg - one SMTP session
struct smtpmsg {
    int16_t status;               // session state code
    int16_t data_stat;            // 0 commands, 1 header lines, 2 body lines
    int16_t errors;               // unrecognised commands since the last reset
    char peername[PEERLEN];
    uint8_t linekind;             // how the line handed to PROCSMTP ended (platform/linebuf.h)
    uint8_t effect;               // what PROCSMTP found the line did (LINESTEP, LINEJUNK)
    bool secret;                  // the line held a secret (AUTH): wiped once it is served
    bool greeted;                 // the client has said HELO or LHLO in this connection
    bool lmtp;                    // the client said LHLO: LMTP, a verdict per recipient
    bool esmtp;                   // the client said EHLO: replies carry enhanced status codes
    bool mustlogin;               // the client is outside SMTP_ALLOW: AUTH before MAIL FROM:
    bool authed;                  // AUTH has succeeded in this connection (since STARTTLS)
    uint8_t authstep;             // where an AUTH dialogue stands (smtp/smtpdoor.cpp)
    bool authwrong;               // a refused login waits out its pause, then 535 ...
    bool authlater;               // ... or 454 when logins are put off
    int16_t asked;                // the checker's ticket + 1 while a password is checked
    char authuser[ACCT_USERMAX + 1];   // the user of the AUTH in progress or done
    bool mailfrom;                // the transaction has had its MAIL FROM:
    uint8_t rcpts;                // RCPT TO: commands accepted in the transaction, a recipient
                                  // named again included: over LMTP each has its reply
    uint8_t rcptof[LMTPRCPTS];    // for each of them, its recipient's place in the transaction
    tcp_Socket socket;
    mailreader mail;              // the reader of the message being received
};

// SMTPD - one turn for every SMTP session: 0, or -1 when the gateway is stopping
int16_t SMTPD();
// SMTPSTOP - one turn for every SMTP session while the gateway stops: 1 while a session
// still has a client to answer or close, 0 once all are done
int16_t SMTPSTOP();
// SMTPHI - the greeting
int SMTPHI(tcp_Socket &t);
// PROCSMTP - handle one line of session csess; result: the session's next state
int16_t PROCSMTP(tcp_Socket &t, smtpmsg &s, int csess, char *buf);

// SMTPSAY - one reply line ("NNN text"); in an LMTP or EHLO session with its enhanced status
// code, class.detail, after the reply code
void SMTPSAY(tcp_Socket &t, const smtpmsg &s, const char *reply, const char *detail = "0.0");
// SMTPVERDICT - the answer to session k's delivered message: one reply for SMTP, one per
// accepted RCPT TO: in order for LMTP (an id given twice has its verdict twice)
void SMTPVERDICT(tcp_Socket &t, const smtpmsg &s, int k);
// The doors of the mail service (smtp/smtpdoor.cpp): who may page, EHLO's extensions,
// STARTTLS and AUTH. SMTPADMIT - at connect: whether the client may stay (else its 554 is
// said); one outside SMTP_ALLOW stays only when accounts are set, and must log in first.
[[nodiscard]] bool SMTPADMIT(tcp_Socket &t, smtpmsg &s, int k);
// SMTPEHLO - EHLO or LHLO (lmtp): the extensions the gateway has. SMTPSTARTTLS - STARTTLS.
// SMTPAUTH - AUTH, and SMTPAUTHLINE each line of its dialogue. Each returns the next state.
int16_t SMTPEHLO(tcp_Socket &t, smtpmsg &s, transmsg &tp, bool lmtp);
int16_t SMTPSTARTTLS(tcp_Socket &t, smtpmsg &s, transmsg &tp, const char *buf);
int16_t SMTPAUTH(tcp_Socket &t, smtpmsg &s, int k, char *buf);
int16_t SMTPAUTHLINE(tcp_Socket &t, smtpmsg &s, int k, char *buf);
// SMTPDOORS - the line of session k if it is the doors' (EHLO, LHLO, STARTTLS, AUTH and its
// dialogue, a command that must wait for a login): handled, with the next state in next
[[nodiscard]] bool SMTPDOORS(tcp_Socket &t, smtpmsg &s, transmsg &tp, int k, char *buf, int16_t *next);
constexpr uint16_t SMTPSTDPORT = 25;   // SMTP's own port, where LHLO is not taken (RFC 2033)
// SMTPLOGINFIRST - whether a command that pages must wait for a login (its 530 is said)
[[nodiscard]] bool SMTPLOGINFIRST(tcp_Socket &t, smtpmsg &s);
// SMTPAUTHHELD - the turn of a session whose password is being checked, or whose refusal
// waits out its pause: true while it waits, and when it answers; false when nothing is held
bool SMTPAUTHHELD(tcp_Socket &t, smtpmsg &s, int k);

// SMTPJUNKED - the reply that closes a session past its junk allowance
// SMTPQUEUED - the reply for a stored message whose verdicts did not come within
// SMTP_WAIT_SECONDS: "250 Message Queued as ID", one for each recipient over LMTP
void SMTPQUEUED(tcp_Socket &t, const smtpmsg &s, int k);
void SMTPJUNKED(tcp_Socket &t, const smtpmsg &s);
// SMTPNOSENDER - the refusal of a message for its missing sender (once per accepted
// RCPT TO: in LMTP)
void SMTPNOSENDER(tcp_Socket &t, const smtpmsg &s);
