// platform/journalbuf.h - the journal's buffer between the tasks and the console: texts
// appended whole, without waiting, and taken out in their order as the console takes them.
// A text that does not fit is dropped whole and counted; once the console has taken half of
// the buffer, one line in the place of the missing ones says how many lines were dropped.
// The caller serialises the calls; head and tail may also be read without that (a crash).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr int JBUF_STAMPLEN = 32;  // a time stamp in front of the dropped line, with its NUL

struct journalbuf {
    char *ring = nullptr;
    size_t cap = 0;
    std::atomic<uint64_t> head{0};  // bytes appended since the start
    std::atomic<uint64_t> tail{0};  // bytes taken out since the start
    uint64_t dropped = 0;           // lines dropped since it filled
    bool full = false;              // it filled: texts are dropped until half of it is free,
                                    // so that one gap, said once, stands where lines are missing
    bool midline = false;           // the last text appended left its line open
};

// JBUF_INIT - b over ring (cap bytes), empty
void JBUF_INIT(journalbuf &b, char *ring, size_t cap);
// JBUF_PUT - append the n bytes of text whole. Result: true, or false when it was dropped
// (no room, or the buffer has not drained since it filled) and its lines counted.
bool JBUF_PUT(journalbuf &b, const char *text, size_t n);
// JBUF_RESUME - once half of a buffer that filled is free again: the line "journal: N lines
// dropped while the console did not take output" appended (stamp in front; a line end
// first when a text left its line open), and texts are taken again. Result: whether it was.
bool JBUF_RESUME(journalbuf &b, const char *stamp = "");
// JBUF_COPY - into out, at most cap of the bytes waiting, from skip bytes past the oldest:
// up to the last line end among them, so that a write of them ends a line (all of them when
// none ends a line). Result: their count (0: none). What is waiting stays as it is until
// JBUF_TAKE, whatever is appended meanwhile.
size_t JBUF_COPY(const journalbuf &b, char *out, size_t cap, size_t skip = 0);
// JBUF_TAKE - the oldest n bytes waiting have been written out
void JBUF_TAKE(journalbuf &b, size_t n);
// JBUF_WAITING - the bytes waiting
[[nodiscard]] size_t JBUF_WAITING(const journalbuf &b);
