// heightmap's erosion held to the properties its definition promises: a shifted, turned or
// mirrored map erodes into the shifted, turned or mirrored result; a flat map stays flat;
// material is moved, never made; any split over threads and any window with its margin give
// the same samples; and one thermal step moves what the definition says, worked out here.
#include "engine_maps.h"
#include "erode.h"
#include "hold.h"
#include "mapdef.h"
#include "progress.h"
#include "rivers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using grid = std::vector<std::uint16_t>;

erode_params steps(int hydraulic, int thermal)
{
    erode_params p = default_erode_params();
    p.Hydraulic = hydraulic;
    p.Thermal = thermal;
    return p;
}

grid eroded(grid g, std::int64_t wid, std::int64_t hgt, const erode_params &p, int threads = 4)
{
    EXPECT_EQ(said(erode_map(g.data(), wid, hgt, &p, threads, nullptr, nullptr)), "");
    return g;
}

// A map whose slopes pass the talus, so that both kinds of step have work to do.
erode_params steep(int hydraulic, int thermal)
{
    erode_params p = steps(hydraulic, thermal);
    p.Relief = 2000.0f;
    return p;
}

TEST(HeightmapErosion, AShiftedMapErodesIntoTheShiftedResult)
{
    const std::int64_t n = 64;
    const grid map = noise_map(n, 5);
    for (const erode_params &p : {steps(20, 0), steep(0, 20), steep(15, 25)}) {
        const grid whole = eroded(map, n, n, p);
        for (const std::int64_t d : {1, 37}) {
            const std::int64_t dy = d, dx = n - 1 - d;
            grid moved(map.size());
            for (std::int64_t y = 0; y < n; ++y)
                for (std::int64_t x = 0; x < n; ++x)
                    moved[static_cast<std::size_t>(((y + dy) % n) * n + (x + dx) % n)] =
                        map[static_cast<std::size_t>(y * n + x)];
            const grid result = eroded(moved, n, n, p);
            int differ = 0;
            for (std::int64_t y = 0; y < n; ++y)
                for (std::int64_t x = 0; x < n; ++x)
                    differ += result[static_cast<std::size_t>(((y + dy) % n) * n + (x + dx) % n)] !=
                              whole[static_cast<std::size_t>(y * n + x)];
            EXPECT_EQ(differ, 0) << p.Hydraulic << " + " << p.Thermal << " steps, shifted by " << dy << ", " << dx;
        }
    }
}

// A map that tiles with a shorter period erodes into the tiling of that tile eroded: a tile of
// 1 or 2 cells a side, whose every neighbour is itself or its twin, erodes as a large map does.
TEST(HeightmapErosion, ATinyMapErodesAsTheLargerMapItTiles)
{
    const grid square = noise_map(64, 9);
    for (const auto &tile : {std::pair<std::int64_t, std::int64_t>{1, 1}, {1, 3}, {2, 2}, {3, 1}, {2, 5}}) {
        const std::int64_t wid = tile.first, hgt = tile.second, times = 4;
        grid small(static_cast<std::size_t>(wid * hgt)), large(static_cast<std::size_t>(wid * hgt * times * times));
        for (std::int64_t i = 0; i < wid * hgt; ++i)
            small[static_cast<std::size_t>(i)] = square[static_cast<std::size_t>(i * 97 % 4096)];
        for (std::int64_t y = 0; y < hgt * times; ++y)
            for (std::int64_t x = 0; x < wid * times; ++x)
                large[static_cast<std::size_t>(y * wid * times + x)] =
                    small[static_cast<std::size_t>((y % hgt) * wid + x % wid)];
        const grid a = eroded(small, wid, hgt, steep(8, 8)), b = eroded(large, wid * times, hgt * times, steep(8, 8));
        for (std::int64_t y = 0; y < hgt * times; ++y)
            for (std::int64_t x = 0; x < wid * times; ++x)
                ASSERT_EQ(b[static_cast<std::size_t>(y * wid * times + x)],
                          a[static_cast<std::size_t>((y % hgt) * wid + x % wid)])
                    << wid << " x " << hgt << " at " << y << ", " << x;
    }
}

TEST(HeightmapErosion, AFlatMapStaysExactlyFlat)
{
    for (const std::uint16_t level : {std::uint16_t{0}, std::uint16_t{30001}, std::uint16_t{65535}}) {
        const grid flat(std::size_t{48} * 40, level);
        EXPECT_EQ(eroded(flat, 48, 40, steep(30, 30)), flat) << level;
    }
}

TEST(HeightmapErosion, NoDirectionIsPreferredByATurnOrAMirror)
{
    // A map that is not square, so that a turn that mixed up the sides would show.
    const std::int64_t wid = 64, hgt = 32;
    const grid square = noise_map(64, 8);
    const grid map(square.begin(), square.begin() + wid * hgt);
    const erode_params p = steep(10, 10);
    const grid result = eroded(map, wid, hgt, p);
    // Cell (y, x) turned a quarter: (x, hgt - 1 - y) of a hgt-wide map; mirrored: (y, wid - 1 - x).
    grid turned(map.size()), mirrored(map.size());
    for (std::int64_t y = 0; y < hgt; ++y)
        for (std::int64_t x = 0; x < wid; ++x) {
            turned[static_cast<std::size_t>(x * hgt + (hgt - 1 - y))] = map[static_cast<std::size_t>(y * wid + x)];
            mirrored[static_cast<std::size_t>(y * wid + (wid - 1 - x))] = map[static_cast<std::size_t>(y * wid + x)];
        }
    const grid t = eroded(turned, hgt, wid, p), m = eroded(mirrored, wid, hgt, p);
    int worst = 0, moved = 0;
    for (std::int64_t y = 0; y < hgt; ++y)
        for (std::int64_t x = 0; x < wid; ++x) {
            const int want = result[static_cast<std::size_t>(y * wid + x)];
            worst = std::max(worst, std::abs(t[static_cast<std::size_t>(x * hgt + (hgt - 1 - y))] - want));
            worst = std::max(worst, std::abs(m[static_cast<std::size_t>(y * wid + (wid - 1 - x))] - want));
            moved += want != map[static_cast<std::size_t>(y * wid + x)];
        }
    EXPECT_LE(worst, 1);
    EXPECT_GT(moved, hgt * wid / 2); // the steps did change the map
}

TEST(HeightmapErosion, MovesMaterialAndMakesNone)
{
    const std::int64_t n = 64;
    for (std::uint64_t seed : {1, 2}) {
        const grid map = noise_map(n, seed);
        for (const erode_params &p : {steps(60, 0), steep(0, 60), steps(40, 40)}) {
            const grid result = eroded(map, n, n, p);
            double before = 0, after = 0, change = 0;
            for (std::size_t i = 0; i < map.size(); ++i) {
                before += map[i];
                after += result[i];
                change += std::abs(result[i] - map[i]);
                ASSERT_GT(result[i], 0); // not clamped: all that was moved is counted
                ASSERT_LT(result[i], 65535);
            }
            const double cells = static_cast<double>(map.size());
            EXPECT_NEAR(after / cells, before / cells, 0.5) << p.Hydraulic << " + " << p.Thermal;
            EXPECT_GT(change / cells, 1.0) << "the steps moved little";
        }
    }
}

TEST(HeightmapErosion, EveryThreadCountGivesTheSameSamples)
{
    const std::int64_t wid = 64, hgt = 61; // rows that no count divides evenly
    const grid square = noise_map(64, 3);
    const grid map(square.begin(), square.begin() + wid * hgt);
    const grid one = eroded(map, wid, hgt, steep(12, 12), 1);
    for (int threads : {2, 3, 7, 16, 100})
        EXPECT_EQ(eroded(map, wid, hgt, steep(12, 12), threads), one) << threads;
}

// One thermal step on a spike of height h (in samples, one a cell width) amid flat ground,
// by the definition: each neighbour at distance L takes the excess e = h - T L, the spike
// gives Slump * max(e) / 2, shared in proportion to e.
TEST(HeightmapErosion, OneThermalStepMovesWhatTheTalusLeavesOver)
{
    const std::int64_t n = 7;
    const double h = 1000.0, slump = 0.25;
    for (const double talus : {0.0, 35.0, 60.0}) {
        grid map(n * n, 0);
        map[3 * n + 3] = static_cast<std::uint16_t>(h);
        erode_params p = steps(0, 1);
        p.Relief = 65535.0f;
        p.Talus = static_cast<float>(talus);
        p.Slump = static_cast<float>(slump);
        const grid result = eroded(map, n, n, p);
        const double t = std::tan(talus * std::acos(-1.0) / 180.0);
        const double orth = h - t, diag = h - t * std::sqrt(2.0);
        const double given = slump * orth / 2, sum = 4 * orth + 4 * diag;
        EXPECT_NEAR(result[3 * n + 3], h - given, 0.5 + 1e-3) << talus;
        for (const std::int64_t at : {2 * n + 3, 4 * n + 3, 3 * n + 2, 3 * n + 4})
            EXPECT_NEAR(result[static_cast<std::size_t>(at)], given * orth / sum, 0.5 + 1e-3) << talus;
        for (const std::int64_t at : {2 * n + 2, 2 * n + 4, 4 * n + 2, 4 * n + 4})
            EXPECT_NEAR(result[static_cast<std::size_t>(at)], given * diag / sum, 0.5 + 1e-3) << talus;
        EXPECT_EQ(result[0], 0);
    }
}

TEST(HeightmapErosion, TheTalusTangentIsTheSameSeriesEverywhere)
{
    for (const double degrees : {0.0, 1.0, 30.0, 35.0, 45.0, 46.0, 60.0, 89.0})
        EXPECT_NEAR(calc_tan_degrees(degrees), std::tan(degrees * std::acos(-1.0) / 180.0),
                    1e-14 * std::tan(degrees * std::acos(-1.0) / 180.0) + 1e-300)
            << degrees;
}

// A held window of an eroded map is the whole map eroded there, wherever it lies: inside,
// across the wrap, or wider than the map once the margin is added.
TEST(HeightmapErosion, AWindowWithItsMarginIsTheWholeErodedMapThere)
{
    const std::int64_t n = 128;
    const map_def def = {n, 4, count_octaves(n, 4), 0.5, 11};
    auto *plan = new map_plan;
    plan_map(&def, 65535, plan);
    const erode_params p = steep(6, 4); // a margin of 20 cells
    const hold_source src = {plan, nullptr, n, n, &p, nullptr, 0};
    held_map whole = {};
    ASSERT_EQ(said(hold_map(&src, 0, n, 0, n, 65535, 4, nullptr, &whole)), "");
    const struct {
        std::int64_t Y0, X0, Rows, Cols;
    } windows[] = {{40, 50, 16, 9}, {120, 100, 20, 40}, {0, 127, 1, 1}, {3, 7, 100, 10}, {5, 0, 30, 128}};
    for (const auto &w : windows) {
        SCOPED_TRACE(testing::Message() << w.Y0 << "," << w.X0 << " " << w.Rows << "x" << w.Cols);
        held_map part = {};
        ASSERT_EQ(said(hold_map(&src, w.Y0, w.Rows, w.X0, w.Cols, 65535, 3, nullptr, &part)), "");
        int differ = 0;
        for (std::int64_t r = 0; r < w.Rows; ++r)
            for (std::int64_t c = 0; c < w.Cols; ++c)
                differ += part.Samples[r * w.Cols + c] != whole.Samples[((w.Y0 + r) % n) * n + (w.X0 + c) % n];
        EXPECT_EQ(differ, 0);
        free_held_map(&part);
    }
    // The same from the map's samples as an image of their own, and at 8 bits: round(v / 257).
    held_map eight = {};
    const hold_source from_image = {nullptr, whole.Samples, n, n, nullptr, nullptr, 0};
    ASSERT_EQ(said(hold_map(&from_image, 100, 40, 90, 50, 255, 2, nullptr, &eight)), "");
    for (std::int64_t r = 0; r < 40; ++r)
        for (std::int64_t c = 0; c < 50; ++c)
            ASSERT_EQ(eight.Samples[r * 50 + c],
                      std::lround(whole.Samples[((100 + r) % n) * n + (90 + c) % n] / 257.0));
    free_held_map(&eight);
    free_held_map(&whole);
    delete plan;
}

// The margin is the model's true reach, not more than it needs: in one step a cell hears of a
// cell two away, through the neighbour between them, which shares what it sheds among its
// lower neighbours. A peak beside a window's first column and a pit beyond it: the pit, at
// the margin's far edge, deepens the peak's largest drop, so that it sheds more, the window's
// share too; a window held with a margin of one cell a step is not the whole map there. (The
// samples show it for one slumping step; a water step moves no sediment in its first step,
// and further steps' effects at the far edge fade below a unit.)
TEST(HeightmapErosion, TheMarginReachesTheCellsOneStepHearsOf)
{
    const std::int64_t n = 32, y = 16, x0 = 20;
    grid map(static_cast<std::size_t>(n * n), 30000);
    map[static_cast<std::size_t>(y * n + x0 - 1)] = 65000; // the peak, beside the window
    map[static_cast<std::size_t>(y * n + x0 - 2)] = 0;     // the pit, two cells from the window
    const erode_params p = steep(0, 1);
    const grid whole = eroded(map, n, n, p);
    const hold_source src = {nullptr, map.data(), n, n, &p, nullptr, 0};
    held_map part = {};
    ASSERT_EQ(said(hold_map(&src, y - 1, 3, x0, 3, 65535, 2, nullptr, &part)), "");
    int differ = 0;
    for (std::int64_t r = 0; r < 3; ++r)
        for (std::int64_t c = 0; c < 3; ++c)
            differ += part.Samples[r * 3 + c] != whole[static_cast<std::size_t>((y - 1 + r) * n + x0 + c)];
    EXPECT_EQ(differ, 0);
    free_held_map(&part);
    // The pit matters to the window's first column: without it, the column gets less.
    grid no_pit = map;
    no_pit[static_cast<std::size_t>(y * n + x0 - 2)] = 30000;
    EXPECT_LT(eroded(no_pit, n, n, p)[static_cast<std::size_t>(y * n + x0)],
              whole[static_cast<std::size_t>(y * n + x0)]);
}

// What a progress callback hears, and where it stops the call.
struct listener {
    std::vector<std::pair<std::int64_t, std::int64_t>> Heard; // done, total
    std::int64_t StopAt = -1;                                 // the step after which to stop
};

bool listen(void *context, std::int64_t done, std::int64_t total)
{
    auto *l = static_cast<listener *>(context);
    l->Heard.emplace_back(done, total);
    return done != l->StopAt;
}

std::vector<std::pair<std::int64_t, std::int64_t>> counted(std::int64_t from, std::int64_t to, std::int64_t total)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> steps;
    for (std::int64_t done = from; done <= to; ++done)
        steps.emplace_back(done, total);
    return steps;
}

// Progress hears of every step, in order and once, on any thread count, and changes nothing;
// told to stop, a call stops after that step, says so, and leaves its samples as they were.
// Through hold_map, the rivers' steps come first and the erosion's follow in the same count.
TEST(HeightmapErosion, ProgressHearsEachStepAndMayStopTheCall)
{
    const std::int64_t n = 32;
    const grid map = noise_map(n, 4);
    const erode_params p = steps(4, 3);
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        listener all;
        const progress_callback hear_all = {listen, &all};
        grid heard = map;
        ASSERT_EQ(said(erode_map(heard.data(), n, n, &p, threads, &hear_all, nullptr)), "");
        EXPECT_EQ(all.Heard, counted(1, 7, 7));
        EXPECT_EQ(heard, eroded(map, n, n, p, threads));

        listener stopping;
        stopping.StopAt = 5;
        const progress_callback stop = {listen, &stopping};
        grid stopped = map;
        EXPECT_EQ(erode_map(stopped.data(), n, n, &p, threads, &stop, nullptr).Fault, map_fault::canceled);
        EXPECT_EQ(stopping.Heard, counted(1, 5, 7));
        EXPECT_EQ(stopped, map);
    }

    river_params r = default_river_params();
    r.Steps = 3;
    grid drained = map;
    listener rivers;
    rivers.StopAt = 2;
    const progress_callback stop_rivers = {listen, &rivers};
    EXPECT_EQ(run_rivers(drained.data(), n, n, &r, 1, &stop_rivers, nullptr).Fault, map_fault::canceled);
    EXPECT_EQ(rivers.Heard, counted(1, 2, 3));
    EXPECT_EQ(drained, map);

    const hold_source src = {nullptr, map.data(), n, n, &p, &r, 0};
    for (const std::int64_t stop_at : {std::int64_t{-1}, std::int64_t{2}, std::int64_t{6}}) {
        SCOPED_TRACE(stop_at);
        listener both;
        both.StopAt = stop_at;
        const progress_callback hear_both = {listen, &both};
        held_map held = {};
        EXPECT_EQ(hold_map(&src, 0, n, 0, n, 65535, 2, &hear_both, &held).Fault,
                  stop_at < 0 ? map_fault::none : map_fault::canceled);
        EXPECT_EQ(both.Heard, counted(1, stop_at < 0 ? 10 : stop_at, 10));
        free_held_map(&held);
    }
}

// Rivers on a coarser grid than the map: the grid is the map's side halved until it fits, as
// long as a layer of the map is whole at it; every window, across the wrap too, is the whole
// map there; and the grid is what drains: the map differs from one drained at full size, and
// from one without rivers, most where the grid's rivers cut.
TEST(HeightmapErosion, RiversOnACoarseGridKeepEveryWindowTheWholeMapsSamples)
{
    const std::int64_t n = 256;
    const map_def def = {n, 4, count_octaves(n, 4), 0.5, 21};
    const auto plan = plan_of(def, 65535);
    const map_def odd = {4032, 63, count_octaves(4032, 63), 0.5, 21}; // at 63 cells, no layer is whole
    const auto odd_plan = plan_of(odd, 65535);
    river_params r = default_river_params();
    r.Steps = 12;
    r.Relief = 400.0f;
    const struct {
        const map_plan *Plan;
        std::int64_t Grid, Side;
    } sides[] = {{plan.get(), 64, 64},
                 {plan.get(), 100, 64},
                 {plan.get(), 0, 256},
                 {plan.get(), 256, 256},
                 {odd_plan.get(), 16, 126}};
    for (const auto &c : sides) {
        const hold_source src = {c.Plan, nullptr, c.Plan->Size, c.Plan->Size, nullptr, &r, c.Grid};
        EXPECT_EQ(find_river_side(&src), c.Side) << c.Grid;
    }
    const grid image = noise_map(n, 21);
    const hold_source from_image = {nullptr, image.data(), n, n, nullptr, &r, 64};
    EXPECT_EQ(find_river_side(&from_image), n);

    const erode_params p = steps(3, 2);
    const hold_source coarse = {plan.get(), nullptr, n, n, &p, &r, 64};
    held_map whole = {};
    ASSERT_EQ(said(hold_map(&coarse, 0, n, 0, n, 65535, 3, nullptr, &whole)), "");
    for (const auto &[y0, x0] : {std::pair<std::int64_t, std::int64_t>{250, 240}, {17, 99}}) {
        held_map part = {};
        ASSERT_EQ(said(hold_map(&coarse, y0, 30, x0, 40, 65535, 2, nullptr, &part)), "");
        int differ = 0;
        for (std::int64_t y = 0; y < 30; ++y)
            for (std::int64_t x = 0; x < 40; ++x)
                differ += part.Samples[y * 40 + x] != whole.Samples[((y0 + y) % n) * n + (x0 + x) % n];
        EXPECT_EQ(differ, 0) << y0 << ", " << x0;
        free_held_map(&part);
    }
    const hold_source full = {plan.get(), nullptr, n, n, &p, &r, 0};
    const hold_source dry = {plan.get(), nullptr, n, n, &p, nullptr, 64};
    held_map drained_full = {}, undrained = {};
    ASSERT_EQ(said(hold_map(&full, 0, n, 0, n, 65535, 3, nullptr, &drained_full)), "");
    ASSERT_EQ(said(hold_map(&dry, 0, n, 0, n, 65535, 3, nullptr, &undrained)), "");
    int from_full = 0, from_dry = 0;
    for (std::int64_t i = 0; i < n * n; ++i) {
        from_full += whole.Samples[i] != drained_full.Samples[i];
        from_dry += whole.Samples[i] != undrained.Samples[i];
    }
    EXPECT_GT(from_full, n * n / 2);
    EXPECT_GT(from_dry, n * n / 2);
    // Without a river step, the enlarged grid under the finer layers is the map itself but for
    // the blend's second pass over the coarse layers: on average within 1 % of its range (a
    // grid left out, or enlarged wrong, is off by a good part of the coarse layers' share).
    river_params none = r;
    none.Steps = 0;
    const hold_source unchanged = {plan.get(), nullptr, n, n, nullptr, &none, 64};
    held_map blended = {};
    ASSERT_EQ(said(hold_map(&unchanged, 0, n, 0, n, 65535, 3, nullptr, &blended)), "");
    const grid map = noise_map(n, 21);
    double off = 0;
    for (std::int64_t i = 0; i < n * n; ++i)
        off += std::abs(static_cast<double>(blended.Samples[i]) - map[static_cast<std::size_t>(i)]);
    EXPECT_LT(off / static_cast<double>(n * n), 0.01 * 65535);
    free_held_map(&blended);
    free_held_map(&whole);
    free_held_map(&drained_full);
    free_held_map(&undrained);
}

TEST(HeightmapErosion, AWindowThatNoMachineHoldsIsRefusedBeforeAnyWork)
{
    const map_def def = {std::int64_t{1} << 30, 4, 8, 0.5, 1};
    auto *plan = new map_plan;
    plan_map(&def, 65535, plan);
    const erode_params p = steps(1000, 0);
    const hold_source src = {plan, nullptr, def.Size, def.Size, &p, nullptr, 0};
    held_map held = {};
    const std::string why = said(hold_map(&src, 0, def.Size, 0, def.Size, 65535, 2, nullptr, &held));
    // In the engine's words, not the command's: which window, and what it would take.
    EXPECT_NE(why.find("1073741824 x 1073741824 cells (the window and its margin) take"), std::string::npos) << why;
    EXPECT_EQ(why.find("--"), std::string::npos) << why;
    EXPECT_EQ(held.Samples, nullptr);
    delete plan;
}

} // namespace

namespace {

// Each rate, limit and step of the hydraulic model acts where its definition says: no erosion
// without an erosion rate, capacity or rain, whatever the deposition rate; a depth limit above
// any water's depth changes nothing, one below it does; and the two rates are not each other.
TEST(HeightmapErosion, EachParameterActsWhereTheDefinitionSays)
{
    const std::int64_t n = 32;
    const grid start = noise_map(n, 9);
    const auto with = [&](auto set) {
        erode_params p = steep(12, 0);
        p.Rain = 0.5f;
        set(p);
        return eroded(start, n, n, p, 2);
    };
    EXPECT_EQ(with([](erode_params &p) {
                  p.Erosion = 0;
                  p.Deposition = 0.5f;
              }),
              start);
    EXPECT_EQ(with([](erode_params &p) { p.Capacity = 0; }), start);
    EXPECT_EQ(with([](erode_params &p) { p.Rain = 0; }), start);
    const grid eroding = with([](erode_params &p) {
        p.Erosion = 0.5f;
        p.Deposition = 0;
    });
    EXPECT_NE(eroding, start);
    EXPECT_NE(with([](erode_params &p) {
                  p.Erosion = 0.5f;
                  p.Deposition = 0.5f;
              }),
              eroding);
    const grid deep = with([](erode_params &p) { p.DepthLimit = 1e6f; });
    EXPECT_EQ(with([](erode_params &p) { p.DepthLimit = 1e5f; }), deep);
    EXPECT_NE(with([](erode_params &p) { p.DepthLimit = 1e-4f; }), deep);
    EXPECT_NE(with([](erode_params &p) { p.TimeStep = 0.02f; }), with([](erode_params &) {}));
    EXPECT_NE(with([](erode_params &p) { p.Capacity = 3; }), with([](erode_params &) {}));
}

} // namespace
