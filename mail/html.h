// mail/html.h - the text of an HTML part, read one character at a time: head, style and
// script dropped, tags removed, block elements and <br> as blanks, character references
// (named and numeric) decoded, white space folded (the text is a folding mimetext)
#pragma once
#include <cstddef>
#include <cstdint>

#include "mail/mimetext.h"

constexpr int HTMLTAGLEN = 12;    // characters of an element's name kept: "blockquote" is
                                  // the longest the reader acts on
constexpr int HTMLREFLEN = 12;    // characters of a character reference after "&": "#x10FFFF"
                                  // and the longest HTML 4 name, "thetasym", fit

// mimehtml - where the reading of an HTML text stands
struct mimehtml {
    uint8_t state;
    uint8_t quote;                // the quote an attribute value is in, 0 outside one
    uint8_t skip;                 // the element whose content is dropped, 0 none
    uint8_t dashes;               // "-" seen in a row inside a comment
    bool endtag;
    bool slash;                   // the tag's last character so far is "/"
    uint8_t taglen;
    uint8_t reflen;
    char tag[HTMLTAGLEN + 1];
    char ref[HTMLREFLEN + 1];
};

// MIMEHTMLBEGIN - h ready for a text
void MIMEHTMLBEGIN(mimehtml &h);
// MIMEHTMLCHAR - the next character of the HTML text; its text joins out (up to room)
void MIMEHTMLCHAR(mimehtml &h, uint32_t cp, mimetext &out, size_t room);
// MIMEHTMLEND - the text has ended: a reference cut short joins out as it stands
void MIMEHTMLEND(mimehtml &h, mimetext &out, size_t room);
