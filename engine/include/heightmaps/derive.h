// derive: the maps that a height map gives the tools after it: its slope, its normals and the
// weights of the ground's kinds (a splat map).
//
// Each cell's is made from the 3 x 3 heights around it; its slope by Horn's gradient (as GDAL's
// gdaldem and GRASS's r.slope.aspect take it): with the heights z around the cell
//     a b c
//     d e f
//     g h i
// (rows down the picture), the rise per cell eastwards is p = ((c + 2f + i) - (a + 2d + g)) / 8
// and southwards q = ((g + 2h + i) - (a + 2b + c)) / 8, times Rise. So a window needs a margin
// of one cell on every side; where the map repeats, that margin wraps, and the derived map
// tiles as the map does and is the same in any window of it. All is double precision with no
// fused multiply-adds, and the only function beyond + - * / is sqrt, which IEEE rounds
// correctly: the same bits on every build.
//
// - slope: atan(sqrt(p^2 + q^2)) in degrees (calc_slope_degrees), as a float, or as a sample of
//   Top standing for 90 degrees (rounded, halves to even).
// - normals: (-x, y, 1) / |(-x, y, 1)| of the central differences x = (f - d) / 2 and
//   y = (h - b) / 2 times Rise, which engines take (sharper than Horn's, whose smoothing would
//   blur the finest layer's relief): the tangent-space normal of OpenGL's convention (x east,
//   y up the picture: green up), or with DirectX, of DirectX's (green down, -y). A component n is
//   written as (n + 1) / 2 * Top rounded (halves to even), in red, green and blue.
// - splat: four weights that sum to one, with smooth steps (3t^2 - 2t^3) of splat_blend_degrees
//   either side of each slope band's limit and splat_blend_share either side of the high line:
//   rock = step(slope, Rock), high = (1 - rock) step(share, High), and the rest parted by
//   step(slope, Flat) into gentle slopes (green) and flats (red); rock in blue, high ground in
//   alpha. Written as samples of Top that sum to Top: each weight's floor, and what is left one
//   each to the largest remainders (the first channel of equal ones first).
#ifndef HEIGHTMAP_DERIVE_H
#define HEIGHTMAP_DERIVE_H

#include <cstddef>
#include <cstdint>

// A flow map is not made here, since it needs the whole map (rivers.h's route_flow): it is
// named here as the other kinds are, for the callers that make it.
enum class derived_kind { slope, normals, splat, flow };

// The bands of a splat map: slopes in degrees (0 <= Flat < Rock <= 90) and the high line as a
// share of the height range (0 to 1).
struct splat_bands {
    double Flat, Rock, High;
};
constexpr double splat_blend_degrees = 3;
constexpr double splat_blend_share = 0.03;
// The bands unless given: below 5 degrees flat, above 30 rock, high ground above 0.7 of the range.
constexpr splat_bands default_splat_bands = {5, 30, 0.7};

struct derive_params {
    derived_kind Kind;
    int Top;          // the largest sample written (255 or 65535), or 0 for floats (slope alone)
    double Rise;      // cell widths up that a unit of the heights stands for, above 0
    double HeightTop; // the top of the height range (a height's share is h / HeightTop), above 0
    splat_bands Bands;
    bool DirectX; // normals of DirectX's convention, else OpenGL's
};

// Samples a cell: 1 (slope, flow), 3 (normals) or 4 (splat).
int count_derived_channels(derived_kind kind);

// The derived map of rows x cols cells from the (rows + 2) x (cols + 2) heights around them:
// height row r (0 being the margin above the first) at heights + r * stride, the cell at row r,
// column c at its column c + 1. Writes each cell's channels one after another, row after row,
// into samples when params->Top is set, else into values. Not for a flow map.
void derive_rows(const derive_params *params, const float *heights, std::ptrdiff_t stride, std::int64_t rows,
                 std::int64_t cols, std::uint16_t *samples, float *values);

// The angle in degrees whose tangent is tangent (at least 0, or infinity: 90), from a series of
// the project's own rather than libm's atan, so that it is the same on every build; within 4
// ulps of the exact angle.
double calc_slope_degrees(double tangent);

#endif
