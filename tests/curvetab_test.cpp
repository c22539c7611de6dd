#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string run(const std::string &args)
{
    const std::string command = std::string(CURVETAB_PATH) + args + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "popen failed";
    std::string out;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
        out.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0);
    return out;
}

TEST(Curvetab, PrintsTheTenStepsWhateverItsArguments)
{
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
    for (const char *args : {"", " 36", " --help -x", " ''"})
        EXPECT_EQ(run(args), table) << "arguments:" << args;
}

} // namespace
