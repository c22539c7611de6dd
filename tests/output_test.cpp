// The end of a program's standard output: a write error is reported with its own reason, or
// with none, never with an errno left over from something else; and a standard output that
// was closed at the start is no success either.
#include "output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(OutputDeathTest, AWriteErrorIsReportedWithItsOwnReasonNeverAStaleOne)
{
    auto run = [] {
        std::freopen("/dev/full", "w", stdout);
        std::printf("lost");
        std::fflush(stdout); // fails, and the stream remembers it
        errno = ENOENT;      // a failure of something else since
        std::exit(finish_output("prog"));
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                "^prog: write error: (No space left on device|some output could not be written)\n$");
}

// Once the streams are guarded, standard output keeps the reason of its first failed write.
TEST(OutputDeathTest, AGuardedOutputKeepsTheReasonOfItsFirstFailedWrite)
{
    auto run = [] {
        guard_standard_streams();
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, 1);
        std::printf("lost");
        std::fflush(stdout);
        errno = ENOENT;
        std::printf("more");
        std::exit(finish_output("prog"));
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(1), "^prog: write error: No space left on device\n$");
}

TEST(OutputDeathTest, OutputThatWentOutEndsWithStatus0AndNoWord)
{
    auto run = [] {
        std::freopen("/dev/null", "w", stdout);
        std::printf("fine\n");
        errno = EIO;
        std::exit(finish_output("prog"));
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0), "^$");
}

TEST(OutputDeathTest, AStandardOutputClosedAtTheStartIsAWriteError)
{
    auto run = [] {
        close(1);
        if (!guard_standard_streams())
            std::exit(3);
        // Descriptor 1 is taken again, by /dev/null: nothing opened now can get it.
        if (dup(0) == 1)
            std::exit(4);
        std::printf("lost\n");
        std::exit(finish_output("prog"));
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(1), "^prog: write error: Bad file descriptor\n$");
}

} // namespace
