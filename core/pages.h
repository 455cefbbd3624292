// core/pages.h - how a message becomes the pages one pager gets: by its pager model's
// profile (the characters one page shows, what kind of text it takes, its letters and
// charset, and whether a long message is cut or split into numbered parts), or, for a pager
// without one, by the page length of the settings as it always was. The message comes in
// printable ASCII, but for the letters a pager's charset may show (Ä Ö Ü ä ö ü ß, kept in
// UTF-8 by the mail reader while a directory is in use); every page goes out in printable
// ASCII.
#pragma once
#include <cstddef>
#include <cstdint>

// What a profile says (the directory's words in the comments)
enum : uint8_t { PROF_ALPHA = 0, PROF_NUMERIC = 1, PROF_TONE = 2 };   // kind
enum : uint8_t { PROF_ASIS = 0, PROF_UPPER = 1 };                     // letters
enum : uint8_t { PROF_ASCII = 0, PROF_ISO646DE = 1 };                 // charset
enum : uint8_t { PROF_CUT = 0, PROF_SPLIT = 1 };                      // long

constexpr int PROFLENMIN = 10;      // characters one page shows, at least ...
constexpr int PROFLENMAX = 250;     // ... and at most: a TAP block's text
constexpr int PROFPARTSMAX = 9;     // pages of one split message: "n/N " stays four characters
constexpr int PROFROUTE = 16;       // lines a profile's route names, at most (every line)
constexpr int PARTLEN = PROFLENMAX + 1;   // one page's text and the terminator

// pageprofile - a pager model's abilities; length 0: no profile (the settings' page length)
struct pageprofile {
    uint16_t length;                // characters one page shows
    uint8_t kind;                   // PROF_ALPHA, PROF_NUMERIC or PROF_TONE
    uint8_t letters;                // PROF_ASIS or PROF_UPPER
    uint8_t charset;                // PROF_ASCII or PROF_ISO646DE
    uint8_t longmode;               // PROF_CUT or PROF_SPLIT
    uint8_t parts;                  // pages of one message when split, 1 to PROFPARTSMAX
    uint8_t nroute;                 // lines of its route, in order (0: the default line)
    uint8_t route[PROFROUTE];       // ... by their number in the settings
};

// pageparts - the pages of one message for one pager, sent in order
struct pageparts {
    int count;                      // 0: the pager cannot take this message (why says why)
    const char *why;
    char part[PROFPARTSMAX][PARTLEN];
};

// The reason a numeric pager is given nothing
constexpr const char *NODIGITS = "no digits for a numeric pager";

// PAGEMAKE - the pages of message for a pager of profile p (nullptr or length 0: none, and
// the settings' PAGE_LENGTH with its cut hold). linemax: the most characters the line takes
// in one page (a carrier's WCTP_MAX_LENGTH), 0 none. Result: out.count.
int PAGEMAKE(pageparts &out, const pageprofile *p, const char *message, size_t linemax);
// PAGEROOM - the characters of text a front end keeps of a message: the whole of it (up to
// MESSAGELEN - 1) while a directory makes each pager's pages, else the page length
size_t PAGEROOM();
// PAGELINEMAX - the most characters of text one page to pager id may have on the line: a
// TAP block holds 250 characters from its STX to its ETX (the id and four of frame among
// them), a WCTP carrier WCTP_MAX_LENGTH when it sets one (0: no limit of its own)
size_t PAGELINEMAX(const char *id);
// PAGESPELL - message in printable ASCII for a pager with charset and letters: the kept
// letters mapped by the charset or spelled in ASCII (ü as "ue"), every other byte outside
// printable ASCII a blank; into out of outlen bytes, always terminated
void PAGESPELL(char *out, size_t outlen, const char *message, uint8_t charset, uint8_t letters);
// PAGECLEAN - src into dst (MESSAGELEN) with every byte outside printable ASCII a blank,
// but the kept letters, which stay in UTF-8; always terminated
void PAGECLEAN(char *dst, const char *src);
// KEPTLETTER - the kept letter (0 to 6: Ä Ö Ü ä ö ü ß) whose UTF-8 form starts at s, or -1
int KEPTLETTER(const char *s);
// KEEPLETTER - whether code point cp is a letter a charset may map, which the mail reader
// keeps in UTF-8 while a directory is in use
bool KEEPLETTER(uint32_t cp);
