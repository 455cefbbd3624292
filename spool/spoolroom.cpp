// spool/spoolroom.cpp - the room a spool file keeps on its disk, so that a disk that fills
// never strands the pages queued: a reserve file beside the spool (PATH-reserve) holds
// RESERVEBYTES, new messages are turned away while the disk has less than STOREFREE beyond
// a whole reserve, and a write for pages already queued (a claim, a verdict, an expiry) that
// finds the disk full gives the reserve up and goes again. The reserve comes back once the
// disk has room for it and for new messages, and only then are new messages taken again.
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "core/text.h"
#include "platform/console.h"
#include "spool/spoolsql.h"

namespace {

// What the writes of pages already queued may need on a full disk: the write-ahead log grows
// to its checkpoint (1000 pages of 4 KiB) and the file by what the log holds for it
constexpr off_t RESERVEBYTES = off_t(8) << 20;
constexpr uint64_t STOREFREE = uint64_t(1) << 20;   // left free beyond the reserve, for stores
std::atomic<bool> GIVEN{false};         // the reserve was given up (by any connection)
std::atomic<bool> UNKEPT{false};        // a reserve could not be made: said once

// FREEBYTES - the bytes the disk of dir has for the gateway; false with why
bool FREEBYTES(const spoolroom &r, uint64_t *free, char (&why)[SPOOLWHYLEN])
{
    struct statvfs vs{};
    if (statvfs(r.dir, &vs) != 0) {
        snprintf(why, sizeof why, "spool %.300s: cannot read its disk's room: %s", r.dir, strerror(errno));
        return false;
    }
    *free = uint64_t(vs.f_bavail) * uint64_t(vs.f_frsize);
    return true;
}

// RESERVED - the bytes the reserve file holds on the disk (not a hole: its blocks)
uint64_t RESERVED(const spoolroom &r)
{
    struct stat st{};
    if (stat(r.reserve, &st) != 0)
        return 0;
    return uint64_t(st.st_blocks) * 512;
}

// RESERVEMAKE - the reserve file whole. Result: 0, or the errno of why not (ENOSPC: the disk
// did not give the room)
int RESERVEMAKE(const spoolroom &r)
{
    mode_t old = umask(077);
    int fd = open(r.reserve, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    umask(old);
    if (fd < 0)
        return errno;
    int err = posix_fallocate(fd, 0, RESERVEBYTES);
    if (err != 0)
        (void)!ftruncate(fd, 0);        // what was taken goes back
    close(fd);
    return err;
}

} // namespace

void ROOMNAME(spoolroom &r, const char *path)
{
    r = spoolroom{};
    snprintf(r.reserve, sizeof r.reserve, "%s-reserve", path);
    COPYTEXT(r.dir, path);
    char *slash = strrchr(r.dir, '/');
    if (slash == nullptr)
        COPYTEXT(r.dir, ".");
    else if (slash == r.dir)
        r.dir[1] = '\0';
    else
        *slash = '\0';
}

bool ROOMFORSTORE(spoolroom &r, char (&why)[SPOOLWHYLEN])
{
    uint64_t free = 0;
    if (!FREEBYTES(r, &free, why))
        return true;                    // not known: the store itself finds out
    const bool whole = RESERVED(r) >= uint64_t(RESERVEBYTES);
    if ((whole || UNKEPT.load()) && free >= STOREFREE)
        return true;
    if (!whole && free >= uint64_t(RESERVEBYTES) + STOREFREE) {
        int err = RESERVEMAKE(r);
        if (err == 0) {
            if (GIVEN.exchange(false))
                JOURNAL("Spool: the disk has room again: %s holds its %" PRId64 " MiB again", r.reserve,
                        int64_t(RESERVEBYTES >> 20));
            return true;
        }
        if (err != ENOSPC && err != EDQUOT) {
            // the folder keeps no reserve (a file system that takes none): the stores go on
            // without one, and the pages queued have no room kept back when the disk fills
            if (!UNKEPT.exchange(true))
                JOURNAL("Spool: no reserve %s for the pages queued: %s", r.reserve, strerror(err));
            return true;
        }
    }
    snprintf(why, sizeof why, "spool: the disk of %.300s is full (%" PRIu64 " KiB free; %" PRId64
             " MiB are kept for the pages queued)", r.dir, free >> 10, int64_t(RESERVEBYTES >> 20));
    return false;
}

bool ROOMGIVE(spoolroom &r)
{
    if (RESERVED(r) == 0)
        return false;
    if (truncate(r.reserve, 0) != 0)
        return false;
    GIVEN.store(true);
    JOURNAL("Spool: the disk is full: the %" PRId64 " MiB of %s go to the pages queued, new pages are refused "
            "until it has room",
            int64_t(RESERVEBYTES >> 20), r.reserve);
    return true;
}
