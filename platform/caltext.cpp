// platform/caltext.cpp - the calendar text of a time, shared by the real and the fake clock
#include <cstdio>
#include <ctime>

#include "platform/clock.h"

void CALTEXT(int64_t t, char (&out)[80])
{
    static const char *const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t tt = time_t(t);
    tm lt{};
    if (localtime_r(&tt, &lt) == nullptr) {
        snprintf(out, sizeof out, "%-24s", "?");
        return;
    }
    snprintf(out, sizeof out, "%s %s %02d %02d:%02d:%02d %04d", DAYS[lt.tm_wday % 7],
             MONTHS[lt.tm_mon % 12], lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
             lt.tm_year + 1900);
}
