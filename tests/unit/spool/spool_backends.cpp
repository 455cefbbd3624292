// tests/unit/spool/spool_backends.cpp - a fresh spool for each test: a SQLite file in a
// temporary folder, or a database of its own on the tests' PostgreSQL. The server is Debian's
// PostgreSQL 15 (initdb and pg_ctl) in a temporary folder, listening on a free loopback port
// and on a socket in the folder, run as the user postgres when the tests run as root (initdb
// refuses root). A cleaner process waits for the test program's end on a pipe, however it
// ends (a failed test, a crash, a signal), then stops the server and removes the folder.
#include "tests/unit/spool/spool_backends.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *PGBIN = "/usr/lib/postgresql/15/bin";
constexpr const char *PGUSER = "tonewire";
constexpr int STARTTRIES = 3;           // ports taken by someone else between the look and the start

struct pgserver {
    bool tried = false;
    bool up = false;
    std::string fail;                   // why it could not be started
    spoolpg pg;
    std::string dir;                    // data/, the socket, the logs
    std::string as;                     // "runuser -u postgres -- " as root, else ""
    int guard = -1;                     // the pipe's end the cleaner waits on
    pid_t cleaner = -1;
    int databases = 0;
};
pgserver SERVER;

std::string QUOTE(const std::string &s)
{
    std::string out = "'";
    for (char ch : s)
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// SH - a shell command; false with why naming it and the end of log
bool SH(const std::string &cmd, const std::string &log, std::string &why)
{
    int rc = system(cmd.c_str());
    if (rc == 0)
        return true;
    why = "failed (" + std::to_string(rc) + "): " + cmd;
    FILE *f = fopen(log.c_str(), "r");
    if (f != nullptr) {
        char tail[2048];
        fseek(f, -long(sizeof tail - 1), SEEK_END);
        size_t n = fread(tail, 1, sizeof tail - 1, f);
        tail[n] = '\0';
        why += "\n";
        why += tail;
        fclose(f);
    }
    return false;
}

int FREEPORT()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0)
        close(s);
    return port;
}

std::string PGCTL(const std::string &what)
{
    return SERVER.as + PGBIN + "/pg_ctl -D " + QUOTE(SERVER.dir + "/data") + " -l " + QUOTE(SERVER.dir + "/log") +
           " " + what;
}

bool START(std::string &why)
{
    // fsync off: the tests' server holds nothing worth a flush, and every test stores
    const std::string opts = "-c listen_addresses=127.0.0.1 -p " + std::to_string(SERVER.pg.port) + " -k " +
                             QUOTE(SERVER.dir) + " -c fsync=off -c synchronous_commit=off -c full_page_writes=off" +
                             " -c max_connections=40 -c shared_buffers=16MB";
    return SH(PGCTL("-w -t 60 -o " + QUOTE(opts) + " start >/dev/null"), SERVER.dir + "/log", why);
}

// GUARD - the cleaner: a shell that reads its input to the end, which comes when the test
// program has ended and its end of the pipe is closed, then stops the server and removes it
bool GUARD(std::string &why)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + strerror(errno);
        return false;
    }
    const std::string script = "cat >/dev/null; " + PGCTL("-m immediate stop") + " >/dev/null 2>&1; rm -rf " +
                               QUOTE(SERVER.dir);
    pid_t pid = fork();
    if (pid < 0) {
        why = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        setsid();                       // a ^C to the tests does not stop the cleaning
        dup2(fds[0], 0);
        close(fds[1]);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    SERVER.guard = fds[1];
    SERVER.cleaner = pid;
    return true;
}

bool SERVERUP(std::string &why)
{
    std::string initdb = std::string(PGBIN) + "/initdb";
    if (access(initdb.c_str(), X_OK) != 0) {
        why = "PostgreSQL 15 is not installed (no " + initdb +
              "): apt-get install postgresql libpq-dev (scripts/test installs them)";
        return false;
    }
    passwd *pw = nullptr;
    if (geteuid() == 0) {
        pw = getpwnam("postgres");
        if (pw == nullptr) {
            why = "the tests run as root and there is no user postgres to run the server as";
            return false;
        }
        SERVER.as = "runuser -u postgres -- ";
    }
    char dir[] = "/tmp/tw-pg-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        why = std::string("no temporary folder: ") + strerror(errno);
        return false;
    }
    SERVER.dir = dir;
    // the cleaner's commands run as the server's user: SERVER.as is known by now
    if (!GUARD(why))
        return false;
    if (pw != nullptr && chown(dir, pw->pw_uid, pw->pw_gid) != 0) {
        why = std::string("chown ") + dir + ": " + strerror(errno);
        return false;
    }
    unsigned char raw[12];
    if (getrandom(raw, sizeof raw, 0) != ssize_t(sizeof raw)) {
        why = "no randomness for the password";
        return false;
    }
    char hex[2 * sizeof raw + 1];
    for (size_t i = 0; i < sizeof raw; i++)
        snprintf(hex + 2 * i, 3, "%02x", raw[i]);
    SERVER.pg.user = PGUSER;
    SERVER.pg.password = std::string("tw") + hex;
    SERVER.pg.socketdir = dir;
    const std::string pwfile = SERVER.dir + "/password";
    FILE *f = fopen(pwfile.c_str(), "w");
    if (f == nullptr) {
        why = "cannot write " + pwfile;
        return false;
    }
    fprintf(f, "%s\n", SERVER.pg.password.c_str());
    fclose(f);
    if (!SERVER.as.empty() && system(("chown postgres " + QUOTE(pwfile)).c_str()) != 0) {
        why = "cannot hand " + pwfile + " to postgres";
        return false;
    }
    // the tests' own connections over the socket are trusted; TCP asks for the password
    if (!SH(SERVER.as + initdb + " -D " + QUOTE(SERVER.dir + "/data") + " -U " + PGUSER + " --pwfile=" +
                QUOTE(pwfile) + " --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C --no-sync >" +
                QUOTE(SERVER.dir + "/initdb.log") + " 2>&1",
            SERVER.dir + "/initdb.log", why))
        return false;
    for (int t = 0; t < STARTTRIES; t++) {
        SERVER.pg.port = FREEPORT();
        if (SERVER.pg.port > 0 && START(why))
            return true;
    }
    return false;
}

// The server is stopped by the cleaner when the tests end; this waits for it, so that
// nothing of it outlives the test program
class pgenvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (SERVER.guard >= 0) {
            close(SERVER.guard);
            SERVER.guard = -1;
            int status;
            waitpid(SERVER.cleaner, &status, 0);
        }
    }
};
const bool REGISTERED = (::testing::AddGlobalTestEnvironment(new pgenvironment), true);

PGconn *ADMIN(const std::string &db, std::string &why)
{
    const std::string info = "host=" + SERVER.pg.socketdir + " port=" + std::to_string(SERVER.pg.port) +
                             " user=" + PGUSER + " dbname=" + db + " connect_timeout=10";
    PGconn *conn = PQconnectdb(info.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        why = std::string("cannot reach the tests' PostgreSQL: ") + PQerrorMessage(conn);
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

} // namespace

bool SPOOLPG(spoolpg &pg, std::string &why)
{
    (void)REGISTERED;
    if (!SERVER.tried) {
        SERVER.tried = true;
        SERVER.up = SERVERUP(SERVER.fail);
    }
    pg = SERVER.pg;
    why = SERVER.fail;
    return SERVER.up;
}

std::string SPOOLPGURL(const std::string &db, bool password, const std::string &query)
{
    std::string login = SERVER.pg.user + (password ? ":" + SERVER.pg.password : "");
    return "postgresql://" + login + "@127.0.0.1:" + std::to_string(SERVER.pg.port) + "/" + db + query;
}

bool SPOOLPGSQL(const std::string &db, const std::string &sql, std::string *value, std::string &why)
{
    PGconn *conn = ADMIN(db, why);
    if (conn == nullptr)
        return false;
    PGresult *r = PQexec(conn, sql.c_str());
    const ExecStatusType s = PQresultStatus(r);
    const bool ok = s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    if (!ok)
        why = sql + ": " + PQresultErrorMessage(r);
    else if (value != nullptr)
        *value = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    PQfinish(conn);
    return ok;
}

bool SPOOLPGSTOP(std::string &why)
{
    return SH(PGCTL("-w -m fast stop >/dev/null"), SERVER.dir + "/log", why);
}

bool SPOOLPGSTART(std::string &why)
{
    return START(why);
}

std::vector<const char *> SPOOLBACKENDS()
{
    return {"sqlite", "postgresql"};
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
    if (strcmp(name, "postgresql") == 0) {
        spoolpg pg;
        if (!SPOOLPG(pg, b.skip))
            return false;
        b.database = "tw" + std::to_string(++SERVER.databases);
        if (!SPOOLPGSQL("postgres", "CREATE DATABASE " + b.database, nullptr, b.skip))
            return false;
        b.url = SPOOLPGURL(b.database);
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
    if (!b.database.empty())
        (void)SPOOLPGSQL("postgres", "DROP DATABASE IF EXISTS " + b.database + " WITH (FORCE)", nullptr, b.skip);
}
