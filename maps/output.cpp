#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool output_was_closed = false;

} // namespace

bool guard_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open gives the lowest free number, which is fd itself: the ones below are open.
        if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            continue;
        if (fd == 1)
            output_was_closed = true;
    }
    return output_was_closed;
}

int finish_output(const char *program)
{
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int reason = output_was_closed ? EBADF : errno;
    if (flushed && !std::ferror(stdout) && !output_was_closed)
        return 0;
    // An earlier failure (a flush before a call into SDL) is remembered by the stream, but
    // its errno may have been overwritten since.
    std::fprintf(stderr, "%s: write error: %s\n", program,
                 reason != 0 ? std::strerror(reason) : "some output could not be written");
    return 1;
}
