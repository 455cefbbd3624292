// mail/mimetext.h - the ASCII text that decoded characters become: each character's ASCII
// form from the table of mail/tables.h, written into a bounded text that either keeps its
// blanks as they come (header values, lines of plain text) or folds every run of white
// space into one blank (text taken from HTML)
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/shared_state.h"

// mimetext - a text being written; its room is given with each character
struct mimetext {
    char text[MESSAGELEN];       // NUL-terminated
    uint16_t len;
    bool fold;                   // a run of white space is one blank, none at the start
    bool dropped;                // the last character had no ASCII form
};

// MIMETRANSLIT - the ASCII form of code point cp (at least 0x80) into *form: its length,
// 0 when it has none
size_t MIMETRANSLIT(uint32_t cp, const char **form);
// MIMETEXTBEGIN - t empty; fold chooses how it takes white space
void MIMETEXTBEGIN(mimetext &t, bool fold);
// MIMEPUT - code point cp joins t as its ASCII form, while t holds fewer than room
// characters (room at most MESSAGELEN - 1). A character without an ASCII form is dropped,
// and so is one blank beside it, so that "a \U0001F525 b" reads "a b". ASCII control
// characters stay as they are (the page is cleaned as a whole); NUL never joins.
void MIMEPUT(mimetext &t, uint32_t cp, size_t room);
