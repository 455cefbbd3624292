// smtp/procsmtp.cpp - SMTP commands (placeholder)
#include "smtp/smtp.h"

#include <strings.h>

int16_t PROCSMTP(tcp_Socket &t, smtpmsg &s, int, char *buf)
{
    if (strncasecmp(buf, "QUIT", 4) == 0) {
        SOCK_PUTS(t, "221 OK, Goodbye");
        return CL;
    }
    SOCK_PUTS(t, "500 Command Unrecognized");
    return s.status;
}
