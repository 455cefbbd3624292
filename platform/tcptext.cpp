// platform/tcptext.cpp - the stack's text helpers, the same for the real stack and its fake
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/tcp.h"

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
