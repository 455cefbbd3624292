// tests/unit/spool/spool_backends.h - the spool backends the tests run against: a SQLite
// file in a temporary folder, and a database of its own on a PostgreSQL the tests start
// (spool_backends.cpp) when the build has that backend
#pragma once
#include <string>
#include <vector>

struct spoolbackend {
    std::string url;                    // what SPOOL would name
    std::string dir;                    // the temporary folder, removed afterwards
    std::string skip;                   // why the backend cannot be had
};

// SPOOLBACKENDS - the names of the backends to test
std::vector<const char *> SPOOLBACKENDS();
// SPOOLBACKENDUP - a fresh, empty spool of backend name; false with b.skip
bool SPOOLBACKENDUP(const char *name, spoolbackend &b);
// SPOOLBACKENDDOWN - its traces removed
void SPOOLBACKENDDOWN(spoolbackend &b);
