// tests/unit/spool/spool_backends.cpp - a fresh spool for each test
#include "tests/unit/spool/spool_backends.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

std::vector<const char *> SPOOLBACKENDS()
{
    return {"sqlite"};
}

bool SPOOLBACKENDUP(const char *name, spoolbackend &b)
{
    b = spoolbackend{};
    if (strcmp(name, "sqlite") == 0) {
        char dir[] = "/tmp/tw-spool-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            b.skip = "no temporary folder";
            return false;
        }
        b.dir = dir;
        b.url = b.dir + "/spool.db";
        return true;
    }
    b.skip = std::string("no backend ") + name;
    return false;
}

void SPOOLBACKENDDOWN(spoolbackend &b)
{
    if (!b.dir.empty()) {
        std::string cmd = "rm -rf '" + b.dir + "'";
        if (system(cmd.c_str()) != 0)
            b.skip = "could not remove " + b.dir;
    }
}
