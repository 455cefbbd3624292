// Any mail through the MIME reader, as the lines after DATA of one SMTP session (a line of
// "." ends a message and the next begins): no crash; after every line each field and buffer
// of the reader within its bounds; and every page no longer than the page length, printable
// ASCII only, opening with its bracket. The first byte chooses the page length (1 to 240);
// the rest is the mail, split into lines as the session service splits them.
#include <cstdint>
#include <cstring>

#include "core/config.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "smtp/smtp.h"
#include "tests/fakes/fake_console.h"
#include "tests/fakes/fake_tcp.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

constexpr uint16_t PORT = 25;
smtpmsg RECORD;

// TEXTRULES - a mimetext within its room: its length is that of its terminated text
void TEXTRULES(const mimetext &t, size_t room, const char *what)
{
    FUZZCHECK(t.len <= room && t.len < MESSAGELEN, what);
    FUZZCHECK(strnlen(t.text, MESSAGELEN) == t.len, what);
}

// READERRULES - the reader's record and the session's fields at any moment
void READERRULES(const smtpmsg &s, const transmsg &tp)
{
    const mimestate &m = s.mime;
    FUZZCHECK(m.depth <= MIMEDEPTH, "more multiparts open than the reader follows");
    FUZZCHECK(m.fieldlen < MIMEFIELDLEN && strnlen(m.fieldline, MIMEFIELDLEN) == m.fieldlen,
              "a header field past its buffer");
    for (const char(&b)[BOUNDARYLEN] : m.bounds)
        FUZZCHECK(FUZZTERMINATED(b), "a boundary past its field");
    FUZZCHECK(FUZZTERMINATED(m.part.boundary), "a declared boundary past its field");
    TEXTRULES(m.line, CONFIG.pagelength, "a plain line past the page length");
    TEXTRULES(m.htmltext, CONFIG.pagelength, "HTML text past the page length");
    FUZZCHECK(m.html.taglen <= HTMLTAGLEN + 1 && m.html.reflen <= HTMLREFLEN, "an HTML name past its buffer");
    FUZZCHECK(FUZZTERMINATED(s.from) && FUZZTERMINATED(s.subject), "a sender or subject past its field");
    FUZZCHECK(strnlen(tp.message, MESSAGELEN) <= CONFIG.pagelength, "body text past the page length");
}

// PAGERULES - the page a message gave
void PAGERULES(const transmsg &tp)
{
    size_t n = strnlen(tp.message, MESSAGELEN);
    FUZZCHECK(n <= CONFIG.pagelength && n >= 1, "a page past the page length");
    FUZZCHECK(tp.message[0] == '[', "a page that does not open with its bracket");
    for (size_t i = 0; i < n; i++)
        FUZZCHECK(SHOWABLE(static_cast<unsigned char>(tp.message[i])), "a page byte outside printable ASCII");
}

// OPENMESSAGE - a sender, a recipient and DATA: the session reads a message
void OPENMESSAGE(smtpmsg &s)
{
    char buf[BBUFLEN];
    COPYTEXT(buf, "MAIL FROM:<ops@example.net>");
    FUZZCHECK(PROCSMTP(s.socket, s, 0, buf) == CO, "a sender refused");
    COPYTEXT(buf, "RCPT TO:<1234567>");
    FUZZCHECK(PROCSMTP(s.socket, s, 0, buf) == CO, "a recipient refused");
    COPYTEXT(buf, "DATA");
    FUZZCHECK(PROCSMTP(s.socket, s, 0, buf) == CO && s.data_stat == 1, "DATA refused");
}

// CLOSEMESSAGE - after the page: the session's reset after a verdict
void CLOSEMESSAGE(smtpmsg &s, transmsg &tp)
{
    tp.totrcpts = 0;
    tp.message[0] = '\0';
    s.data_stat = 0;
    s.from[0] = s.subject[0] = '\0';
    s.errors = 0;
    MIMEBEGIN(s.mime);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    CONFIGINIT("TONEWIRE.CFG");
    CONFIG.pagelength = uint16_t(1 + data[0] % MAXPAGETEXT);
    FAKE_TCP_CLEAR();
    FUZZREWIND();
    SMTPSESSIONS = 1;
    RECORD = smtpmsg{};
    SMTP[0] = &RECORD;
    memset(TRANSACT, 0, sizeof TRANSACT);
    smtpmsg &s = RECORD;
    transmsg &tp = TRANSACT[0];
    int c = FAKE_CONNECT(PORT);
    TCP_LISTEN(s.socket, PORT);
    FUZZCHECK(SOCK_ESTABLISHED(s.socket) == 1, "the connection was not taken");
    SOCK_MODE(s.socket, 1);
    s.status = CO;
    OPENMESSAGE(s);
    (void)FAKE_REPLIES(c);
    char buf[BBUFLEN];
    size_t at = 1;
    for (;;) {
        bool more = FUZZLINES(data, size, at, buf);
        if (!more)
            COPYTEXT(buf, ".");
        int16_t next = PROCSMTP(s.socket, s, 0, buf);
        FUZZCHECK(FAKE_REPLIES(c).empty(), "a message line answered");
        if (next == SN) {
            PAGERULES(tp);
            CLOSEMESSAGE(s, tp);
            if (!more)
                break;
            OPENMESSAGE(s);
            (void)FAKE_REPLIES(c);
            continue;
        }
        FUZZCHECK(next == CO, "a message line that changes the session's state");
        READERRULES(s, tp);
    }
    (void)FAKE_CONSOLE_TAKE();
    return 0;
}
