/*
 * Holds gen_randmap to the C library's rand sequence: the values it stores, the text it echoes to
 * stdout and the number of draws it takes. That sequence is one state shared by the whole process,
 * so a test seeds it before the calls it compares, and their order matters. Each map returned is
 * the caller's to free with free_d2byte.
 */
#include "genmap.h"
#include "reference.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using support::rows_of;
using support::stdout_of;

TEST(GenRandmap, TakesTwoDrawsPerCellInRowMajorOrderAndEchoesEach)
{
    // Two calls in a row continue one sequence; a map that seeded the generator would not.
    for (const unsigned seed : {1u, 777u}) {
        SCOPED_TRACE(seed);
        std::srand(seed);
        std::string echo;
        const reference::Rows first = reference::draw_seeds(16, &echo);
        const reference::Rows second = reference::draw_seeds(5, &echo);
        // The draw that follows 2 * (16 * 16 + 5 * 5) = 562 others; the maps made below must leave
        // the generator at this same point.
        const int next = std::rand();

        std::srand(seed);
        d2byte *a = nullptr, *b = nullptr;
        EXPECT_EQ(stdout_of([&] {
                      a = gen_randmap(16);
                      b = gen_randmap(5);
                  }),
                  echo);
        EXPECT_EQ(rows_of(a), first);
        EXPECT_EQ(rows_of(b), second);
        EXPECT_EQ(std::rand(), next) << "more or fewer draws than two per cell";
        free_d2byte(a);
        free_d2byte(b);
    }
}

TEST(GenRandmap, TheDigitsComeInDrawOrder)
{
    // glibc's sequence from seed 1 starts 1804289383, 846930886: units 3 and tens 6.
    std::srand(1);
    d2byte *map = nullptr;
    EXPECT_EQ(stdout_of([&] { map = gen_randmap(1); }), "63 ");
    EXPECT_EQ(get_d2byte(map, 0, 0), 63);
    free_d2byte(map);
}

TEST(GenRandmap, SideZeroDrawsAndPrintsNothing)
{
    // Side zero must leave this first draw of the seed untaken, so it comes up again after the
    // call.
    std::srand(5);
    const int first = std::rand();
    std::srand(5);
    d2byte *map = nullptr;
    EXPECT_EQ(stdout_of([&] { map = gen_randmap(0); }), "");
    EXPECT_EQ(map->Tsize, 0);
    EXPECT_EQ(std::rand(), first);
    free_d2byte(map);
}

TEST(GenRandmap, NoValueExceeds99)
{
    std::srand(3);
    d2byte *map = nullptr;
    // Captured only to keep 16384 echoed values out of the test's own output.
    stdout_of([&] { map = gen_randmap(128); });
    for (const auto &row : rows_of(map))
        for (const int v : row)
            ASSERT_LE(v, 99);
    free_d2byte(map);
}

TEST(GenRandmapDeathTest, AMapThatCannotBeHadEndsTheProcessAfterTheLibrarysLine)
{
    // stdout goes to stderr in the child, where the death test can read it.
    EXPECT_EXIT((dup2(2, 1), gen_randmap(-1)), testing::ExitedWithCode(EXIT_FAILURE), "^Couldn't MALLOC memory.\n$");
}

} // namespace
