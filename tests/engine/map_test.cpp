// heightmap's seeds, weights and engine held to the map's definition, computed independently
// in double precision (map_reference.h), and to the promise that any part of the map, made by
// itself, has the same samples.
#include "engine_maps.h"
#include "map_reference.h"
#include "mapdef.h"
#include "picture.h"
#include "seeds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

TEST(HeightmapSeeds, AreWordsOfPhiloxAtTheCountersTheDefinitionNames)
{
    // Random123's published known answer for Philox4x32-10 at the zero counter and key:
    // seed 0, layer 0, row 0, columns 0..3.
    const std::uint32_t known[4] = {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8};
    float u[4];
    fill_seed_row(0, 0, 0, 0, 4, 4, u);
    for (int col = 0; col < 4; ++col)
        EXPECT_EQ(u[col], static_cast<float>(known[col] >> 8) / 16777216.0f) << col;
    // Elsewhere, against the reference's own reading of the definition.
    for (std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{0x123456789abcdefULL}, ~std::uint64_t{0}})
        for (int layer : {0, 5, 30})
            for (std::int64_t cell : {std::int64_t{0}, std::int64_t{7}, std::int64_t{1} << 29}) {
                fill_seed_row(seed, layer, cell, cell + 3, 1, std::int64_t{1} << 30, u);
                EXPECT_EQ(u[0], reference::seed_cell(seed, layer, cell, cell + 3));
            }
}

// Rows of any length from any column, in runs of whole groups of four and in parts of one
// (eight groups at a time are made together where the processor can), wrapping at the side;
// also at the largest seed, layer and a row past 2^29, where every word of the counter and key
// is in use.
TEST(HeightmapSeeds, ARowFromAnyColumnWrapsAtItsSideAndMatchesCellByCell)
{
    const struct {
        std::uint64_t Seed;
        int Layer;
        std::int64_t Row;
    } where[] = {{42, 3, 9}, {~std::uint64_t{0}, 30, (std::int64_t{1} << 29) + 7}};
    for (const auto &w : where) {
        for (std::int64_t side : {1, 2, 5, 63, 64, 1000}) {
            for (std::int64_t col0 : {std::int64_t{0}, std::int64_t{3}, std::int64_t{4}, side - 1, 3 * side - 33}) {
                if (col0 < 0)
                    continue;
                const int n = static_cast<int>(2 * side + 3);
                std::vector<float> row(static_cast<std::size_t>(n));
                fill_seed_row(w.Seed, w.Layer, w.Row, col0, n, side, row.data());
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ(row[i], reference::seed_cell(w.Seed, w.Layer, w.Row, (col0 + i) % side))
                        << side << " " << col0 << " " << i;
            }
        }
    }
}

// A few columns of several rows at once (drawn together where the processor can), the rows
// wrapping at the side as the columns do.
TEST(HeightmapSeeds, AFewColumnsOfSeveralRowsWrapBothWaysAndMatchCellByCell)
{
    const int rows = seed_rows_at_once;
    for (const std::int64_t side :
         {std::int64_t{1}, std::int64_t{2}, std::int64_t{5}, std::int64_t{64}, std::int64_t{1} << 30})
        for (const int n : {1, 3})
            for (std::int64_t row0 : {std::int64_t{0}, side - 1, side - 6}) {
                if (row0 < 0)
                    continue;
                const std::int64_t col0 = side > 3 ? side - 2 : 0;
                std::vector<float> u(static_cast<std::size_t>(rows * n));
                fill_seed_rows(77, 4, row0, col0, n, side, u.data());
                for (int r = 0; r < rows; ++r)
                    for (int i = 0; i < n; ++i)
                        ASSERT_EQ(u[static_cast<std::size_t>(r * n + i)],
                                  reference::seed_cell(77, 4, (row0 + r) % side, (col0 + i) % side))
                            << side << " " << n << " " << row0 << " " << r << " " << i;
            }
}

TEST(HeightmapDefinition, DefaultOctavesKeepEveryFactorWholeAndAtLeast2)
{
    const struct {
        std::int64_t Size, Cells;
        int Octaves;
    } cases[] = {
        {1024, 4, 8},                  // seed sides 4 .. 512
        {16384, 4, 12}, {4032, 63, 6}, // 63 .. 2016, factors 64 .. 2
        {1000, 4, 2},                  // 1000 / 16 is not whole
        {8, 4, 1},      {8, 8, 0},     // a factor of 1 does not count
        {6, 4, 0},      {std::int64_t{1} << 30, 1, 30},
    };
    for (const auto &c : cases)
        EXPECT_EQ(count_octaves(c.Size, c.Cells), c.Octaves) << c.Size << " " << c.Cells;
}

TEST(HeightmapDefinition, BlendWeightIsTheHalfCosineOnEveryStep)
{
    for (std::int64_t f : {1, 2, 3, 7, 16, 4096, 1 << 20})
        for (std::int64_t t = 0; t < f; t += f / 64 + 1)
            ASSERT_NEAR(calc_blend_weight(t, f),
                        (1 - std::cos(M_PI * static_cast<double>(t) / static_cast<double>(f))) / 2, 1e-15)
                << t << "/" << f;
    EXPECT_EQ(calc_blend_weight(0, 9), 0.0);
    EXPECT_EQ(calc_blend_weight(1, 2), 0.5);
}

// The fast weights are the series' own floats: from a block's first steps (the tiniest
// weights), through its middle, and across its end, where they wrap.
TEST(HeightmapDefinition, BatchedWeightsAreTheSeriesRoundedToFloat)
{
    std::vector<float> got(blend_weight_batch);
    auto turns = std::make_unique<blend_turns>();
    int differ = 0, batches = 0;
    for (std::int64_t f : {std::int64_t{3}, std::int64_t{4097}, std::int64_t{1} << 18, std::int64_t{3} << 20,
                           std::int64_t{1} << 29, std::int64_t{999999937}}) {
        const int n = static_cast<int>(std::min<std::int64_t>(f, blend_weight_batch));
        make_blend_turns(f, turns.get());
        for (std::int64_t t0 : {std::int64_t{0}, f / 2 - std::min<std::int64_t>(f / 2, 100), f - n / 2, f / 7})
            for (std::int64_t t = t0; t < t0 + std::int64_t{20} * n; t += n, ++batches) {
                fill_blend_weights(t % f, turns.get(), n, got.data());
                for (int c = 0; c < n; ++c)
                    differ += got[static_cast<std::size_t>(c)] != static_cast<float>(calc_blend_weight((t + c) % f, f));
            }
    }
    EXPECT_EQ(differ, 0) << "in " << batches << " batches";
}

// A whole block's weights, its second half from the first half's series: even and odd blocks
// (whose middle step is or is not its own mirror), powers of two and not.
TEST(HeightmapDefinition, AWholeCurveIsTheSeriesRoundedToFloatAtEveryStep)
{
    auto turns = std::make_unique<blend_turns>();
    for (std::int64_t f : {1, 2, 3, 4, 4097, 3 << 16, (1 << 18) + 1}) {
        std::vector<float> got(static_cast<std::size_t>(f));
        make_blend_turns(f, turns.get());
        fill_blend_curve(turns.get(), got.data());
        int differ = 0;
        for (std::int64_t t = 0; t < f; ++t)
            differ += got[static_cast<std::size_t>(t)] != static_cast<float>(calc_blend_weight(t, f));
        EXPECT_EQ(differ, 0) << "of " << f;
    }
}

// Samples within one unit of round(top * H) as the reference computes H, and the largest
// distance from top * H seen, which the note reports.
TEST(HeightmapEngine, SamplesLieWithinOneUnitOfTheDefinition)
{
    const std::int64_t huge = std::int64_t{1} << 20;
    const struct {
        map_def Def;
        std::int64_t Y0, X0, Rows, Cols;
    } cases[] = {
        {{64, 4, 4, 0.5, 1}, 0, 0, 65, 65},                    // the whole map and its repeated edge
        {{60, 3, 2, 2.0, 12345}, 50, 40, 30, 30},              // a persistence above 1, wrapping both ways
        {{8, 8, 1, 0.5, 7}, 0, 0, 8, 8},                       // a factor of 1: the seeds themselves
        {{4032, 63, 6, 0.5, 99}, 3990, 4000, 60, 60},          // no power of two, across the seam
        {{128, 1, 7, 0.7, ~std::uint64_t{0}}, 0, 0, 128, 128}, // the largest seed
        {{1024, 4, 3, 1e6, 3}, 500, 500, 40, 40},              // layers that weigh next to nothing
        {{1024, 4, 8, 1e-3, 3}, 0, 1000, 40, 40},
        {{huge, 4, count_octaves(huge, 4), 0.5, 5}, huge - 20, huge - 30, 40, 50}, // a part of a huge map
    };
    double largest = 0;
    for (const auto &c : cases) {
        const reference::map_params m = {c.Def.Size, c.Def.Cells, c.Def.Octaves, c.Def.Persistence, c.Def.Seed};
        for (int top : {255, 65535}) {
            SCOPED_TRACE(testing::Message() << "N " << c.Def.Size << " top " << top);
            const auto plan = plan_of(c.Def, top);
            const std::vector<std::uint16_t> got = window(plan.get(), c.Y0, c.Rows, c.X0, c.Cols);
            for (std::int64_t r = 0; r < c.Rows; ++r) {
                for (std::int64_t k = 0; k < c.Cols; ++k) {
                    const double exact = top * reference::height(m, c.Y0 + r, c.X0 + k);
                    const double off = std::fabs(got[static_cast<std::size_t>(r * c.Cols + k)] - exact);
                    largest = std::max(largest, off);
                    ASSERT_LE(off, 1.0) << "cell " << c.Y0 + r << ", " << c.X0 + k;
                }
            }
        }
    }
    RecordProperty("largest_distance", std::to_string(largest));
    std::printf("largest distance from the definition: %.4f of a unit\n", largest);
}

TEST(HeightmapEngine, AnySplitOfTheWorkGivesTheSameSamples)
{
    const map_def def = {512, 4, 7, 0.5, 77};
    const auto plan = plan_of(def, 65535);
    const std::int64_t y0 = 450, x0 = 300, rows = 100, cols = 700; // wraps in both directions
    const std::vector<std::uint16_t> whole = window(plan.get(), y0, rows, x0, cols);

    // Bands of 7 rows and pieces of 129 columns, the rows written bottom up.
    std::vector<std::uint16_t> pieces(whole.size());
    map_scratch *s = create_map_scratch();
    for (std::int64_t r = 0; r < rows; r += 7) {
        const std::int64_t n = std::min<std::int64_t>(7, rows - r);
        for (std::int64_t c = 0; c < cols; c += 129) {
            const std::int64_t m = std::min<std::int64_t>(129, cols - c);
            std::vector<std::uint16_t> part(static_cast<std::size_t>(n * m));
            fill_map_rows(plan.get(), y0 + r, n, x0 + c, m, part.data() + (n - 1) * m, -m, s);
            for (std::int64_t i = 0; i < n; ++i)
                for (std::int64_t j = 0; j < m; ++j)
                    pieces[static_cast<std::size_t>((r + i) * cols + c + j)] =
                        part[static_cast<std::size_t>((n - 1 - i) * m + j)];
        }
    }
    free_map_scratch(s);
    EXPECT_EQ(pieces, whole);
    // The same cells, named by their coordinates one period on.
    EXPECT_EQ(window(plan.get(), y0 + def.Size, rows, x0 + 2 * def.Size, cols), whole);
}

// The engine's float operations written out cell by cell, with the weights taken from
// calc_blend_weight one at a time: the engine tables some weights, keeps others for a thin
// window, and works the widest out several at once, and must give these very bits.
float plain_value(const map_plan &plan, std::int64_t y, std::int64_t x)
{
    float acc = 0;
    for (int i = 0; i < plan.Layers; ++i) {
        const map_layer &l = plan.Layer[i];
        const std::int64_t f = l.Factor, yy = y % plan.Size, xx = x % plan.Size;
        const float wx = static_cast<float>(calc_blend_weight(xx % f, f));
        const float wy = static_cast<float>(calc_blend_weight(yy % f, f));
        float up[2], down[2];
        fill_seed_row(plan.Seed, l.Index, yy / f, xx / f, 2, l.Side, up);
        fill_seed_row(plan.Seed, l.Index, (yy / f + 1) % l.Side, xx / f, 2, l.Side, down);
        const float u = up[0] + wx * (up[1] - up[0]), d = down[0] + wx * (down[1] - down[0]);
        const float upper = l.Weight * (1.0f - wy), lower = l.Weight * wy;
        acc = i == 0 ? upper * u + lower * d : acc + upper * u + lower * d;
    }
    return acc;
}

std::uint16_t plain_sample(const map_plan &plan, std::int64_t y, std::int64_t x)
{
    const float v = plain_value(plan, y, x) + 0.5f;
    return static_cast<std::uint16_t>(static_cast<int>(v < plan.Top ? v : plan.Top));
}

TEST(HeightmapEngine, ThinWindowsAreTheMapsOwnBitsCellByCell)
{
    // Blocks of up to 2^18 cells, beyond the plan's tables: thin windows along and across
    // them, some from a block's first cell (its tiniest weights), some across the wrap, and a
    // square one. A map of one layer of blocks 8 cells high, and one whose finest blocks are
    // one cell, take the narrow windows' other paths.
    const struct {
        map_def Def;
        std::int64_t Y0, X0, Rows, Cols;
    } cases[] = {
        {{std::int64_t{1} << 20, 4, 18, 0.7, 2024}, 0, 0, 1, 40000},
        {{std::int64_t{1} << 20, 4, 18, 0.7, 2024}, 262143, 3, 2, 9000},
        {{std::int64_t{1} << 20, 4, 18, 0.7, 2024}, 0, 0, 40000, 1},
        {{std::int64_t{1} << 20, 4, 18, 0.7, 2024}, 5, 524287, 9000, 2},
        {{std::int64_t{1} << 20, 4, 18, 0.7, 2024}, 1048570, 9, 30, 700},
        {{std::int64_t{1} << 20, 4, 18, 0.7, 2024}, 100, 1048000, 600, 3},
        {{std::int64_t{1} << 20, 4, 18, 0.7, 2024}, 1040001, 1048573, 9000, 4},
        {{std::int64_t{1} << 20, 4, 18, 0.7, 2024}, 777, 262000, 60, 60},
        {{64, 8, 1, 0.5, 9}, 3, 61, 5000, 4},
        {{256, 4, 7, 0.5, 31}, 250, 7, 300, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.Rows << " x " << c.Cols << " from " << c.Y0 << ", " << c.X0 << " of "
                                        << c.Def.Size);
        const auto plan = plan_of(c.Def, 65535);
        const std::vector<std::uint16_t> got = window(plan.get(), c.Y0, c.Rows, c.X0, c.Cols);
        int differ = 0;
        for (std::int64_t r = 0; r < c.Rows; ++r)
            for (std::int64_t k = 0; k < c.Cols; ++k)
                differ += got[static_cast<std::size_t>(r * c.Cols + k)] != plain_sample(*plan, c.Y0 + r, c.X0 + k);
        EXPECT_EQ(differ, 0);
    }
}

// The values before the rounding are the definition's sums bit for bit, in a picture's windows
// as in its samples' (flipped, with the repeated edge, wide, narrow and thin, on 1 and 3
// threads), within 2^-20 of the full range of the height computed in double precision; and the
// samples are their rounding.
TEST(HeightmapEngine, ValuesAreTheSumsTheSamplesAreRoundedFrom)
{
    const struct {
        map_def Def;
        picture_window Window;
    } cases[] = {
        {{256, 4, 6, 0.5, 9}, {257, 257, true, 200, 3, 57, 254}},
        {{std::int64_t{1} << 20, 4, 18, 0.7, 2024},
         {std::int64_t{1} << 20, std::int64_t{1} << 20, false, 5, 524287, 3000, 2}},
        {{std::int64_t{1} << 20, 4, 18, 0.7, 2024},
         {std::int64_t{1} << 20, std::int64_t{1} << 20, false, 262143, 3, 1, 9000}},
        {{64, 8, 1, 0.5, 9}, {64, 64, false, 3, 61, 70, 4}},
    };
    for (const auto &c : cases) {
        const picture_window &w = c.Window;
        SCOPED_TRACE(testing::Message() << w.Rows << " x " << w.Cols << " of " << c.Def.Size);
        const auto plan = plan_of(c.Def, 65535);
        const reference::map_params m = {c.Def.Size, c.Def.Cells, c.Def.Octaves, c.Def.Persistence, c.Def.Seed};
        const std::size_t cells = static_cast<std::size_t>(w.Rows * w.Cols);
        std::vector<std::uint16_t> samples(cells);
        ASSERT_EQ(said(make_picture(plan.get(), &w, 2, samples.data())), "");
        for (int threads : {1, 3}) {
            std::vector<float> values(cells);
            ASSERT_EQ(said(make_picture_values(plan.get(), &w, threads, values.data())), "");
            int differ = 0, unrounded = 0;
            double farthest = 0;
            for (std::int64_t r = 0; r < w.Rows; ++r)
                for (std::int64_t k = 0; k < w.Cols; ++k) {
                    const std::int64_t row = w.Flip ? w.ExtentY - 1 - (w.Row0 + r) : w.Row0 + r;
                    const float v = values[static_cast<std::size_t>(r * w.Cols + k)];
                    const std::int64_t y = row % c.Def.Size, x = (w.Col0 + k) % c.Def.Size;
                    differ += v != plain_value(*plan, y, x);
                    farthest = std::max(farthest, std::fabs(v - 65535.0 * reference::height(m, y, x)));
                    const float up = v + 0.5f;
                    unrounded += samples[static_cast<std::size_t>(r * w.Cols + k)] !=
                                 static_cast<std::uint16_t>(static_cast<int>(up < 65535.0f ? up : 65535.0f));
                }
            EXPECT_EQ(differ, 0) << threads << " threads";
            EXPECT_EQ(unrounded, 0) << threads << " threads";
            EXPECT_LE(farthest, 65535.0 / (1 << 20)) << threads << " threads";
        }
    }
}

} // namespace

// A picture made into memory is the map's rows in the window's order, for any thread count: a
// flipped window with the repeated edge, crossing bands (64 rows) and the 8-bit narrowing's
// tiles (512 columns), taken once row by row from the map itself.
TEST(HeightmapPicture, MadeInMemoryIsTheWindowOfTheMapRowByRow)
{
    const map_def def = {1024, 4, 7, 0.55, 12};
    const std::int64_t extent = def.Size + 1, row0 = 900, col0 = 300, rows = 125, cols = 725;
    for (int top : {65535, 255}) {
        const auto plan = plan_of(def, top);
        std::vector<std::uint16_t> want;
        for (std::int64_t r = row0; r < row0 + rows; ++r) {
            const std::vector<std::uint16_t> row = window(plan.get(), extent - 1 - r, 1, col0, cols);
            want.insert(want.end(), row.begin(), row.end());
        }
        const picture_window w = {extent, extent, true, row0, col0, rows, cols};
        for (int threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << "top " << top << ", threads " << threads);
            std::vector<std::uint16_t> wide(want.size());
            std::vector<std::uint8_t> narrow(want.size());
            ASSERT_EQ(said(make_picture(plan.get(), &w, threads,
                                        top == 255 ? static_cast<void *>(narrow.data()) : wide.data())),
                      "");
            if (top == 255)
                wide.assign(narrow.begin(), narrow.end());
            EXPECT_EQ(wide, want);
        }
    }
}
