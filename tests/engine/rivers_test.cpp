// The river stage held to what its definition promises: a flat map stays flat, a shifted map
// gives the shifted result, any thread count the same samples, heights stay within the map's
// range and its uplift, closed depressions drain, and A^m is the power it stands for.
#include "engine_maps.h"
#include "mapdef.h"
#include "rivers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <queue>
#include <string>
#include <utility>
#include <vector>

namespace {

using grid = std::vector<std::uint16_t>;

river_params steps(int count)
{
    river_params p = default_river_params();
    p.Steps = count;
    return p;
}

grid drained(grid g, std::int64_t wid, std::int64_t hgt, const river_params &p, int threads = 1)
{
    EXPECT_EQ(said(run_rivers(g.data(), wid, hgt, &p, threads, nullptr, nullptr)), "");
    return g;
}

// The share of the cells that lie in closed depressions of the map taken as tiling, by a
// priority flood of its own from the lowest cell.
double depression_share(const grid &g, std::int64_t n)
{
    const auto lowest = std::min_element(g.begin(), g.end()) - g.begin();
    std::vector<int> filled(g.begin(), g.end());
    std::vector<bool> seen(g.size());
    std::priority_queue<std::pair<int, std::int64_t>, std::vector<std::pair<int, std::int64_t>>, std::greater<>> q;
    q.push({g[static_cast<std::size_t>(lowest)], lowest});
    seen[static_cast<std::size_t>(lowest)] = true;
    std::int64_t raised = 0;
    while (!q.empty()) {
        const auto [h, i] = q.top();
        q.pop();
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const std::int64_t m = (i / n + dy + n) % n * n + (i % n + dx + n) % n;
                if (seen[static_cast<std::size_t>(m)])
                    continue;
                seen[static_cast<std::size_t>(m)] = true;
                auto &f = filled[static_cast<std::size_t>(m)];
                raised += f < h ? 1 : 0;
                f = std::max(f, h);
                q.push({f, m});
            }
    }
    return static_cast<double>(raised) / static_cast<double>(g.size());
}

TEST(HeightmapRivers, AFlatMapStaysExactlyFlat)
{
    const grid flat(std::size_t{48} * 40, 30000);
    EXPECT_EQ(drained(flat, 48, 40, steps(20)), flat);
}

TEST(HeightmapRivers, AShiftedMapGivesTheShiftedResult)
{
    const std::int64_t n = 64, sy = 7, sx = 13;
    const grid start = noise_map(n, 5);
    grid shifted(start.size());
    for (std::int64_t y = 0; y < n; ++y)
        for (std::int64_t x = 0; x < n; ++x)
            shifted[static_cast<std::size_t>((y + sy) % n * n + (x + sx) % n)] =
                start[static_cast<std::size_t>(y * n + x)];
    const river_params p = steps(30);
    const grid a = drained(start, n, n, p), b = drained(shifted, n, n, p);
    ASSERT_NE(a, start);
    for (std::int64_t y = 0; y < n; ++y)
        for (std::int64_t x = 0; x < n; ++x)
            ASSERT_EQ(b[static_cast<std::size_t>((y + sy) % n * n + (x + sx) % n)],
                      a[static_cast<std::size_t>(y * n + x)])
                << y << "," << x;
}

// The threads share the passes in the flood's order, each waiting for the cells of the others'
// tiles that it reads: any count, down to tiles of a few cells (each with others' on every
// side), gives the one thread's samples, on a map whose lakes make long chains of cells that
// wait for each other across the tiles.
TEST(HeightmapRivers, AnyThreadCountGivesTheSameSamples)
{
    const std::int64_t n = 64;
    const grid start = noise_map(n, 2);
    ASSERT_GT(depression_share(start, n), 0.05);
    const river_params p = steps(12);
    const grid alone = drained(start, n, n, p);
    ASSERT_NE(alone, start);
    for (const int threads : {2, 3, 7, 64, 200})
        EXPECT_EQ(drained(start, n, n, p, threads), alone) << threads << " threads";
    // On a map one or two cells wide, a cell's neighbours repeat, and it is its own.
    for (const std::int64_t wid : {1, 2}) {
        const grid thin(start.begin(), start.begin() + wid * n);
        EXPECT_EQ(drained(thin, wid, n, p, 5), drained(thin, wid, n, p)) << wid << " wide";
    }
}

// Incision and creep take each height towards its neighbours', so nothing leaves the range the
// map had, but for what the uplift adds; and the water's way out is cut through every rim.
TEST(HeightmapRivers, HeightsStayInRangeAndDepressionsDrain)
{
    const std::int64_t n = 64;
    const grid start = noise_map(n, 2);
    river_params p = steps(100);
    p.Incision = 0.05f;
    const grid end = drained(start, n, n, p);
    const auto [lo, hi] = std::minmax_element(start.begin(), start.end());
    const double rise = static_cast<double>(p.Uplift) * p.TimeStep * p.Steps * 65535.0 / p.Relief;
    for (const std::uint16_t v : end) {
        ASSERT_GE(v, *lo);
        ASSERT_LE(v, *hi + std::ceil(rise));
    }
    EXPECT_GT(depression_share(start, n), 0.05);
    EXPECT_LT(depression_share(end, n), depression_share(start, n) / 5);
    // No neighbours stand further apart than the talus allows, but for a sample's rounding.
    const double tangent = std::tan(p.Talus * 3.141592653589793 / 180), sample = p.Relief / 65535.0;
    int steep = 0;
    for (std::int64_t y = 0; y < n; ++y)
        for (std::int64_t x = 0; x < n; ++x)
            for (const auto &[dy, dx] : {std::pair{0, 1}, std::pair{1, 0}, std::pair{1, 1}, std::pair{1, -1}}) {
                const double drop = std::abs(end[static_cast<std::size_t>(y * n + x)] -
                                             end[static_cast<std::size_t>((y + dy) % n * n + (x + dx + n) % n)]) *
                                    sample;
                steep += drop > tangent * std::hypot(dy, dx) + sample ? 1 : 0;
            }
    EXPECT_EQ(steep, 0);
}

// A cell's index takes 32 bits: a grid of 2^31 cells is refused before a sample is read or any
// room taken.
TEST(HeightmapRivers, AGridOfMoreCellsThanAnIndexHoldsIsRefused)
{
    const std::string refused = "32768 x 65536 cells are more than the 2147483647 the rivers route at once";
    std::uint16_t sample = 7;
    const river_params p = steps(1);
    EXPECT_EQ(said(run_rivers(&sample, 65536, 32768, &p, 1, nullptr, nullptr)), refused);
    EXPECT_EQ(sample, 7);
    float height = 0, area = 0;
    EXPECT_EQ(said(route_flow(&height, 65536, 32768, &area)), refused);
}

TEST(HeightmapRivers, TheAreaPowerIsThePowerItStandsFor)
{
    for (const double m : {0.1, 0.45, 0.5, 0.9, 1.0})
        for (int k = 0; k < 2000; ++k) {
            // 1 to 10^9, and fractions, as the stage's float areas are.
            const auto a = static_cast<float>(std::exp(k * 0.0104) + k % 7 * 0.125);
            const double exact = std::pow(static_cast<double>(a), m);
            ASSERT_NEAR(calc_area_power(a, m), exact, 1e-14 * exact) << a << "^" << m;
        }
    EXPECT_EQ(calc_area_power(1.0f, 0.45), 1.0);
}

// A valley along the columns, floor at column 0 and ridge at column W / 2, the same in every
// row: each ridge cell sends half its water either way, and every other cell all of what
// reaches it towards the floor, so a cell j columns below the ridge drains j + 1/2 cells and
// the floor the whole row. On any map, all the water reaches the lowest ground: the areas there
// sum to the map's cells.
TEST(HeightmapRivers, TheFlowsAreaIsTheWaterThatReachesACell)
{
    const std::int64_t wid = 16, hgt = 8;
    std::vector<float> valley;
    for (std::int64_t y = 0; y < hgt; ++y)
        for (std::int64_t x = 0; x < wid; ++x)
            valley.push_back(static_cast<float>(std::min(x, wid - x)));
    std::vector<float> area(valley.size());
    ASSERT_EQ(said(route_flow(valley.data(), wid, hgt, area.data())), "");
    for (std::int64_t y = 0; y < hgt; ++y)
        for (std::int64_t x = 0; x < wid; ++x) {
            const std::int64_t below_ridge = wid / 2 - std::min(x, wid - x);
            const double expected = x == 0         ? static_cast<double>(wid)
                                    : x == wid / 2 ? 1.0
                                                   : static_cast<double>(below_ridge) + 0.5;
            EXPECT_NEAR(area[y * wid + x], expected, 1e-5) << y << ", " << x;
        }

    for (const std::uint64_t seed : {1, 2}) {
        const grid noise = noise_map(64, seed);
        const std::vector<float> heights(noise.begin(), noise.end());
        std::vector<float> flow(heights.size());
        ASSERT_EQ(said(route_flow(heights.data(), 64, 64, flow.data())), "");
        const float lowest = *std::min_element(heights.begin(), heights.end());
        double at_base = 0;
        for (std::size_t i = 0; i < flow.size(); ++i) {
            EXPECT_GE(flow[i], 1.0f);
            at_base += heights[i] == lowest ? flow[i] : 0;
        }
        EXPECT_NEAR(at_base, 64 * 64, 64 * 64 * 1e-5);
    }

    // As shares of the map's whole, by logarithms.
    const float areas[] = {1, 2, 64, 4096, 1e6f};
    float shares[5];
    fill_flow_shares(areas, 5, 4096, shares);
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(shares[i], std::log(areas[i]) / std::log(4096.0), 1e-7) << areas[i];
}

} // namespace
