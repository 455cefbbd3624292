// mail/mimetext.cpp - decoded characters into bounded ASCII text: the transliteration table
// searched by binary search, and the rules for blanks
#include "mail/mimetext.h"

#include "core/config.h"
#include "core/pages.h"
#include "core/text.h"
#include "mail/tables.h"

namespace {

// TEXTASCII - one ASCII character c joins t
void TEXTASCII(mimetext &t, char c, size_t room)
{
    if (room > MESSAGELEN - 1)
        room = MESSAGELEN - 1;
    bool blank = t.fold ? SCANWHITE(c) : c == ' ';
    if (blank) {
        // after a dropped character, or where a folded text already has its blank
        bool after = t.len == 0 || t.text[t.len - 1] == ' ';
        if ((t.dropped || t.fold) && after) {
            t.dropped = false;
            return;
        }
        c = ' ';
    }
    t.dropped = false;
    if (t.len >= room)
        return;
    t.text[t.len++] = c;
    t.text[t.len] = '\0';
}

} // namespace

size_t MIMETRANSLIT(uint32_t cp, const char **form)
{
    *form = nullptr;
    if (cp > 0xffff)
        return 0;           // beyond the table: emoji and other signs without a form
    int lo = 0, hi = TRANSCOUNT - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (TRANSCP[mid] == cp) {
            *form = TRANSTEXT + TRANSAT[mid];
            return size_t(TRANSAT[mid + 1] - TRANSAT[mid]);
        }
        if (TRANSCP[mid] < cp)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return 0;
}

void MIMETEXTBEGIN(mimetext &t, bool fold)
{
    t.text[0] = '\0';
    t.len = 0;
    t.fold = fold;
    t.dropped = false;
}

void MIMEPUT(mimetext &t, uint32_t cp, size_t room)
{
    if (cp == 0)
        return;
    if (cp < 0x80) {
        TEXTASCII(t, char(cp), room);
        return;
    }
    // a letter a pager's charset may show stays itself while a directory makes the pages
    if (KEEPLETTER(cp) && CONFIG.directoryfile[0] != '\0') {
        if (size_t(t.len) + 2 > (room < size_t(MESSAGELEN - 1) ? room : size_t(MESSAGELEN - 1)))
            return;                     // no room for the whole letter
        TEXTASCII(t, char(0xC0 | (cp >> 6)), room);
        TEXTASCII(t, char(0x80 | (cp & 0x3F)), room);
        return;
    }
    const char *form;
    size_t n = MIMETRANSLIT(cp, &form);
    if (n == 0) {
        t.dropped = true;
        return;
    }
    for (size_t i = 0; i < n; i++)
        TEXTASCII(t, form[i], room);
}
