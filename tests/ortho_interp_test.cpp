#include "ortho-interp.h"

#include "reference.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using reference::Rows;
using support::map_of;
using support::rows_of;

Rows random_rows(int hgt, int wid, unsigned seed, int top = 255)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> value(0, top);
    Rows rows(hgt, std::vector<int>(wid));
    for (auto &row : rows)
        for (int &v : row)
            v = value(gen);
    return rows;
}

Rows enlarge(const Rows &rows, int scale)
{
    d2byte *orig = map_of(rows);
    d2byte *result = do_ortho_interp(orig, scale);
    free_d2byte(orig);
    Rows out = rows_of(result);
    free_d2byte(result);
    return out;
}

TEST(OrthoInterp, WorkedExamples)
{
    struct Case {
        const char *name;
        Rows src;
        int scale;
        Rows want;
    };
    const Case cases[] = {
        {"factor 1 copies", {{1, 2, 3}, {4, 5, 6}}, 1, {{1, 2, 3}, {4, 5, 6}}},
        {"factor 2 halves toward each neighbour, wrapping",
         {{10, 20}, {30, 41}},
         2,
         {{10, 15, 20, 15}, {20, 25, 30, 25}, {30, 35, 41, 35}, {20, 25, 30, 25}}},
        {"factor 4 on one row", {{0, 100}}, 4, Rows(4, {0, 12, 50, 87, 100, 87, 50, 12})},
        {"one column gives constant rows",
         {{0}, {100}},
         4,
         {{0, 0, 0, 0},
          {12, 12, 12, 12},
          {50, 50, 50, 50},
          {87, 87, 87, 87},
          {100, 100, 100, 100},
          {87, 87, 87, 87},
          {50, 50, 50, 50},
          {12, 12, 12, 12}}},
        {"one cell fills its block", {{77}}, 3, Rows(3, std::vector<int>(3, 77))},
        {"255 everywhere stays 255", Rows(2, {255, 255, 255}), 8, Rows(16, std::vector<int>(24, 255))},
        {"no columns", {{}, {}}, 4, Rows(8)},
        {"no rows", {}, 4, {}},
        {"factor 0", {{1, 2}, {3, 4}}, 0, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(enlarge(c.src, c.scale), c.want) << c.name;
}

TEST(OrthoInterp, MatchesTheBlendAsDefinedForEveryFactor)
{
    // The programs' factors, odd ones, and factors whose blocks are wider than a stored run
    // (256 cells), so that a block's sub-row is stored in pieces.
    for (const int scale : {1, 2, 3, 4, 5, 7, 8, 16, 36, 63, 64, 65, 70, 255, 256, 300}) {
        const Rows src = random_rows(3, 2, static_cast<unsigned>(scale));
        EXPECT_EQ(enlarge(src, scale), reference::enlarge(src, scale)) << "factor " << scale;
    }
    const Rows seeds = random_rows(10, 10, 99, 99);
    EXPECT_EQ(enlarge(seeds, 36), reference::enlarge(seeds, 36)) << "the 10 x 10 seed grid at 36";
    // Sources wider than one run of source cells (64): each later run starts at its own column.
    for (const int scale : {2, 3, 16, 36}) {
        const Rows wide = random_rows(2, 150, 7, 99);
        EXPECT_EQ(enlarge(wide, scale), reference::enlarge(wide, scale)) << "150 columns at " << scale;
    }
}

// Shifting the source by whole cells, with wrap-around, shifts the result by whole blocks:
// the blocks at the last row and column blend into the first ones exactly as interior
// blocks blend into their neighbours, so the result tiles seamlessly.
TEST(OrthoInterp, TheResultTilesSeamlessly)
{
    auto roll = [](const Rows &rows, int dy, int dx) {
        const int h = static_cast<int>(rows.size()), w = static_cast<int>(rows[0].size());
        Rows out(h, std::vector<int>(w));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                out[y][x] = rows[(y + dy) % h][(x + dx) % w];
        return out;
    };
    const Rows src = random_rows(5, 7, 2024, 99);
    for (const int scale : {2, 4, 8, 16, 36}) {
        const Rows whole = enlarge(src, scale);
        for (const auto &[dy, dx] : {std::pair{0, 1}, std::pair{1, 0}, std::pair{4, 6}, std::pair{2, 3}})
            EXPECT_EQ(enlarge(roll(src, dy, dx), scale), roll(whole, scale * dy, scale * dx))
                << "factor " << scale << ", shift " << dy << ", " << dx;
    }
}

TEST(OrthoInterp, LeavesTheSourceAsItWas)
{
    const Rows src = random_rows(4, 4, 5);
    d2byte *orig = map_of(src);
    d2byte *result = do_ortho_interp(orig, 8);
    EXPECT_EQ(rows_of(orig), src);
    EXPECT_EQ(result->Xsize, 32);
    EXPECT_EQ(result->Ysize, 32);
    free_d2byte(result);
    free_d2byte(orig);
}

TEST(OrthoInterpDeathTest, AResultThatCannotBeHadEndsTheProcessAfterTheLibrarysLine)
{
    d2byte *orig = map_of({{1, 2}, {3, 4}});
    // stdout goes to stderr in the child, where the death test can read it.
    EXPECT_EXIT((dup2(2, 1), do_ortho_interp(orig, -1)), testing::ExitedWithCode(EXIT_FAILURE),
                "^Couldn't MALLOC memory.\n$");
    // Sides or cell counts past an int are refused at once, not wrapped around into a small map.
    for (const int scale : {1073741825, 46341, 23171})
        EXPECT_EXIT((dup2(2, 1), do_ortho_interp(orig, scale)), testing::ExitedWithCode(EXIT_FAILURE),
                    "^Couldn't MALLOC memory.\n$")
            << "factor " << scale;
    free_d2byte(orig);
    // A source with rows but no columns has no cells at any factor, but its result's height
    // would not fit an int: refused, not wrapped (3 x 1431655766 wraps to 2 in 32 bits).
    d2byte *no_columns = create_d2byte(3, 0);
    EXPECT_EXIT((dup2(2, 1), do_ortho_interp(no_columns, 1431655766)), testing::ExitedWithCode(EXIT_FAILURE),
                "^Couldn't MALLOC memory.\n$");
    free_d2byte(no_columns);
}

// An empty result is returned as it is, whatever the factor: no weight is worked out for it,
// not even past the largest factor whose result could have cells (46340).
TEST(OrthoInterp, AnEmptySourceGivesAnEmptyResultAtAnyFactor)
{
    d2byte *empty = create_d2byte(0, 0);
    for (const int scale : {0, 1, 46341, 1000000}) {
        d2byte *result = do_ortho_interp(empty, scale);
        ASSERT_NE(result, nullptr) << "factor " << scale;
        EXPECT_EQ(result->Tsize, 0) << "factor " << scale;
        EXPECT_EQ(result->Xsize, 0);
        EXPECT_EQ(result->Ysize, 0);
        free_d2byte(result);
    }
    free_d2byte(empty);
}

} // namespace
