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
#include "core/text.h"
#include "platform/clock.h"
#include "platform/kernel.h"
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
        FUZZCHECK(FUZZTERMINATED(tp.pagers[i].id, PAGERLEN - 1), "a pager id past 7 characters");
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

// FUZZVERDICTS - the delivery task's part for the sessions first to first + count - 1: every
// posted transaction is checked and answered in its order, the verdicts taken in turn from
// accepted, refused and failed (*given counts them; a refusal names a pager id, a failure
// gives the longest reason the reply holds). status(k) is session k's state; checked(tp, k)
// checks what session k handed over. The session takes the transaction back itself.
// Result: answers given.
template <class Status, class Checked>
int FUZZVERDICTS(int first, int count, int *given, Status status, Checked checked)
{
    static const uint8_t verdicts[3] = {ALLGOOD, REFUSED, FAILED};
    static const std::string failtext(REPLYLEN - 1, 'r');
    int answered = 0;
    while (CHECK_MAILBOX(LINES[0].mail) != 0) {
        transmsg *tp = static_cast<transmsg *>(WAIT_MAIL(LINES[0].mail, 1));
        FUZZCHECK(tp != nullptr, "a posted transaction missing from the mailbox");
        const int k = int(tp - TRANSACT);
        FUZZCHECK(k >= first && k < first + count && tp->session == k, "a transaction of no session");
        FUZZCHECK(ISUSED(*tp) == 1, "a transaction posted unmarked");
        // the session waits for the verdict; once its client has left, it closes and listens
        // again, and takes no client while its transaction is out
        const int16_t st = status(k);
        FUZZCHECK(st != CO && st != SN, "a session at work while its transaction is out");
        checked(*tp, k);
        const uint8_t v = verdicts[(*given)++ % 3];
        COPYTEXT(IXOREPLY[k].msg, v == REFUSED ? "1234567 " : failtext.c_str());
        SETREPLY(IXOREPLY[k], v);
        answered++;
    }
    return answered;
}
