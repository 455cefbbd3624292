// tests/unit/spool/spool_backends.h - the spool backends the tests run against: a SQLite
// file in a temporary folder, and a database of its own on a PostgreSQL the tests start
// (spool_backends.cpp): one server for the whole test program, stopped and removed at its
// end however it ends
#pragma once
#include <string>
#include <vector>

struct spoolbackend {
    std::string url;                    // what SPOOL would name
    std::string dir;                    // the temporary folder, removed afterwards
    std::string database;               // the PostgreSQL database, dropped afterwards
    std::string skip;                   // why the backend cannot be had
};

// SPOOLBACKENDS - the names of the backends to test
std::vector<const char *> SPOOLBACKENDS();
// SPOOLBACKENDUP - a fresh, empty spool of backend name; false with b.skip
bool SPOOLBACKENDUP(const char *name, spoolbackend &b);
// SPOOLBACKENDDOWN - its traces removed
void SPOOLBACKENDDOWN(spoolbackend &b);

// The tests' PostgreSQL, for what only that backend does
struct spoolpg {
    int port = 0;                       // on 127.0.0.1
    std::string user, password;         // a password login over TCP
    std::string socketdir;              // the socket of the tests' own connections
};
// SPOOLPG - the server, started when first asked for; false with why
bool SPOOLPG(spoolpg &pg, std::string &why);
// SPOOLPGURL - a URL of database db with the password (or without), and query (?...)
std::string SPOOLPGURL(const std::string &db, bool password = true, const std::string &query = "");
// SPOOLPGSQL - sql run on database db as the server's owner; *value: the first row's first
// column. False with why.
bool SPOOLPGSQL(const std::string &db, const std::string &sql, std::string *value, std::string &why);
// SPOOLPGSTOP / SPOOLPGSTART - the server stopped (its clients cut off) and started again
bool SPOOLPGSTOP(std::string &why);
bool SPOOLPGSTART(std::string &why);
