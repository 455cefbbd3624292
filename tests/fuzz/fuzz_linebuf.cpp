// The TCP line splitter on any sequence of segments and reads: no crash, no line longer
// than the buffer, no line end or NUL inside a line.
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
        }
        if (memchr(BUF.data, '\0', size_t(BUF.len)) != nullptr)
            abort();
    }
    return 0;
}
