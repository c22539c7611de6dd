/*
 * Runs the built curvetab program as a child process through shell command lines and compares its
 * whole output and exit status, first for a normal table, then with its standard output made
 * unwritable.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string run(const std::string &args)
{
    const support::Ended e = support::run(std::string(CURVETAB_PATH) + args + " 2>&1");
    EXPECT_EQ(e.Status, 0);
    return e.Out;
}

TEST(Curvetab, PrintsTheTenStepsWhateverItsArguments)
{
    // The same weights that the calc_cos test expects for scale 10 at height 16.
    const std::string table = "pos 0: Pcos 0\n"
                              "pos 1: Pcos 0\n"
                              "pos 2: Pcos 1\n"
                              "pos 3: Pcos 3\n"
                              "pos 4: Pcos 5\n"
                              "pos 5: Pcos 8\n"
                              "pos 6: Pcos 11\n"
                              "pos 7: Pcos 13\n"
                              "pos 8: Pcos 15\n"
                              "pos 9: Pcos 16\n";
    // Each string brings its own leading space; the last passes one empty argument, unlike the
    // first, which passes none.
    for (const char *args : {"", " 36", " --help -x", " ''"})
        EXPECT_EQ(run(args), table) << "arguments:" << args;
}

// Output that cannot be written is a failure, with its reason on standard error.
TEST(Curvetab, AWriteErrorEndsWithStatus1AndItsReason)
{
    struct Case {
        const char *Redirect, *Reason;
    };
    for (const Case c : {Case{">/dev/full", "No space left on device"}, Case{">&-", "Bad file descriptor"}}) {
        // The order matters: standard error joins the captured output before standard output alone
        // is redirected. Reversed, the reason would follow it into the failing target and be lost.
        const support::Ended e = support::run(std::string(CURVETAB_PATH) + " 2>&1 " + c.Redirect);
        EXPECT_EQ(e.Out, std::string("curvetab: write error: ") + c.Reason + "\n") << c.Redirect;
        EXPECT_EQ(e.Status, 1) << c.Redirect;
    }
}

} // namespace
