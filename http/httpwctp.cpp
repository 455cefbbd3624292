// http/httpwctp.cpp - WCTP 1.3 at the web door (POST /wctp)
#include "http/httpwctp.h"

int16_t HTTPWCTPSERVE(httpmsg &s, int)
{
    HTTPERROR(s, 404, "WCTP is not taken here");
    return CO;
}

void HTTPWCTPANSWER(httpmsg &s, int)
{
    HTTPERROR(s, 404, "WCTP is not taken here");
}

void HTTPWCTPREFUSE(httpmsg &s, int, const char *text)
{
    HTTPERROR(s, 401, text);
}
