// wctp/wctpmask.h - the security code kept out of what a carrier's answer says back: as a
// text is read, character by character and before anything cuts it or folds its blanks,
// every run of 4 characters or more that is a piece of the code (the whole code when it is
// shorter), in any case of letters, becomes asterisks. A carrier that quotes the code, whole,
// in upper case, in part or past the length a reason keeps, shows none of it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "wctp/wctp.h"

constexpr size_t WCTPMASKRUN = 4;      // the shortest piece of the code that is masked

// wctpmask - a text being read: the code, and how far each of its places matches the text
// up to the last character read
struct wctpmask {
    const char *secret;                // nullptr or empty: nothing is masked
    size_t len;
    uint8_t run[WCTPIDLEN];            // run[j]: the length of the match that ends at the last
                                       // character read and at secret[j]
    size_t at;                         // characters read
};

// WCTPMASKSTART - a text to read, with secret as the code to mask
void WCTPMASKSTART(wctpmask &m, const char *secret);
// WCTPMASKFEED - the text's next character c: kept at out[m.at] while that is below cap;
// a piece of the code that it ends is masked in out, as far as out keeps it
void WCTPMASKFEED(wctpmask &m, char c, char *out, size_t cap);
// WCTPMASKCOPY - src into out (size bytes), cut to fit and terminated, with every piece of
// secret in the whole of src masked. Result: out.
char *WCTPMASKCOPY(char *out, size_t size, const char *src, const char *secret);
