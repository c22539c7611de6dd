// heightmap's progress bar: its line, and when it appears: on a terminal for a long run, and
// never on a pipe or with --quiet.
#include "progress_bar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(HeightmapProgress, ALineTellsThePartDoneTheRateAndTheTimeLeftAndFitsTheTerminal)
{
    char line[256];
    // 42 % of 1e9 cells in 2 s: 210 Mcells/s, and 580e6 cells left at that rate take 2.76 s.
    format_progress(line, sizeof line, 80, 420'000'000, 1'000'000'000, "cells", 2.0);
    const std::string text = line;
    EXPECT_NE(text.find(" 42%"), std::string::npos) << text;
    EXPECT_NE(text.find("210 Mcells/s"), std::string::npos) << text;
    EXPECT_NE(text.find("0:03 left"), std::string::npos) << text;
    EXPECT_LT(text.size(), 80u);
    const std::size_t open = text.find('['), close = text.find(']');
    ASSERT_NE(close, std::string::npos);
    const auto full = static_cast<std::size_t>(std::count(text.begin(), text.end(), '#'));
    EXPECT_EQ(full, (close - open - 1) * 42 / 100);
}

// On any width from 10 columns the line stays shorter than the terminal, so that a redraw
// never scrolls: the rate goes first, then the time left, then the bar.
TEST(HeightmapProgress, ANarrowTerminalDropsTheRateThenTheTimeLeftThenTheBar)
{
    const struct {
        int Width;
        bool Bar, Rate, Left;
    } cases[] = {{200, true, true, true},   {80, true, true, true},   {40, true, true, true},
                 {30, true, false, true},   {24, true, false, true},  {16, true, false, false},
                 {12, false, false, false}, {10, false, false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Width);
        char line[256];
        // Half of 2e9 cells in 100 s: 10 Mcells/s, and 100 s left.
        format_progress(line, sizeof line, c.Width, 1'000'000'000, 2'000'000'000, "cells", 100.0);
        const std::string text = line;
        EXPECT_LT(text.size(), static_cast<std::size_t>(c.Width)) << text;
        EXPECT_NE(text.find("50%"), std::string::npos) << text;
        EXPECT_EQ(text.find('[') != std::string::npos, c.Bar) << text;
        EXPECT_EQ(text.find("10 Mcells/s") != std::string::npos, c.Rate) << text;
        EXPECT_EQ(text.find("1:40 left") != std::string::npos, c.Left) << text;
    }
}

// Nothing in the first second, so that a short run prints nothing; then at most ten redraws a
// second, however often the work reports.
TEST(HeightmapProgress, TheBarWaitsASecondAndRedrawsAtMostTenTimesASecond)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const auto drawn = [master] {
        std::string text;
        char buf[4096];
        const int flags = fcntl(master, F_GETFL);
        fcntl(master, F_SETFL, flags | O_NONBLOCK);
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        fcntl(master, F_SETFL, flags);
        return static_cast<int>(std::count(text.begin(), text.end(), '%'));
    };
    progress_bar bar;
    start_progress(&bar, 1000, "steps", slave, false);
    for (int i = 0; i < 100; ++i)
        update_progress(&bar, i);
    EXPECT_EQ(drawn(), 0) << "drawn within the first second";
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (int i = 0; i < 1000; ++i)
        update_progress(&bar, 100 + i / 2);
    EXPECT_EQ(drawn(), 1) << "a thousand reports at once draw once";
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    update_progress(&bar, 700);
    EXPECT_EQ(drawn(), 1) << "a report a tenth of a second later draws again";
    end_progress(&bar);
    close(slave);
    close(master);
}

// Runs heightmap with its standard error on a pseudo-terminal, or on a pipe, and gives what
// reached it. Its standard output goes into a pipe that is drained at about 3 MB a second, so
// that a run of a few MB lasts for seconds in any build, however fast it computes.
std::string errors_of(const char *const *args, bool terminal)
{
    int master = -1, errs[2] = {-1, -1}, outs[2] = {-1, -1};
    if ((!terminal && pipe(errs) != 0) || pipe(outs) != 0)
        return "(no pipe)";
    const pid_t pid = terminal ? forkpty(&master, nullptr, nullptr, nullptr) : fork();
    if (pid == 0) {
        if (!terminal)
            dup2(errs[1], 2);
        dup2(outs[1], 1);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        execv(HEIGHTMAP_PATH, const_cast<char *const *>(args));
        _exit(127);
    }
    close(outs[1]);
    if (!terminal)
        close(errs[1]);
    std::thread drain([from = outs[0]] {
        char buf[32768];
        while (read(from, buf, sizeof buf) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    const int from = terminal ? master : errs[0];
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(from, buf, sizeof buf)) > 0;) // a terminal's master reads EIO at the end
        text.append(buf, static_cast<std::size_t>(n));
    close(from);
    drain.join();
    close(outs[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

TEST(HeightmapProgress, ALongRunShowsTheBarOnATerminalAndClearsIt)
{
    // 8 MB of samples at the drain's pace: more than the second after which the bar appears.
    const char *const args[] = {"heightmap", "-n", "2048", "-o", "-", "--format", "r16", nullptr};
    const std::string shown = errors_of(args, true);
    EXPECT_NE(shown.find("Mcells/s"), std::string::npos) << shown;
    EXPECT_NE(shown.find("left"), std::string::npos) << shown;
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << "the bar is cleared at the end";
    EXPECT_EQ(errors_of(args, false), "") << "nothing on a pipe";
    const char *const quiet[] = {"heightmap", "-q", "-n", "2048", "-o", "-", "--format", "r16", nullptr};
    EXPECT_EQ(errors_of(quiet, true), "") << "nothing with --quiet";
}

} // namespace
