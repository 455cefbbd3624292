// The configuration reader on any file: no crash, every field terminated and in bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/config.h"

static uint32_t NOLOOKUP(const char *)
{
    return 0;
}

static FILE *NOFILES(const char *)
{
    return nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CONFIG_RESOLVE = NOLOOKUP;
    CONFIG_OPEN = NOFILES;
    CONFIGINIT("TONEWIRE.CFG");
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (in == nullptr)
        return 0;
    CONFIG_READ(in, 0);
    fclose(in);
    if (strnlen(CONFIG.accesscode, sizeof CONFIG.accesscode) == sizeof CONFIG.accesscode ||
        strnlen(CONFIG.hostname, sizeof CONFIG.hostname) == sizeof CONFIG.hostname ||
        strnlen(CONFIG.serialport, sizeof CONFIG.serialport) == sizeof CONFIG.serialport ||
        CONFIG.nnameservers > MAXNAMESERVERS || CONFIG.ncookies > MAXCOOKIES ||
        CONFIG.ngateways > MAXGATEWAYS)
        abort();
    return 0;
}
