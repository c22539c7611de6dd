// erode: hydraulic and thermal erosion of a height map that tiles both ways.
//
// Heights b are in cell widths: a sample v of 0..65535 stands for b = v * s, s = Relief / 65535
// (in single precision), and comes back as round(b / s), held to 0..65535. Every step is worked
// out from the previous step's arrays alone, and every neighbour index wraps at the grid's
// sides, so the result does not depend on how the work is split, and a map shifted cyclically
// erodes into the shifted result. All is single precision with no fused multiply-adds; the
// only function beyond + - * / is sqrt, which IEEE rounds correctly everywhere. Sums over
// neighbours pair opposite ones first ((west + east) + (north + south)), so that a map turned
// or mirrored erodes into the turned or mirrored result.
//
// A hydraulic step (the virtual-pipe model of Mei, Decaudin and Hu, 2007, with g = 9.81 and
// pipes of unit section and length), state b, d (water), s (sediment), and f, the outflow
// through the pipe to each of the four neighbours, dt = TimeStep:
//   1. rain:        d1 = d + dt * Rain
//   2. outflow:     for each neighbour n, f_n = max(0, f_n + dt * g * (b + d1 - b_n - d1_n)), then
//                   all four times k = min(1, d1 / max(dt * sum f, 1e-20)), so that no cell sends
//                   more than it holds
//   3. water:       d2 = max(0, d1 + dt * (sum of the neighbours' outflows towards the cell - sum f))
//   4. velocity:    u = ((f_west->east - f_west) + (f_east - f_east->west)) / 2 / dm, v alike in y,
//                   dm = (d1 + d2) / 2, and u = v = 0 where dm <= 1e-6
//   5. sediment:    moves with the water: the share f_n * r of a cell's water that leaves towards
//                   n, r = dt / max(d1, 1e-20), takes that share of its sediment along (conserved;
//                   one cell a step); the cell keeps s * (1 - min(1, r * sum f))
//   6. capacity:    C = Capacity * sin(tilt) * sqrt(u^2 + v^2) * min(dm, DepthLimit): speed times
//                   depth, the depth counted up to DepthLimit; the tilt's sine is sqrt(g2 / (1 + g2))
//                   of g2 = gx^2 + gy^2, from central differences of b
//   7. erosion:     s < C takes Erosion * (C - s) from b into s; else Deposition * (s - C) settles
//   8. evaporation: d = d2 * (1 - dt * Evaporation)
//
// A thermal step (Musgrave, Kolb and Mace, 1989) over the eight neighbours, at the distance L
// of 1 or sqrt 2, T = tan(Talus): each neighbour n lower than b by more than T * L takes the
// excess e_n = b - b_n - T * L; the cell gives Slump * max(e_n) / 2 in all, shared among its
// neighbours in proportion to e_n. Hydraulic and thermal steps are interleaved evenly: after
// hydraulic step i of H, thermal steps run until i * T / H of them have (all of them when H = 0).
// When all the steps are done, the sediment still carried settles where it is (b += s).
//
// Every step reads cells up to 2 away, so a cell after the steps depends on the cells within
// calc_erosion_reach of it; a window of a larger map, eroded with that margin around it as
// if the window wrapped, is that window of the whole map eroded, byte for byte.
#ifndef HEIGHTMAP_ERODE_H
#define HEIGHTMAP_ERODE_H

#include "status.h"

#include <cstdint>

struct progress_callback;

struct erode_params {
    int Hydraulic;     // steps of water, at least 0
    int Thermal;       // steps of slumping, at least 0
    float Relief;      // cell widths the full 16-bit range stands for, above 0
    float Rain;        // water falling on each cell per unit of time, at least 0
    float Evaporation; // share of the water that evaporates per unit of time, dt * Evaporation <= 1
    float Capacity;    // sediment carried per unit of tilt, speed and depth, at least 0
    float Erosion;     // share of the missing load dissolved each step, 0 to 1
    float Deposition;  // share of the excess load settling each step, 0 to 1
    float DepthLimit;  // water deeper than this carries no more than at this depth, above 0
    float TimeStep;    // dt, above 0
    float Talus;       // degrees, at least 0 and below 90
    float Slump;       // share of the excess over the talus moved each step, 0 to 1
};

// The defaults, chosen so that 1000 steps of each turn the default map into eroded land.
erode_params default_erode_params();

constexpr int max_erode_steps = 1000000;
// Bytes a cell of the grid takes while it erodes, its samples aside: fifteen float arrays.
constexpr std::int64_t erode_cell_bytes = 60;

// How far a cell's result reaches after all the steps of p: 2 cells a step.
std::int64_t calc_erosion_reach(const erode_params *p);

// tan of an angle of 0 to 90 degrees (exclusive), by series in double precision: the same bits
// on every platform (libm's tan may differ in its last bit), within 1e-14 relative.
double calc_tan_degrees(double degrees);

// Erodes the wid x hgt samples (row-major, taken as tiling both ways) in place, on up to
// threads threads (fewer when the system gives no more; the same result for any count),
// telling progress (when not null) of each step. Sets *held (when held is not null) to the
// number of samples whose height went past what 0..65535 stands for and were held to it: 0
// unless the parameters move more material than the relief has room for. Returns success, or
// no_memory or canceled (progress stopped it; samples unchanged either way).
map_status erode_map(std::uint16_t *samples, std::int64_t wid, std::int64_t hgt, const erode_params *p, int threads,
                     const progress_callback *progress, std::int64_t *held);

#endif
