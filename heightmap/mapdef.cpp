#include "mapdef.h"

#include "seeds.h"

#include <cstdlib>
#include <utility>

int count_octaves(std::int64_t size, std::int64_t cells)
{
    int k = 0;
    for (std::int64_t side = cells; k < max_octaves && size % side == 0 && size / side >= 2; side *= 2)
        ++k;
    return k;
}

namespace {

constexpr double pi = 3.141592653589793;

// cos x for 0 <= x <= pi/2 by its Taylor series up to x^22: the first term left out is below
// 2e-19 there, and the sum is formed in the same order on every platform.
double cos_series(double x)
{
    const double x2 = x * x;
    double term = 1.0, sum = 1.0;
    for (int n = 1; n <= 11; ++n) {
        term *= -x2 / static_cast<double>((2 * n - 1) * (2 * n));
        sum += term;
    }
    return sum;
}

} // namespace

double calc_blend_weight(std::int64_t t, std::int64_t f)
{
    const double a = static_cast<double>(t) / static_cast<double>(f);
    // The series only needs the first quarter turn: cos(pi a) = -cos(pi (1 - a)).
    if (a <= 0.5)
        return (1.0 - cos_series(pi * a)) / 2.0;
    return (1.0 + cos_series(pi * (1.0 - a))) / 2.0;
}

void plan_map(const map_def *def, int top, map_plan *plan)
{
    // The shares P^i / sum P^i, from terms that are at most 1 (so no P overflows them), made by
    // repeated multiplication rather than pow, whose last bit differs between libraries.
    double term[max_octaves];
    double total = 0.0;
    const int k = def->Octaves;
    const bool rising = def->Persistence > 1.0;
    term[rising ? k - 1 : 0] = 1.0;
    for (int n = 1; n < k; ++n) {
        const int i = rising ? k - 1 - n : n;
        term[i] = rising ? term[i + 1] / def->Persistence : term[i - 1] * def->Persistence;
    }
    for (int i = 0; i < k; ++i)
        total += term[i];

    plan->Seed = def->Seed;
    plan->Size = def->Size;
    plan->Top = static_cast<float>(top);
    plan->Layers = 0;
    float *curve = plan->Curves;
    for (int i = 0; i < k; ++i) {
        const double share = term[i] / total;
        if (share < 0x1p-60)
            continue;
        map_layer &l = plan->Layer[plan->Layers++];
        l.Index = i;
        l.Side = def->Cells << i;
        l.Factor = def->Size / l.Side;
        l.Weight = static_cast<float>(share * top);
        l.Curve = nullptr;
        if (l.Factor <= tabled_factor) {
            for (std::int64_t t = 0; t < l.Factor; ++t)
                curve[t] = static_cast<float>(calc_blend_weight(t, l.Factor));
            l.Curve = curve;
            curve += l.Factor;
        }
    }
}

namespace {

// Columns are computed this many at a time, so that every layer's rows stay in the cache.
constexpr int tile_cols = 512;
static_assert(tabled_factor >= tile_cols, "a block wider than the table wraps at most once in a tile");

// One layer's view of the current tile: for each column the seed on its left (an index into
// Seeds) and the weight of the one on its right, and the two seed rows of the current block
// row, each already blended along the row.
struct layer_tile {
    int Left[tile_cols];
    float Wx[tile_cols];
    float Seeds[tile_cols + 1];
    float Rows[2][tile_cols];
    float *Upper, *Lower; // the two of Rows, which change places as the rows move down a block
    std::int64_t Row;     // the seed row blended into Upper, or -1
};

float weight_at(const map_layer &l, std::int64_t t)
{
    return l.Curve != nullptr ? l.Curve[t] : static_cast<float>(calc_blend_weight(t, l.Factor));
}

// The weights of the n steps from t0 of a block of f cells, wrapping to 0 at f, for a block
// wider than the tile (so it wraps at most once): calc_blend_weight's very operations, a step
// per lane. A thin region starts a tile for every few rows, and one series a column and layer
// was nearly all of its time.
__attribute__((target_clones("avx2", "default"))) void fill_wide_weights(std::int64_t t0, std::int64_t f, int n,
                                                                         float *out)
{
    double a[tile_cols], x2[tile_cols], term[tile_cols], sum[tile_cols];
    for (int c = 0; c < n; ++c) {
        const std::int64_t t = t0 + c < f ? t0 + c : t0 + c - f;
        a[c] = static_cast<double>(t) / static_cast<double>(f);
        const double x = pi * (a[c] <= 0.5 ? a[c] : 1.0 - a[c]);
        x2[c] = x * x;
        term[c] = 1.0;
        sum[c] = 1.0;
    }
    for (int k = 1; k <= 11; ++k) {
        const double divisor = static_cast<double>((2 * k - 1) * (2 * k));
        for (int c = 0; c < n; ++c) {
            term[c] *= -x2[c] / divisor;
            sum[c] += term[c];
        }
    }
    for (int c = 0; c < n; ++c)
        out[c] = static_cast<float>((a[c] <= 0.5 ? 1.0 - sum[c] : 1.0 + sum[c]) / 2.0);
}

// The columns x0 .. x0 + n - 1 (x0 < N) in layer l. They may wrap past N - 1 to 0, where a
// block ends too (N is a whole number of blocks), so the seeds stay consecutive modulo the side.
void start_tile(const map_layer &l, std::int64_t x0, int n, layer_tile *lt)
{
    std::int64_t t = x0 % l.Factor;
    if (l.Curve == nullptr)
        fill_wide_weights(t, l.Factor, n, lt->Wx);
    int left = 0;
    for (int c = 0; c < n; ++c) {
        lt->Left[c] = left;
        if (l.Curve != nullptr)
            lt->Wx[c] = l.Curve[t];
        if (++t == l.Factor) {
            t = 0;
            ++left;
        }
    }
    lt->Upper = lt->Rows[0];
    lt->Lower = lt->Rows[1];
    lt->Row = -1;
}

// Seed row j of the layer blended along the row for the tile's n columns from x0. Inlined
// into each build of fill_rows, so that the AVX2 one runs it as AVX2 too.
__attribute__((always_inline)) inline void blend_seed_row(const map_plan *plan, const map_layer &l, std::int64_t j,
                                                          std::int64_t x0, int n, layer_tile *lt, float *out)
{
    const int seeds = lt->Left[n - 1] + 2;
    fill_seed_row(plan->Seed, l.Index, j, x0 / l.Factor, seeds, l.Side, lt->Seeds);
    const float *__restrict s = lt->Seeds, *__restrict wx = lt->Wx;
    // Block by block: a seed and its step to the next are taken once for all the block's columns,
    // which the compilers make into vector code, as they do not with a seed looked up for each
    // column. The narrowest blocks, where the tile starts one, go two or four columns at a time.
    // The operations are the same either way: a + w * (b - a).
    const std::int64_t f = l.Factor;
    if (f == 2 && x0 % 2 == 0 && n % 2 == 0) {
        for (std::ptrdiff_t k = 0; k < n / 2; ++k) {
            const float a = s[k], d = s[k + 1] - a;
            out[2 * k] = a + wx[2 * k] * d;
            out[2 * k + 1] = a + wx[2 * k + 1] * d;
        }
        return;
    }
    if (f == 4 && x0 % 4 == 0 && n % 4 == 0) {
        for (std::ptrdiff_t k = 0; k < n / 4; ++k) {
            const float a = s[k], d = s[k + 1] - a;
            for (std::ptrdiff_t t = 0; t < 4; ++t)
                out[4 * k + t] = a + wx[4 * k + t] * d;
        }
        return;
    }
    const std::int64_t first = x0 % f;
    for (int k = 0, c = 0; c < n; ++k) {
        const float a = s[k], d = s[k + 1] - a;
        const std::int64_t rest = f - (k == 0 ? first : 0);
        const int end = n - c < rest ? n : c + static_cast<int>(rest);
        for (; c < end; ++c)
            out[c] = a + wx[c] * d;
    }
}

} // namespace

struct map_scratch {
    float Acc[tile_cols];
    layer_tile Layer[max_octaves];
};

map_scratch *create_map_scratch() { return static_cast<map_scratch *>(std::malloc(sizeof(map_scratch))); }
void free_map_scratch(map_scratch *scratch) { std::free(scratch); }

namespace {

// Made twice, for AVX2 and for any x86-64, and picked by the processor at load time: the same
// IEEE operations, in the same order, so the same samples either way, several at a time.
__attribute__((target_clones("avx2", "default"))) void fill_rows(const map_plan *plan, std::int64_t y0,
                                                                 std::int64_t rows, std::int64_t x0, std::int64_t cols,
                                                                 std::uint16_t *out, std::ptrdiff_t stride,
                                                                 map_scratch *scratch)
{
    const std::int64_t size = plan->Size;
    float *__restrict acc = scratch->Acc; // the shares sum to 1: the plan holds at least one layer
    for (std::int64_t done = 0; done < cols; done += tile_cols) {
        const int n = cols - done < tile_cols ? static_cast<int>(cols - done) : tile_cols;
        const std::int64_t tx0 = (x0 + done) % size;
        for (int i = 0; i < plan->Layers; ++i)
            start_tile(plan->Layer[i], tx0, n, &scratch->Layer[i]);
        for (std::int64_t r = 0; r < rows; ++r) {
            const std::int64_t y = (y0 + r) % size;
            for (int i = 0; i < plan->Layers; ++i) {
                const map_layer &l = plan->Layer[i];
                layer_tile *lt = &scratch->Layer[i];
                const std::int64_t j = y / l.Factor;
                const std::int64_t below = j + 1 < l.Side ? j + 1 : 0;
                if (j != lt->Row) {
                    // Moving down one block row, the lower row becomes the upper one.
                    if (lt->Row >= 0 && j == (lt->Row + 1 < l.Side ? lt->Row + 1 : 0))
                        std::swap(lt->Upper, lt->Lower);
                    else
                        blend_seed_row(plan, l, j, tx0, n, lt, lt->Upper);
                    blend_seed_row(plan, l, below, tx0, n, lt, lt->Lower);
                    lt->Row = j;
                }
                const float wy = weight_at(l, y % l.Factor);
                const float upper = l.Weight * (1.0f - wy), lower = l.Weight * wy;
                const float *__restrict u = lt->Upper, *__restrict d = lt->Lower;
                if (i == 0)
                    for (int c = 0; c < n; ++c)
                        acc[c] = upper * u[c] + lower * d[c];
                else
                    for (int c = 0; c < n; ++c)
                        acc[c] = acc[c] + upper * u[c] + lower * d[c];
            }
            std::uint16_t *row = out + r * stride + done;
            const float top = plan->Top;
            for (int c = 0; c < n; ++c) {
                const float v = acc[c] + 0.5f;
                row[c] = static_cast<std::uint16_t>(static_cast<int>(v < top ? v : top));
            }
        }
    }
}

} // namespace

void fill_map_rows(const map_plan *plan, std::int64_t y0, std::int64_t rows, std::int64_t x0, std::int64_t cols,
                   std::uint16_t *out, std::ptrdiff_t stride, map_scratch *scratch)
{
    fill_rows(plan, y0, rows, x0, cols, out, stride, scratch);
}
