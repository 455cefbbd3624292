// The TCP line splitter on any sequence of segments and reads: no crash, no line longer
// than the buffer, no line end or NUL inside a line, each line's kind one of the line ends
// (and marked long when it was cut), and the received input bounded: a line never holds
// more than the kept characters and the one mark where its tail was dropped.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/linebuf.h"

static linebuf BUF;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    LINE_CLEAR(BUF);
    char line[1024];
    size_t i = 0;
    while (i < size) {
        // each step: a control byte, then (for a segment) that many bytes of input
        uint8_t op = data[i++];
        if (op & 0x80) {
            int n = op & 0x7f;
            if (size_t(n) > size - i)
                n = int(size - i);
            int before = BUF.len;
            int took = LINE_PUT(BUF, reinterpret_cast<const char *>(data + i), n);
            if (took < 0 || took > n || BUF.len > LINE_RXSIZE || BUF.len < before)
                abort();
            i += size_t(n);
        } else if (op & 0x40) {
            LINE_DISCARD(BUF, op & 0x3f);
        } else if (LINE_READY(BUF)) {
            int cap = 1 + (op & 0x3f) * 16;           // buffers of 1 to 1009 characters
            if (cap > int(sizeof line))
                cap = int(sizeof line);
            int n = LINE_GET(BUF, line, cap);
            if (n < 0 || n > cap - 1 || line[n] != '\0' || strpbrk(line, "\r\n") != nullptr)
                abort();
            uint8_t kind = BUF.lastkind;
            if ((kind & ~(LINE_ENDS | LINE_LONG | LINE_AFTERBARE)) != 0 || (kind & LINE_ENDS) == LINE_ENDS)
                abort();
        }
        // a NUL stands only where a line passed the limit, after its kept characters (fewer
        // when a discard took the line's head), and nothing but its line end follows it
        int run = 0;
        for (int j = 0; j < BUF.len; j++) {
            char c = BUF.data[j];
            if (c == '\r' || c == '\n') {
                run = 0;
            } else if (c == '\0') {
                if (run < 0 || (j + 1 < BUF.len && BUF.data[j + 1] != '\r' && BUF.data[j + 1] != '\n'))
                    abort();
                run = -1;
            } else if (run < 0 || ++run > LINE_KEEP) {
                abort();
            }
        }
    }
    return 0;
}
