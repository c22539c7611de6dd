#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int finish_output(const char *program)
{
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int reason = errno;
    if (flushed && !std::ferror(stdout))
        return 0;
    // An earlier failure (a flush before a call into SDL) is remembered by the stream, but
    // its errno may have been overwritten since.
    std::fprintf(stderr, "%s: write error: %s\n", program,
                 reason != 0 ? std::strerror(reason) : "some output could not be written");
    return 1;
}
