// platform/tcptext.cpp - the stack's line logic and text helpers, the same for the real stack
// and its fake (platform/tcpline.h)
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/tcp.h"
#include "platform/tcpline.h"

void RIP(char *s)
{
    if (char *p = strchr(s, '\n'))
        *p = '\0';
    if (char *p = strchr(s, '\r'))
        *p = '\0';
}

int SOCK_PRINTF(tcp_Socket &s, const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    return SOCK_PUTS(s, line);
}

char *INET_NTOA(char *out, uint32_t ip)
{
    snprintf(out, 16, "%u.%u.%u.%u", (ip >> 24) & 255u, (ip >> 16) & 255u, (ip >> 8) & 255u, ip & 255u);
    return out;
}

void TCP_DETACH(tcp_Socket &s)
{
    s.open = false;
    s.fd = -1;
    s.eof = s.gone = s.closing = s.shut = s.heard = false;
    s.closeby = 0;
    s.connected = 0;
    s.parked = 0;
    s.txhead = s.txtail = 0;
    LINE_CLEAR(s.rx);
}

void SOCK_MODE(tcp_Socket &s, int ascii)
{
    s.ascii = ascii == 1;
    s.raw = ascii == SOCK_BYTES;
}

int SOCK_PEEK(tcp_Socket &s, const char **data)
{
    if (!s.open || !s.raw || SOCK_PARKED(s))
        return 0;
    if (s.rx.len < LINE_RXSIZE)
        TCP_PULL(s);
    *data = s.rx.data;
    return s.rx.len;
}

void SOCK_TAKE(tcp_Socket &s, int n)
{
    TCP_NOTE();
    LINE_DISCARD(s.rx, n);
}

int SOCK_DATAREADY(tcp_Socket &s)
{
    if (!s.open || SOCK_PARKED(s))
        return 0;
    if (!LINE_READY(s.rx))
        TCP_PULL(s);
    return LINE_READY(s.rx) ? 1 : 0;
}

int SOCK_GETS(tcp_Socket &s, char *buf, int len)
{
    TCP_NOTE();
    s.lines++;
    return LINE_GET(s.rx, buf, len);
}

uint8_t SOCK_LINEKIND(const tcp_Socket &s)
{
    return s.rx.lastkind;
}

bool SOCK_HEARD(const tcp_Socket &s)
{
    return s.heard;
}

int64_t SOCK_CONNECTED(const tcp_Socket &s)
{
    return s.connected;
}

void SOCK_PARK(tcp_Socket &s, int64_t until)
{
    TCP_NOTE();
    s.parked = until;
}

void SOCK_UNPARK(tcp_Socket &s)
{
    TCP_NOTE();
    s.parked = 0;
}

bool SOCK_PARKED(tcp_Socket &s)
{
    if (s.parked != 0 && CLOCKNS() >= s.parked)
        s.parked = 0;
    return s.parked != 0;
}

int SOCK_SKIPLINES(tcp_Socket &s, int budget)
{
    int lines = 0, bytes = 0;
    while (s.open && bytes < budget) {
        int before = s.rx.len;
        lines += LINE_SKIP(s.rx);
        bytes += before - s.rx.len;
        if (LINE_READY(s.rx))
            break;                      // the "." line, for the caller to read
        int had = s.rx.len;
        TCP_PULL(s);
        if (s.rx.len == had)
            break;                      // nothing more has come
    }
    if (lines > 0) {
        s.lines += uint32_t(lines);
        TCP_NOTE();
    }
    return lines;
}

void SOCK_WIPE(tcp_Socket &s)
{
    explicit_bzero(s.rx.data + s.rx.len, size_t(LINE_RXSIZE - s.rx.len));
}

int SOCK_CLOSING(tcp_Socket &s)
{
    return s.open && s.closing ? 1 : 0;
}
