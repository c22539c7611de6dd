#include "genmap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

struct Expected {
    std::vector<int> Cells;
    std::string Echo;
};

// The cells the definition gives for the next dims x dims pairs of draws of rand.
Expected draw(int dims)
{
    Expected e;
    for (int i = 0; i < dims * dims; ++i) {
        const int units = std::rand() % 10;
        const int tens = std::rand() % 10;
        e.Cells.push_back(units + 10 * tens);
        e.Echo += std::to_string(units + 10 * tens) + " ";
    }
    return e;
}

std::vector<int> cells(const d2byte *map)
{
    std::vector<int> out;
    for (int y = 0; y < map->Ysize; ++y)
        for (int x = 0; x < map->Xsize; ++x)
            out.push_back(get_d2byte(map, y, x));
    return out;
}

TEST(GenRandmap, TakesTwoDrawsPerCellInRowMajorOrderAndEchoesEach)
{
    // Two calls in a row continue one sequence; a map that seeded the generator would not.
    for (const unsigned seed : {1u, 777u}) {
        SCOPED_TRACE(seed);
        std::srand(seed);
        const Expected first = draw(16);
        const Expected second = draw(5);
        const int next = std::rand();

        std::srand(seed);
        CaptureStdout();
        d2byte *a = gen_randmap(16);
        d2byte *b = gen_randmap(5);
        EXPECT_EQ(GetCapturedStdout(), first.Echo + second.Echo);
        ASSERT_EQ(a->Xsize, 16);
        ASSERT_EQ(a->Ysize, 16);
        EXPECT_EQ(cells(a), first.Cells);
        ASSERT_EQ(b->Xsize, 5);
        ASSERT_EQ(b->Ysize, 5);
        EXPECT_EQ(cells(b), second.Cells);
        EXPECT_EQ(std::rand(), next) << "more or fewer draws than two per cell";
        free_d2byte(a);
        free_d2byte(b);
    }
}

TEST(GenRandmap, TheDigitsComeInDrawOrder)
{
    // glibc's sequence from seed 1 starts 1804289383, 846930886: units 3 and tens 6.
    std::srand(1);
    CaptureStdout();
    d2byte *map = gen_randmap(1);
    EXPECT_EQ(GetCapturedStdout(), "63 ");
    EXPECT_EQ(get_d2byte(map, 0, 0), 63);
    free_d2byte(map);
}

TEST(GenRandmap, SideZeroDrawsAndPrintsNothing)
{
    std::srand(5);
    const int first = std::rand();
    std::srand(5);
    CaptureStdout();
    d2byte *map = gen_randmap(0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(map->Tsize, 0);
    EXPECT_EQ(std::rand(), first);
    free_d2byte(map);
}

TEST(GenRandmap, NoValueExceeds99)
{
    std::srand(3);
    CaptureStdout();
    d2byte *map = gen_randmap(128);
    GetCapturedStdout();
    for (const int v : cells(map))
        ASSERT_LE(v, 99);
    free_d2byte(map);
}

TEST(GenRandmapDeathTest, AMapThatCannotBeHadEndsTheProcessAfterTheLibrarysLine)
{
    // stdout goes to stderr in the child, where the death test can read it.
    EXPECT_EXIT((dup2(2, 1), gen_randmap(-1)), testing::ExitedWithCode(EXIT_FAILURE), "^Couldn't MALLOC memory.\n$");
}

} // namespace
