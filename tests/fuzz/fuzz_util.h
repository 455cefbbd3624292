// tests/fuzz/fuzz_util.h - what the fuzz targets of the front ends and the terminal link
// share: the check that ends a run with the broken rule, the fake clock put back at each
// input, and the rules every reply to a client and every transaction keep.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/shared_state.h"
#include "platform/clock.h"
#include "tests/fakes/fake_clock.h"

// FUZZCHECK - a rule of the gateway that the input broke: name it and stop the run, so
// libFuzzer keeps the input as a crash
#define FUZZCHECK(cond, what)                                                             \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            fprintf(stderr, "%s:%d: %s (%s)\n", __FILE__, __LINE__, what, #cond);         \
            abort();                                                                      \
        }                                                                                 \
    } while (0)

// FUZZREWIND - the fake clock back to where the first input found it: each input starts at
// the same moment (a crash replays as it ran), and a long run never nears the end of the
// clock's 64-bit count of nanoseconds
inline void FUZZREWIND()
{
    static const int64_t origin = CLOCKNS();
    FAKE_ADVANCE_NS(origin - CLOCKNS());
}

// FUZZTERMINATED - whether field holds a terminated text of at most max characters
template <size_t N>
inline bool FUZZTERMINATED(const char (&field)[N], size_t max = N - 1)
{
    return strnlen(field, N) <= max;
}

// FUZZREPLYLINES - the reply lines in out, each checked: three digits, a blank (or the
// hyphen of a line that a further one follows), printable ASCII only (no client byte
// reaches a client raw), CR LF at its end. Result: the count.
inline int FUZZREPLYLINES(const std::string &out)
{
    int lines = 0;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find("\r\n", at);
        FUZZCHECK(end != std::string::npos, "a reply without its CR LF");
        FUZZCHECK(end - at >= 4, "a reply shorter than its code and a blank");
        for (size_t i = at; i < at + 3; i++)
            FUZZCHECK(out[i] >= '0' && out[i] <= '9', "a reply without its three digits");
        FUZZCHECK(out[at + 3] == ' ' || out[at + 3] == '-', "a reply code without its blank");
        for (size_t i = at; i < end; i++)
            FUZZCHECK(out[i] >= 0x20 && out[i] <= 0x7e, "a reply byte outside printable ASCII");
        lines++;
        at = end + 2;
    }
    return lines;
}

// FUZZTRANSACTION - the rules of a session's transaction at any moment: at most 8 pager
// ids, each a terminated text of at most 7 characters, and at most 46 characters of text
inline void FUZZTRANSACTION(const transmsg &tp)
{
    FUZZCHECK(tp.totrcpts <= MAXRCPTS, "more than 8 pager ids");
    for (int i = 0; i < MAXRCPTS; i++)
        FUZZCHECK(FUZZTERMINATED(tp.pager[i], PAGERLEN - 1), "a pager id past 7 characters");
    FUZZCHECK(FUZZTERMINATED(tp.message, PAGETEXT), "a page text past 46 characters");
}

// FUZZCONSOLE - the operator's screen sees printable ASCII and line ends only
inline void FUZZCONSOLE(const std::string &text)
{
    for (unsigned char c : text)
        FUZZCHECK(c == '\n' || (c >= 0x20 && c <= 0x7e), "a console byte outside printable ASCII");
}

// FUZZLINES - the next line of data[at, size) up to an LF, as the session service hands
// one to the command handling: at most 1023 characters, cut at its first CR (and, being a
// C text, at its first NUL). Result: false when the data is used up.
inline bool FUZZLINES(const uint8_t *data, size_t size, size_t &at, char (&buf)[BBUFLEN])
{
    if (at >= size)
        return false;
    size_t n = 0;
    while (at < size && data[at] != '\n') {
        if (n < BBUFLEN - 1)
            buf[n++] = char(data[at]);
        at++;
    }
    at++;                               // the LF
    buf[n] = '\0';
    if (char *cr = strchr(buf, '\r'))
        *cr = '\0';
    return true;
}
