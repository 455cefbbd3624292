// snpp/procsnpp.cpp - SNPP commands (placeholder)
#include <strings.h>

#include "snpp/snpp.h"

int16_t PROCSNPP(tcp_Socket &t, snppmsg &s, int, char *buf)
{
    if (strncasecmp(buf, "QUIT", 4) == 0) {
        SOCK_PUTS(t, "221 OK, Goodbye");
        return CL;
    }
    SOCK_PUTS(t, "500 Command Unrecognized");
    return s.status;
}
