// mail/mail.h - the mail reader's door: one mail reduced to the text of one page,
// "[sender/subject] body". A session hands it the mail line by line as it receives it
// (MAILLINE); a door that holds a whole mail hands it over at once (MAILTEXT), and the page
// is the same. The header's From: and Subject: give the sender's short name and the
// subject, the MIME reader (mail/mime.h) the body text, all as ASCII. The reading lives in
// the fixed buffers of one mailreader: a mail costs no more memory however long it is.
#pragma once
#include <cstddef>

#include "core/shared_state.h"
#include "mail/mime.h"

constexpr int FROMLEN = 46;       // the sender's short name: 45 characters
constexpr int SUBJECTLEN = 81;    // the subject: 80 characters
constexpr int MESSAGEIDLEN = 201; // a Message-ID kept whole: 200 characters (a longer one is
                                  // not kept, and tells no duplicate)

// mailreader - the reading of one mail
struct mailreader {
    char from[FROMLEN];           // the sender's short name; empty while the mail gave none
    char subject[SUBJECTLEN];     // the subject; empty while the mail gave none
    char messageid[MESSAGEIDLEN]; // the Message-ID, white space around it dropped; empty while
                                  // the mail gave none (or one too long to keep)
    bool body;                    // the header part has ended
    mimestate mime;               // the MIME reader of the mail
};

// MAILBEGIN - r ready for a mail: no sender, no subject, the header part to come
void MAILBEGIN(mailreader &r);
// MAILLINE - one line of the mail, without its line end: in the header part, From:,
// Subject: and Message-ID: are kept (each again with every fold of it), the fields that declare the body go
// to the MIME reader and the rest is dropped, until the empty line opens the body; in the
// body, the line's text joins tp.message while the page's body text is not complete.
// Result: whether the body is being read.
bool MAILLINE(mailreader &r, transmsg &tp, const char *line);
// MAILDONE - the page's text is known: every further line of the mail changes nothing
bool MAILDONE(const mailreader &r);
// MAILPAGE - the mail has ended: the page text "[sender/subject] body", cut to the page
// length, with a blank for every character outside printable ASCII, takes the place of the
// body text in tp.message. The sender and subject stay in r (a mail goes only with a
// sender); the header part of the next mail is read afresh.
void MAILPAGE(mailreader &r, transmsg &tp);
// MAILTEXT - a whole mail of len bytes (its header part, the empty line, its body) reduced to
// its page in tp.message, as MAILLINE and MAILPAGE reduce it line by line. Its lines are
// taken as a session's line reader takes them: ended by CR LF, LF or CR, NULs dropped, a
// line cut to BBUFLEN - 1 characters; a last line without an end is read too. r is begun
// afresh and holds the sender and subject afterwards.
void MAILTEXT(mailreader &r, transmsg &tp, const char *text, size_t len);
// MAILLINES - the len bytes of text handed to MAILLINE line by line, as MAILTEXT takes them,
// until the page's text is known; r is not begun afresh and no page is made
void MAILLINES(mailreader &r, transmsg &tp, const char *text, size_t len);
// GETFROM - the sender's short name from the value of a From: line into outstr
const char *GETFROM(const char *instr, char *outstr);
