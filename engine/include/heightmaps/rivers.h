// rivers: drainage across the whole map to a base level, with stream-power incision, uplift
// and hillslope diffusion, on a grid that tiles both ways.
//
// Heights b are in cell widths, as erosion's: a sample v stands for v * Relief / 65535 and
// comes back as round(b * 65535 / Relief), held to 0..65535. The base level is the lowest
// ground: the cells at the map's least height at the start, which stay where they are. Each
// step of dt = TimeStep:
//   1. uplift: every other cell rises by Uplift * dt;
//   2. routing: a priority flood from the base level over the eight neighbours (Barnes et al.
//      2014) fills every closed depression to its lowest pass, so that no water is trapped;
//      each cell drains to the cell the flood reached it from. The fill is kept: sediment
//      settles in the lake, and incision lowers its pass;
//   3. drainage area: each cell's own area (1) and what reaches it is passed on to its lower
//      neighbours on the filled terrain in proportion to slope times contour length (0.5 for
//      the four sides, 0.354 for the corners: Quinn et al. 1991), or wholly to its flood
//      receiver on a lake, whose water crosses it;
//   4. incision: E = Incision * A^Concavity * S, solved implicitly for the new heights in the
//      order of the flood, so that every receiver is solved first and any dt is stable (Braun
//      and Willett 2013, with the same shares as the area's);
//   5. diffusion: b += Diffusion * dt * the isotropic nine-point Laplacian of b;
//   6. talus: in the order of the flood, each cell is lowered to at most tan(Talus) * L above
//      every neighbour at distance L that came before it: what stood steeper has slid away.
// A^m is worked out by series in double precision (no libm); all else is single precision with
// no fused multiply-adds; ties in the flood (a lake's flat surface) go by the order in which the
// flood reached the cells, the neighbours taken in a fixed order around each, so a map shifted
// cyclically gives the shifted result and every build gives the same bytes.
#ifndef HEIGHTMAP_RIVERS_H
#define HEIGHTMAP_RIVERS_H

#include "status.h"

#include <cstdint>

struct progress_callback;

struct river_params {
    int Steps;       // at least 0
    float Relief;    // cell widths the 16-bit range stands for, as erosion's
    float Uplift;    // cell widths a unit of time, at least 0
    float Incision;  // K of E = K A^m S, at least 0
    float Concavity; // m, above 0 and at most 1
    float Diffusion; // cell widths squared a unit of time, at least 0, with Diffusion * TimeStep <= 0.25
    float TimeStep;  // dt, above 0
    float Talus;     // degrees, at least 0 and below 90: the steepest hillslope that stands, as erosion's
};

// The defaults, chosen so that 150 steps turn the default map into drained land.
river_params default_river_params();

constexpr int max_river_steps = 100000;
// Bytes a cell of the grid takes while the rivers run, its samples aside: seven arrays of four
// bytes, four of one, and the flood's queue at its largest.
constexpr std::int64_t river_cell_bytes = 44;
// The most cells the rivers or the flow route at once: a cell's index, and the mark the flood
// sets in it, take 32 bits.
constexpr std::int64_t max_river_cells = 0x7fffffff;

// A^m for an area A >= 1 and 0 < m <= 1: exp(m ln A) by series, the same bits on every
// platform, as the stage works it out for each cell.
double calc_area_power(float area, double m);

// The drainage area (in cells, its own one included) of every cell of the wid x hgt heights
// (row-major, taken as tiling both ways; any unit), routed as a river step routes its water
// (steps 2 and 3 above, the base level being the least height) but changing no height: into
// area. Takes about flow_cell_bytes a cell besides. Returns success, or no_memory, or
// too_many_cells past max_river_cells.
constexpr std::int64_t flow_cell_bytes = 44;
map_status route_flow(const float *heights, std::int64_t wid, std::int64_t hgt, float *area);

// The n areas (each 1 up to cells) as shares of the map's whole by their logarithms, ln A / ln
// cells, from 0 to 1, by the series of calc_area_power: into share.
void fill_flow_shares(const float *area, std::int64_t n, double cells, float *share);

// Runs the steps of p on the wid x hgt samples (row-major, taken as tiling both ways) in place,
// on up to threads threads (fewer when the system gives no more; the flood is one thread's, the
// rest is shared; the same result for any count), telling progress (when not null) of each, and
// sets *held (when not null) to the number of samples held to 0..65535. Returns success, or
// no_memory, too_many_cells (past max_river_cells) or canceled (progress stopped it; samples
// unchanged either way).
map_status run_rivers(std::uint16_t *samples, std::int64_t wid, std::int64_t hgt, const river_params *p, int threads,
                      const progress_callback *progress, std::int64_t *held);

#endif
