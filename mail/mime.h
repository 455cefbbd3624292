// mail/mime.h - the MIME reader of a mail session: header fields joined over their folds,
// encoded words (RFC 2047) in header text, and the body read part by part (RFC 2045, 2046)
// until the text of the page is known. It streams one line at a time through the fixed
// buffers of one mimestate per SMTP session; a message costs no more memory however long it is.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/shared_state.h"
#include "mail/charset.h"
#include "mail/html.h"
#include "mail/mimecode.h"
#include "mail/mimetext.h"

constexpr int MIMEFIELDLEN = BBUFLEN;  // a header field as far as it is looked at: its first
                                       // line and its folds, up to 1023 characters in all
constexpr int BOUNDARYLEN = 101;       // a boundary: RFC 2046 allows 70 characters; senders
                                       // that go past are followed up to 100
constexpr int MIMEDEPTH = 8;           // multiparts inside each other that are followed

// Content types the reader tells apart
enum : uint8_t { MTPLAIN = 0, MTHTML, MTMULTIPART, MTOTHER };
// Transfer encodings: 7bit, 8bit and binary are all read as they are
enum : uint8_t { MEPLAIN = 0, MEQP, MEBASE64, MEUNKNOWN };
// Header fields the reader acts on
enum : uint8_t { MFNONE = 0, MFFROM, MFSUBJECT, MFTYPE, MFENCODING, MFDISPOSITION, MFMESSAGEID, MFOTHER };

// mimepart - what the header of the message, or of one of its parts, declares
struct mimepart {
    uint8_t type;
    uint8_t encoding;
    uint8_t charset;
    bool attachment;
    char boundary[BOUNDARYLEN];     // of a multipart; empty when it names none
};

// mimestate - the reader of one message
struct mimestate {
    uint8_t phase;                  // where the reading stands (mail/mime.cpp)
    uint8_t field;                  // the header field being read
    uint16_t fieldlen;
    char fieldline[MIMEFIELDLEN];   // the field's lines so far, each fold joined on
    mimepart part;                  // what the header being read declares
    uint8_t depth;                  // multiparts open
    char bounds[MIMEDEPTH][BOUNDARYLEN];
    uint8_t textkind;               // the text part being read: MTPLAIN or MTHTML
    uint8_t encoding;               // ... its transfer encoding
    uint16_t room;                  // characters the page's body text still takes
    mimebase64 base64;
    mimecharset charset;
    mimetext line;                  // a plain part's line so far
    mimehtml html;
    mimetext htmltext;              // the text of the first HTML part, should no plain
                                    // part give one
};

// MIMEBEGIN - m ready for a message
void MIMEBEGIN(mimestate &m);
// MIMEFIELDKIND - the header field that line opens
uint8_t MIMEFIELDKIND(const char *line);
// MIMEHEADERLINE - one line of the message's header part (not the empty line that ends
// it): a line that starts with a blank or a tab continues the field before it. Result:
// the field the line belongs to, its text so far (folds joined) in m.fieldline; MFNONE for
// a fold that changes nothing (no field before it, or one already at MIMEFIELDLEN).
uint8_t MIMEHEADERLINE(mimestate &m, const char *line);
// MIMEBODYBEGIN - the header part has ended: the body is read as it declared
void MIMEBODYBEGIN(mimestate &m, transmsg &tp);
// MIMEBODYLINE - one line of the body. The text of its first plain part (else its first
// HTML part) joins tp.message as the page's body text, at most CONFIG.pagelength
// characters; once that is known, every line is dropped at once.
void MIMEBODYLINE(mimestate &m, transmsg &tp, const char *line);
// MIMEDONE - the page's text is known: every further line of the message is dropped
bool MIMEDONE(const mimestate &m);
// MIMEBODYEND - the message has ended: tp.message holds the page's body text
void MIMEBODYEND(mimestate &m, transmsg &tp);
// MIMEWORDS - header text raw as ASCII into out, up to room characters: encoded words
// (RFC 2047, B and Q, any charset) decoded and the blanks between adjacent ones dropped,
// other 8-bit bytes read as UTF-8 where valid, else as Windows-1252, and every character
// transliterated
void MIMEWORDS(const char *raw, mimetext &out, size_t room);
