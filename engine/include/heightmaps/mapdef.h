// mapdef: heightmap's map as it is defined, and the engine that computes any part of it.
//
// The map of side N (its period: it repeats every N cells both ways) sums K layers. Layer i
// has C * 2^i seed cells a side (seeds.h), enlarged f = N / (C * 2^i) times: cell (y, x)
// lies in block j = y div f, k = x div f, at a = (y mod f) / f and b = (x mod f) / f, and blends
// the block's four seeds (wrapping at the last row and column) with the half-cosine weights
// wy = (1 - cos(pi a)) / 2 and wx = (1 - cos(pi b)) / 2. The map is H = sum P^i L_i / sum P^i,
// in [0, 1], and a sample of the largest value M is round(M * H).
#ifndef HEIGHTMAP_MAPDEF_H
#define HEIGHTMAP_MAPDEF_H

#include <cstddef>
#include <cstdint>

struct map_def {
    std::int64_t Size;  // N, at least 1
    std::int64_t Cells; // C, at least 1
    int Octaves;        // K, at least 1, with N a whole multiple of C * 2^(K-1)
    double Persistence; // P > 0
    std::uint64_t Seed; // S
};

// Sizes of up to 2^30 cells a side; a map of that many layers has a factor of 1 in its finest.
constexpr std::int64_t max_map_size = std::int64_t{1} << 30;
constexpr int max_octaves = 31;

// The number of layers, coarse to fine, whose factor N / (C * 2^i) is whole and at least 2:
// the default K. 0 when not even the coarsest one is.
int count_octaves(std::int64_t size, std::int64_t cells);

// The weight (1 - cos(pi t / f)) / 2 of step t of a block of f cells (0 <= t < f). Worked out
// with the same IEEE double operations on every platform (a series, not libm's cos, whose last
// bit differs between libraries), and within 1e-15 of the exact value.
double calc_blend_weight(std::int64_t t, std::int64_t f);

// What makes a block's weights cheap: cos and sin of pi d / f for its first steps d (at most
// blend_weight_batch), as make_blend_turns sets them for a block of f cells (1 <= f < 2^31).
constexpr int blend_weight_batch = 512;
struct blend_turns {
    std::int64_t Factor; // f
    double Cos[blend_weight_batch], Sin[blend_weight_batch];
};
void make_blend_turns(std::int64_t f, blend_turns *turns);

// The weights of the n steps from t0 of the block of turns (0 <= t0 < f, n <= f and
// n <= blend_weight_batch), wrapping to 0 at f, into out: calc_blend_weight rounded to float,
// bit for bit, several times as fast.
void fill_blend_weights(std::int64_t t0, const blend_turns *turns, int n, float *out);

// All f weights of the block of turns into out[0 .. f - 1]: fill_blend_weights' floats, for
// half its work.
void fill_blend_curve(const blend_turns *turns, float *out);

// A map prepared for computing: the layers that weigh anything, each weight scaled to samples.
constexpr std::int64_t tabled_factor = 4096; // blocks up to this wide take their weights from a table
struct map_layer {
    int Index;           // i: which layer, for its seeds
    std::int64_t Side;   // C * 2^i
    std::int64_t Factor; // f
    float Weight;        // M * P^i / sum P^i
    const float *Curve;  // for a factor up to tabled_factor: the f blend weights; else null
};
struct map_plan {
    std::uint64_t Seed;
    std::int64_t Size;
    float Top; // M, the largest sample
    int Layers;
    map_layer Layer[max_octaves];
    float Curves[2 * tabled_factor]; // the tables: each factor appears once, and they halve
};

// Prepares def (which must be valid as above) for samples of the largest value top (255 or
// 65535). A layer whose share of the map is below 2^-60 is left out: it cannot move a sample.
void plan_map(const map_def *def, int top, map_plan *plan);

// A part of plan, for a map made as two: with coarse, the layers whose blocks a map of side
// cells (a divisor of plan's size) holds whole and at least 2 wide, at that side, their
// weights scaled to sum as all of plan's do; else the other layers, as they are in plan.
// Returns the share of plan's weight that the coarse layers carry (0 when there are none).
double plan_part(const map_plan *plan, std::int64_t side, bool coarse, map_plan *part);

// The working memory of one computing thread. Null when the heap refuses it.
struct map_scratch;
map_scratch *create_map_scratch();
void free_map_scratch(map_scratch *scratch);

// Computes the samples of rows y0 .. y0 + rows - 1 and columns x0 .. x0 + cols - 1 of the map,
// coordinates taken modulo N (so the row and column N repeat row and column 0), and writes row
// y0 + r at out + r * stride (stride may be negative). Within one unit of round(M * H) computed
// in double precision; the same bits for any split of the work, any build and any platform
// with IEEE single precision and no contraction into fused multiply-adds.
void fill_map_rows(const map_plan *plan, std::int64_t y0, std::int64_t rows, std::int64_t x0, std::int64_t cols,
                   std::uint16_t *out, std::ptrdiff_t stride, map_scratch *scratch);

// The same cells' values before their rounding, as floats, into values; and where samples is
// not null, their samples there too, at the same stride. The sample of a value v is
// (int)min(v + 0.5f, M) in float, so that a map of these values is finer than its samples and
// they are its samples' source, bit for bit on every build.
void fill_map_values(const map_plan *plan, std::int64_t y0, std::int64_t rows, std::int64_t x0, std::int64_t cols,
                     float *values, std::uint16_t *samples, std::ptrdiff_t stride, map_scratch *scratch);

#endif
