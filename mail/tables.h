// mail/tables.h - the tables the mail reader decodes with, generated at build time by
// mail/mimetables.py: the ASCII form of characters, the single-byte charsets and the names
// of all charsets the reader knows, and the named character references of HTML
#pragma once
#include <cstdint>

// mimecsname - a charset's name, normalised (lower case, each run of other characters
// than letters, digits and "." one "_"), and its code (mail/charset.h)
struct mimecsname {
    const char *name;
    uint8_t code;
};

// mimehtmlname - a named character reference of HTML and its code point
struct mimehtmlname {
    const char *name;
    uint16_t cp;
};

// Characters with an ASCII form: TRANSCP sorted; the form of TRANSCP[i] is TRANSTEXT from
// TRANSAT[i] up to TRANSAT[i + 1]
extern const int TRANSCOUNT;
extern const uint16_t TRANSCP[];
extern const uint16_t TRANSAT[];
extern const char TRANSTEXT[];

// The upper halves (bytes 0x80 to 0xFF) of the single-byte charsets, as code points (0: the
// byte is no character); the charset of code CSSINGLE + i is CSHIGH[i]
extern const int CSTABLES;
extern const uint8_t CSWINDOWS1252;
extern const uint16_t CSHIGH[][128];

// Every charset name the reader knows, sorted
extern const int CSNAMECOUNT;
extern const mimecsname CSNAMES[];

// The named character references of HTML 4.01 and "apos", sorted by name (case counts)
extern const int HTMLNAMECOUNT;
extern const mimehtmlname HTMLNAMES[];
