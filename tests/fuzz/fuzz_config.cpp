// The configuration reader on any file: no crash, every field terminated and in bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "wctp/wctplink.h"

static uint32_t NOLOOKUP(const char *)
{
    return 0;
}

template <size_t N>
static bool TERMINATED(const char (&field)[N])
{
    return strnlen(field, N) < N;
}

static FILE *NOFILES(const char *)
{
    return nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CONFIG_RESOLVE = NOLOOKUP;
    CONFIG_OPEN = NOFILES;
    CONFIG_WCTPLOAD = WCTPLOAD;           // as the gateway: SERIAL_PORT = wctp:URL checked
    CONFIG_WCTPURLCHECK = WCTPURLCHECK;
    CONFIGINIT("TONEWIRE.CFG");
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (in == nullptr)
        return 0;
    CONFIG_READ(in, 0);
    fclose(in);
    // every text field terminated, every number within its key's limits
    if (!TERMINATED(CONFIG.accesscode) || !TERMINATED(CONFIG.lines[0].serialport) || !TERMINATED(CONFIG.lines[0].serialhost) ||
        !TERMINATED(CONFIG.lines[0].tappassword) || !TERMINATED(CONFIG.lines[0].modemdial) || !TERMINATED(CONFIG.lines[0].modeminit) ||
        !TERMINATED(CONFIG.metricsfile) || CONFIG.smtpport == 0 || CONFIG.snppport == 0 ||
        CONFIG.perpeer > 15 || CONFIG.pagelength < 10 || CONFIG.pagelength > 240 ||
        CONFIG.lines[0].modemtimeout < 1 || CONFIG.lines[0].modemtimeout > 600 || CONFIG.lines[0].watchdogsecs < 1 ||
        CONFIG.lines[0].watchdogsecs > 86400 || CONFIG.bad < 0 || CONFIG.unknown < 0)
        abort();
    return 0;
}
