#include "output.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool output_was_closed = false;
int first_failure = 0; // the errno of the first write to standard output that failed

// Standard output's writes, which keep the reason of the first that fails: by the end of the
// run, errno tells of whatever came after it.
ssize_t write_output(void *, const char *bytes, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(STDOUT_FILENO, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (first_failure == 0)
                first_failure = errno;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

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
    // Buffered as the C library buffers standard output: by lines on a terminal, else in blocks.
    if (FILE *out = fopencookie(nullptr, "w", {nullptr, write_output, nullptr, nullptr})) {
        setvbuf(out, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
        stdout = out;
    }
    return output_was_closed;
}

int finish_output(const char *program)
{
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int reason = output_was_closed ? EBADF : first_failure != 0 ? first_failure : errno;
    if (flushed && !std::ferror(stdout) && !output_was_closed)
        return 0;
    std::fprintf(stderr, "%s: write error: %s\n", program,
                 reason != 0 ? std::strerror(reason) : "some output could not be written");
    return 1;
}
