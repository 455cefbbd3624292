// platform/outfile.cpp - whole-file replacement by a temporary file and rename(2)
#include "platform/outfile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int TMPPATH = 4096 + 8;        // a path and ".tmp"
constexpr mode_t READABLE = 0644;        // the collector runs as a user of its own

// OUTWRITE - all n bytes of text to fd; 0 or errno
int OUTWRITE(int fd, const char *text, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, text, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return errno;
        if (w == 0)
            return EIO;
        text += w;
        n -= size_t(w);
    }
    return 0;
}

} // namespace

int FILE_REPLACE(const char *path, const char *text, size_t n)
{
    char tmp[TMPPATH];
    if (snprintf(tmp, sizeof tmp, "%s.tmp", path) >= int(sizeof tmp))
        return ENAMETOOLONG;
    // O_NOFOLLOW: a link planted under the temporary name is not written through
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, READABLE);
    if (fd < 0)
        return errno;
    int err = fchmod(fd, READABLE) == 0 ? 0 : errno;   // the service's umask is 077
    if (err == 0)
        err = OUTWRITE(fd, text, n);
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp, path) != 0)
        err = errno;
    if (err != 0)
        unlink(tmp);
    return err;
}
