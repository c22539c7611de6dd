// The maps derived from heights: the slope's own arctangent against libm's, and slope, normals
// and splat weights of planes, whose every value follows from the plane alone.
#include "derive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double pi = 3.141592653589793238462643383279502884;

TEST(Derive, TheSlopesArctangentIsLibmsWithinFourUlps)
{
    std::vector<double> tangents = {
        0,   1e-300, 1e-9, 0.01, 0.1989, 0.2, 0.5, std::nextafter(1.0, 0.0), 1, std::nextafter(1.0, 2.0),
        1.5, 2,      10,   1e4,  1e300};
    for (int i = 1; i < 2000; ++i)
        tangents.push_back(i * i / 40000.0);
    for (const double t : tangents) {
        const double exact = std::atan(t) * (180 / pi), got = calc_slope_degrees(t);
        EXPECT_LE(std::fabs(got - exact), 4 * (std::nextafter(exact, 180.0) - exact)) << t;
    }
    EXPECT_EQ(calc_slope_degrees(0), 0);
    EXPECT_EQ(calc_slope_degrees(std::numeric_limits<double>::infinity()), 90);
}

// The heights of the plane z = east * x + south * y (x the column, y the row) around a window
// of rows x cols cells, with its margin.
std::vector<float> plane(double east, double south, int rows, int cols)
{
    std::vector<float> z;
    for (int y = -1; y <= rows; ++y)
        for (int x = -1; x <= cols; ++x)
            z.push_back(static_cast<float>(1000 + east * x + south * y));
    return z;
}

TEST(Derive, APlanesSlopeAndNormalsAreItsOwnEverywhere)
{
    const struct {
        double East, South, Rise;
    } planes[] = {{0, 0, 1}, {1, 0, 0.5}, {0, -2, 0.25}, {3, 4, 0.2}, {-1, 1, 1}, {64, 0, 1}};
    constexpr int rows = 3, cols = 4;
    constexpr std::size_t cells = std::size_t{rows} * cols;
    for (const auto &c : planes) {
        SCOPED_TRACE(testing::Message() << c.East << ", " << c.South << " at " << c.Rise);
        const std::vector<float> z = plane(c.East, c.South, rows, cols);
        // Up a cell east and south, in cell widths; the normal is the cross product of the
        // tangents east (1, 0, e) and north (0, 1, -s), made a unit.
        const double e = c.East * c.Rise, s = c.South * c.Rise;
        const double degrees = std::atan(std::hypot(e, s)) * (180 / pi);
        const double length = std::sqrt(e * e + s * s + 1);
        const double normal[3] = {-e / length, s / length, 1 / length};

        derive_params d = {derived_kind::slope, 0, c.Rise, 65535, default_splat_bands, false};
        std::vector<float> slope(cells);
        derive_rows(&d, z.data(), cols + 2, rows, cols, nullptr, slope.data());
        for (const float v : slope)
            EXPECT_NEAR(v, degrees, 1e-4);
        d.Top = 65535;
        std::vector<std::uint16_t> coded(cells);
        derive_rows(&d, z.data(), cols + 2, rows, cols, coded.data(), nullptr);
        for (const std::uint16_t v : coded)
            EXPECT_NEAR(v, degrees / 90 * 65535, 0.5 + 1e-6);

        for (const bool directx : {false, true})
            for (const int top : {255, 65535}) {
                d = {derived_kind::normals, top, c.Rise, 65535, default_splat_bands, directx};
                std::vector<std::uint16_t> rgb(cells * 3);
                derive_rows(&d, z.data(), cols + 2, rows, cols, rgb.data(), nullptr);
                for (std::size_t i = 0; i < cells; ++i)
                    for (int k = 0; k < 3; ++k) {
                        const double n = k == 1 && directx ? -normal[k] : normal[k];
                        EXPECT_NEAR(rgb[3 * i + k], (n + 1) / 2 * top, 0.5 + 1e-6) << k << " of " << top;
                    }
            }
    }
}

// Each band alone where the ground is plainly of its kind, and every cell's weights summing to
// the top sample whatever the ground, in the transitions too.
TEST(Derive, SplatWeightsPartTheGroundByBandsAndSumToOne)
{
    const struct {
        double Tilt, Height; // the plane's rise per cell eastwards, in cell widths; its middle height
        int Band;            // red flats, green slopes, blue rock, alpha high ground
    } grounds[] = {
        {0, 1000, 0},
        {std::tan(1 * pi / 180), 20000, 0},
        {std::tan(15 * pi / 180), 20000, 1},
        {1, 30000, 2},
        {std::tan(60 * pi / 180), 60000, 2},
        {0, 60000, 3},
        {std::tan(15 * pi / 180), 50000, 3},
    };
    for (const auto &g : grounds) {
        SCOPED_TRACE(testing::Message() << g.Tilt << " at " << g.Height);
        std::vector<float> z = plane(g.Tilt, 0, 1, 1);
        for (float &h : z)
            h = static_cast<float>(h - 1000 + g.Height);
        const derive_params d = {derived_kind::splat, 255, 1, 65535, default_splat_bands, false};
        std::uint16_t w[4] = {};
        derive_rows(&d, z.data(), 3, 1, 1, w, nullptr);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(w[k], k == g.Band ? 255 : 0) << k;
    }
    // Hills and valleys from flat to 56 degrees, from 4 % to 96 % of the range, across every band
    // and transition, at both depths.
    constexpr int rows = 64, cols = 64;
    constexpr std::size_t cells = std::size_t{rows} * cols;
    std::vector<float> z;
    for (int y = -1; y <= rows; ++y)
        for (int x = -1; x <= cols; ++x)
            z.push_back(static_cast<float>(32768 + 30000 * std::sin(0.1 * x) * std::cos(0.13 * y)));
    for (const int top : {255, 65535}) {
        const derive_params d = {derived_kind::splat, top, 0.0005, 65535, {10, 30, 0.5}, false};
        std::vector<std::uint16_t> w(cells * 4);
        derive_rows(&d, z.data(), cols + 2, rows, cols, w.data(), nullptr);
        int mixed = 0;
        for (std::size_t i = 0; i < cells; ++i) {
            EXPECT_EQ(w[4 * i] + w[4 * i + 1] + w[4 * i + 2] + w[4 * i + 3], top) << i;
            mixed += w[4 * i] != top && w[4 * i + 1] != top && w[4 * i + 2] != top && w[4 * i + 3] != top;
        }
        EXPECT_GT(mixed, 0); // the transitions were reached
    }
}

} // namespace
