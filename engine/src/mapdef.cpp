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

namespace {

// The coefficients (-1)^k / (2k)! of cos_series, made as it makes its terms.
struct cos_terms {
    double C[12];
    constexpr cos_terms() : C{}
    {
        C[0] = 1.0;
        for (int k = 1; k <= 11; ++k)
            C[k] = -C[k - 1] / static_cast<double>((2 * k - 1) * (2 * k));
    }
};
constexpr cos_terms cos_coefficients;

// cos x for 0 <= x <= pi/2, the series in Horner's form without its divisions: within a few
// ulps of cos_series, which is all the turns need.
double cos_horner(double x)
{
    const double x2 = x * x;
    double sum = cos_coefficients.C[11];
    for (int k = 10; k >= 0; --k)
        sum = sum * x2 + cos_coefficients.C[k];
    return sum;
}

// cos(pi t / f) and sin(pi t / f) for 0 <= t < f, from the first quarter turn.
double turn_cos(std::int64_t t, std::int64_t f)
{
    const double a = static_cast<double>(t) / static_cast<double>(f);
    return a <= 0.5 ? cos_horner(pi * a) : -cos_horner(pi * (1.0 - a));
}
double turn_sin(std::int64_t t, std::int64_t f)
{
    const double a = static_cast<double>(t) / static_cast<double>(f);
    return cos_horner(pi * (a <= 0.5 ? 0.5 - a : a - 0.5));
}

// Whether a float boundary lies within 1e-13 of a weight worked out in double, where the
// float it rounds to may not be calc_blend_weight's. Where none does, w rounds to the float
// both ends of that span round to.
constexpr double unsure_margin = 1e-13;
inline bool is_unsure(double w)
{
    return static_cast<float>(w - unsure_margin) != static_cast<float>(w + unsure_margin);
}

// The steps of out[0 .. n - 1] (n <= settle_chunk) from step t of a block of f whose double
// weights w are unsure: calc_blend_weight's own operations,
// side by side in vector lanes. Near a wide block's first step they are one step in twenty,
// and one at a time they took more than all the others. Inlined, to be made in each clone of
// its caller: its divisions are most of a thin window's time near a block's start.
constexpr int settle_chunk = 64;
__attribute__((always_inline)) inline void settle_unsure(std::int64_t t, std::int64_t f, int n, const double *w,
                                                         float *out)
{
    int at[settle_chunk] = {}, m = 0; // zeroed for the analyser, which cannot count m
    double a[settle_chunk], sq[settle_chunk], term[settle_chunk], sum[settle_chunk];
    for (int c = 0; c < n; ++c) { // without a branch, which they would mispredict
        at[m] = c;
        m += is_unsure(w[c]);
    }
    const double fd = static_cast<double>(f);
    for (int i = 0; i < m; ++i) {
        a[i] = static_cast<double>(static_cast<int>(t + at[i])) / fd; // f < 2^31
        const double x = pi * (a[i] <= 0.5 ? a[i] : 1.0 - a[i]);
        sq[i] = x * x;
        term[i] = 1.0;
        sum[i] = 1.0;
    }
    // Past the third term, each is below half an ulp of a sum near 1 where x^2 < 1.2e-3 (the
    // fourth is below x^8 / 8!, under 2^-54, and they fall from there), so adding it changes
    // nothing: near a block's first step, where nearly all the unsure ones lie, three divisions
    // a step in place of eleven.
    int terms = 3;
    for (int i = 0; i < m; ++i)
        terms = sq[i] < 1.2e-3 ? terms : 11;
    for (int k = 1; k <= terms; ++k)
        for (int i = 0; i < m; ++i) {
            term[i] *= -sq[i] / static_cast<double>((2 * k - 1) * (2 * k));
            sum[i] += term[i];
        }
    for (int i = 0; i < m; ++i)
        out[at[i]] = static_cast<float>(a[i] <= 0.5 ? (1.0 - sum[i]) / 2.0 : (1.0 + sum[i]) / 2.0);
}

// Steps t .. t + n - 1 of the block (t + n <= f): each the batch's first turned on by the step's
// distance from it, cos(u + v) = cos u cos v - sin u sin v, two products where the series took
// eleven. Each of the three cosines is within 5e-15 of the exact one, and calc_blend_weight too,
// so both lie well inside the margin is_unsure checks; where a float boundary lies within it (a few steps in
// a million, and the tiniest weights), calc_blend_weight's own operations decide, so the floats
// are its own bit for bit. A thin window takes these for nearly every cell. The steps go in
// chunks, each checked as a whole, so that the sure ones are not marked one by one.
__attribute__((target_clones("avx2", "default"))) void turn_weights(std::int64_t t, const blend_turns *turns, int n,
                                                                    float *out)
{
    const double c0 = turn_cos(t, turns->Factor), s0 = turn_sin(t, turns->Factor);
    const double *__restrict cd = turns->Cos, *__restrict sd = turns->Sin;
    double w[settle_chunk];
    for (int from = 0; from < n; from += settle_chunk) {
        const int e = n - from < settle_chunk ? n - from : settle_chunk;
        int any = 0;
        for (int c = 0; c < e; ++c) { // is_unsure, its low end kept as the weight when sure
            w[c] = (1.0 - (c0 * cd[from + c] - s0 * sd[from + c])) / 2.0;
            const float low = static_cast<float>(w[c] - unsure_margin);
            out[from + c] = low;
            any |= low != static_cast<float>(w[c] + unsure_margin);
        }
        if (any != 0)
            settle_unsure(t + from, turns->Factor, e, w, out + from);
    }
}

// All f weights of a block (f < 2^31) into out, as turn_weights makes them, for half its work:
// step f - t takes step t's cosine, negated, as calc_blend_weight does, whose 1 - (f - t) / f is
// t / f to within an ulp, far inside the margin checked.
__attribute__((target_clones("avx2", "default"))) void whole_curve(const blend_turns *turns, float *out)
{
    const std::int64_t f = turns->Factor;
    const double *__restrict cd = turns->Cos, *__restrict sd = turns->Sin;
    for (std::int64_t t0 = 0; t0 <= f / 2; t0 += blend_weight_batch) {
        const int n = f / 2 + 1 - t0 < blend_weight_batch ? static_cast<int>(f / 2 + 1 - t0) : blend_weight_batch;
        const double c0 = turn_cos(t0, f), s0 = turn_sin(t0, f);
        for (int c = 0; c < n; ++c) {
            const std::int64_t t = t0 + c;
            const double turned = c0 * cd[c] - s0 * sd[c];
            const double low = (1.0 - turned) / 2.0, high = (1.0 + turned) / 2.0;
            out[t] = static_cast<float>(low);
            if (is_unsure(low))
                out[t] = static_cast<float>(calc_blend_weight(t, f));
            if (t == 0 || f - t == t)
                continue;
            out[f - t] = static_cast<float>(high);
            if (is_unsure(high))
                out[f - t] = static_cast<float>(calc_blend_weight(f - t, f));
        }
    }
}

} // namespace

void make_blend_turns(std::int64_t f, blend_turns *turns)
{
    turns->Factor = f;
    for (int d = 0; d < blend_weight_batch && d < f; ++d) {
        turns->Cos[d] = turn_cos(d, f);
        turns->Sin[d] = turn_sin(d, f);
    }
}

void fill_blend_weights(std::int64_t t0, const blend_turns *turns, int n, float *out)
{
    // Split where the steps wrap, so that each run turns from a step of its own block.
    const std::int64_t f = turns->Factor;
    for (int c = 0; c < n;) {
        const std::int64_t t = (t0 + c) % f;
        const int run = f - t < n - c ? static_cast<int>(f - t) : n - c;
        turn_weights(t, turns, run, out + c);
        c += run;
    }
}

void fill_blend_curve(const blend_turns *turns, float *out) { whole_curve(turns, out); }

namespace {

// The tables of weights of plan's layers narrow enough for one: each factor once, and they
// halve from layer to layer, so that they fit in Curves.
void table_curves(map_plan *plan)
{
    float *curve = plan->Curves;
    for (int i = 0; i < plan->Layers; ++i) {
        map_layer &l = plan->Layer[i];
        l.Curve = nullptr;
        if (l.Factor <= tabled_factor) {
            for (std::int64_t t = 0; t < l.Factor; ++t)
                curve[t] = static_cast<float>(calc_blend_weight(t, l.Factor));
            l.Curve = curve;
            curve += l.Factor;
        }
    }
}

bool holds_layer(const map_layer &l, std::int64_t side) { return side % l.Side == 0 && side / l.Side >= 2; }

} // namespace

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
    for (int i = 0; i < k; ++i) {
        const double share = term[i] / total;
        if (share < 0x1p-60)
            continue;
        map_layer &l = plan->Layer[plan->Layers++];
        l.Index = i;
        l.Side = def->Cells << i;
        l.Factor = def->Size / l.Side;
        l.Weight = static_cast<float>(share * top);
    }
    table_curves(plan);
}

double plan_part(const map_plan *plan, std::int64_t side, bool coarse, map_plan *part)
{
    double share = 0.0;
    for (int i = 0; i < plan->Layers; ++i)
        share += holds_layer(plan->Layer[i], side) ? plan->Layer[i].Weight : 0.0;
    share /= plan->Top;
    part->Seed = plan->Seed;
    part->Size = coarse ? side : plan->Size;
    part->Top = plan->Top;
    part->Layers = 0;
    for (int i = 0; i < plan->Layers; ++i) {
        const map_layer &l = plan->Layer[i];
        if (holds_layer(l, side) != coarse)
            continue;
        map_layer &to = part->Layer[part->Layers++];
        to = l;
        if (coarse) {
            to.Factor = side / l.Side;
            to.Weight = static_cast<float>(l.Weight / share);
        }
    }
    table_curves(part);
    return share;
}

namespace {

// Columns are computed this many at a time, so that every layer's rows stay in the cache.
constexpr int tile_cols = 512;
static_assert(tabled_factor >= tile_cols, "a block wider than the table wraps at most once in a tile");

// A tile that lies between this few seeds of a layer goes down the layer's block rows faster
// than along them: it takes their seeds several rows at a time.
constexpr int narrow_seeds = 4;

// One layer's view of the current tile: the weight of each column's right-hand seed, the
// seeds the tile's columns lie between, and the two seed rows of the current block row, each
// already blended along the row.
struct layer_tile {
    const float *Wx; // into the layer's curve where the tile lies in one block, else CopyWx
    int Seeds;       // how many seeds from the first column's left-hand one
    float CopyWx[tile_cols];
    std::int64_t CopyT; // the step and width CopyWx holds from the curve, or -1
    int CopyN;
    float SeedRow[tile_cols + 1];
    // A narrow tile's seeds for the next block rows, drawn together: row AheadRow + k (modulo
    // the side) at Ahead[k * Seeds]; AheadRow is -1 when none are.
    float Ahead[seed_rows_at_once * narrow_seeds];
    std::int64_t AheadRow;
    std::int64_t SeedCol, First; // the first column's left-hand seed, and its step from it
    float Rows[2][tile_cols];
    float *Upper, *Lower; // the two of Rows, which change places as the rows move down a block
    std::int64_t Row;     // the seed row blended into Upper, or -1
    const float *Curve;   // the layer's weights, or null where they are worked out as needed
    blend_turns Turns;    // from which they are worked out: its Factor 0 until first needed
    std::int64_t T, J;    // the current map row: its step in its block, and its block
};

// The columns x0 .. x0 + n - 1 (x0 < N) in layer l, whose weights are lt->Curve's (null: worked
// out here). They may wrap past N - 1 to 0, where a block ends too (N is a whole number of
// blocks), so the seeds stay consecutive modulo the side. A row-long window starts a tile every
// tile_cols columns: its weights are then read in place, or copied once for blocks narrower
// than the tile, whose every tile starts at the same step.
void start_tile(const map_layer &l, std::int64_t x0, int n, layer_tile *lt)
{
    const std::int64_t f = l.Factor, t = x0 % f;
    const float *curve = lt->Curve;
    const int seeds = static_cast<int>((t + n - 1) / f) + 2;
    // The tiles along one block of a wide layer lie between the same seeds: the rows drawn
    // ahead for one serve the next.
    if (lt->SeedCol != x0 / f || lt->Seeds != seeds)
        lt->AheadRow = -1;
    lt->SeedCol = x0 / f;
    lt->First = t;
    lt->Seeds = seeds;
    if (curve == nullptr) {
        fill_blend_weights(t, &lt->Turns, n, lt->CopyWx);
        lt->Wx = lt->CopyWx;
        lt->CopyT = -1;
    } else if (t + n <= f) {
        lt->Wx = curve + t;
    } else {
        if (lt->CopyT != t || lt->CopyN != n)
            for (int c = 0; c < n;) {
                const std::int64_t from = c == 0 ? t : 0;
                const int end = f - from < n - c ? c + static_cast<int>(f - from) : n;
                for (const float *w = curve + from - c; c < end; ++c)
                    lt->CopyWx[c] = w[c];
            }
        lt->Wx = lt->CopyWx;
        lt->CopyT = t;
        lt->CopyN = n;
    }
    lt->Upper = lt->Rows[0];
    lt->Lower = lt->Rows[1];
    lt->Row = -1;
}

// A narrow tile's seed row j, as drawn ahead, and how many of the rows drawn with it it begins
// (in *rows): rows j + 1 and on (modulo the side) follow it, lt->Seeds apart.
__attribute__((always_inline)) inline const float *ahead_rows(const map_plan *plan, const map_layer &l, std::int64_t j,
                                                              layer_tile *lt, int *rows)
{
    // Both rows lie in 0 .. side - 1.
    std::int64_t k = j - lt->AheadRow;
    if (k < 0)
        k += l.Side;
    if (lt->AheadRow < 0 || k >= seed_rows_at_once) {
        fill_seed_rows(plan->Seed, l.Index, j, lt->SeedCol, lt->Seeds, l.Side, lt->Ahead);
        lt->AheadRow = j;
        k = 0;
    }
    *rows = seed_rows_at_once - static_cast<int>(k);
    return lt->Ahead + k * lt->Seeds;
}

// Seed row j's lt->Seeds seeds from the tile's first.
__attribute__((always_inline)) inline const float *seed_row(const map_plan *plan, const map_layer &l, std::int64_t j,
                                                            layer_tile *lt)
{
    if (lt->Seeds > narrow_seeds) {
        fill_seed_row(plan->Seed, l.Index, j, lt->SeedCol, lt->Seeds, l.Side, lt->SeedRow);
        return lt->SeedRow;
    }
    int rows;
    return ahead_rows(plan, l, j, lt, &rows);
}

// A tile's n columns (a whole number of blocks F wide, from a block's first) blended from its
// seeds s with the weights wx: each block's columns one fixed run, which the compilers make into
// vector code without the general loop's ends.
template <int F> __attribute__((always_inline)) inline void
blend_whole_blocks(const float *__restrict s, const float *__restrict wx, int n, float *__restrict out)
{
    for (std::ptrdiff_t k = 0; k < n / F; ++k) {
        const float a = s[k], d = s[k + 1] - a;
        for (std::ptrdiff_t t = 0; t < F; ++t)
            out[F * k + t] = a + wx[F * k + t] * d;
    }
}

// Seed row j of the layer blended along the row for the tile's n columns. Inlined into each
// build of fill_rows, so that the AVX2 one runs it as AVX2 too.
__attribute__((always_inline)) inline void blend_seed_row(const map_plan *plan, const map_layer &l, std::int64_t j,
                                                          int n, layer_tile *lt, float *out)
{
    const float *__restrict s = seed_row(plan, l, j, lt), *__restrict wx = lt->Wx;
    // Block by block: a seed and its step to the next are taken once for all the block's columns,
    // which the compilers make into vector code, as they do not with a seed looked up for each
    // column. The narrowest blocks go a whole block at a time between the tile's cut ends.
    // The operations are the same either way: a + w * (b - a).
    const std::int64_t f = l.Factor, first = lt->First;
    const auto blend_run = [&](int k, int c, int end) {
        const float a = s[k], d = s[k + 1] - a;
        for (; c < end; ++c)
            out[c] = a + wx[c] * d;
    };
    if (f == 2 || f == 4 || f == 8 || f == 16) {
        const int head = first == 0 ? 0 : (n < f - first ? n : static_cast<int>(f - first));
        if (head > 0)
            blend_run(0, 0, head);
        const int k = head > 0 ? 1 : 0, whole = static_cast<int>((n - head) / f * f);
        switch (f) {
        case 2:
            blend_whole_blocks<2>(s + k, wx + head, whole, out + head);
            break;
        case 4:
            blend_whole_blocks<4>(s + k, wx + head, whole, out + head);
            break;
        case 8:
            blend_whole_blocks<8>(s + k, wx + head, whole, out + head);
            break;
        default:
            blend_whole_blocks<16>(s + k, wx + head, whole, out + head);
            break;
        }
        if (head + whole < n)
            blend_run(k + static_cast<int>(whole / f), head + whole, n);
        return;
    }
    for (int k = 0, c = 0; c < n; ++k) {
        const std::int64_t rest = f - (k == 0 ? first : 0);
        const int end = n - c < rest ? n : c + static_cast<int>(rest);
        blend_run(k, c, end);
        c = end;
    }
}

// Layer l's one row of a tile of n columns at the weight w down its block, added to the sums
// to (written, for the first layer): a thin window's row, whose two seed rows serve it alone,
// blended into it as they are taken, where the general path keeps them for the rows below.
// blend_seed_row's operations and the general path's, in their order. Blocks wider than a few
// columns only, which make runs long enough for vector code.
constexpr std::int64_t lone_row_block = 16;
__attribute__((always_inline)) inline void add_lone_row(const map_plan *plan, const map_layer &l, float w, bool first,
                                                        int n, layer_tile *lt, float *__restrict to)
{
    const std::int64_t j = lt->J, below = j + 1 < l.Side ? j + 1 : 0;
    // Copied, as taking the row below may draw over it: into the rows the general path keeps
    // (at most tile_cols / lone_row_block + 2 seeds), which then hold none.
    const float *s = seed_row(plan, l, j, lt);
    for (int k = 0; k < lt->Seeds; ++k)
        lt->Upper[k] = s[k];
    lt->Row = -1;
    const float *__restrict su = lt->Upper, *__restrict sd = seed_row(plan, l, below, lt), *__restrict wx = lt->Wx;
    const float upper = l.Weight * (1.0f - w), lower = l.Weight * w;
    const std::int64_t f = l.Factor;
    for (int k = 0, c = 0; c < n; ++k) {
        const float a = su[k], da = su[k + 1] - a, b = sd[k], db = sd[k + 1] - b;
        const std::int64_t rest = f - (k == 0 ? lt->First : 0);
        const int end = n - c < rest ? n : c + static_cast<int>(rest);
        if (first)
            for (; c < end; ++c)
                to[c] = upper * (a + wx[c] * da) + lower * (b + wx[c] * db);
        else
            for (; c < end; ++c)
                to[c] = to[c] + upper * (a + wx[c] * da) + lower * (b + wx[c] * db);
    }
}

// The tile's current row moved down by run rows, within its block row (lt->T + run <= f): past
// the block's last row, the next block's first; past the map's last, its first (N is a whole
// number of blocks).
__attribute__((always_inline)) inline void move_down(const map_layer &l, int run, layer_tile *lt)
{
    lt->T += run;
    if (lt->T == l.Factor) {
        lt->T = 0;
        lt->J = lt->J + 1 < l.Side ? lt->J + 1 : 0;
    }
}

// A tile this narrow, in a layer whose blocks are from 2 to short_block rows high, changes
// block row every few rows, and the general path's work for each change was most of its time.
constexpr int short_cols = 4;
constexpr std::int64_t short_block = 16;

// Rows of one column, F at a time, from the blended values of consecutive block rows (every
// n-th of v): the general path's operations, in its order.
template <std::int64_t F>
__attribute__((always_inline)) inline void add_whole_blocks(const float *upper, const float *lower, const float *v,
                                                            std::ptrdiff_t n, int blocks, float *__restrict to)
{
    for (std::ptrdiff_t q = 0; q < blocks; ++q, to += F) {
        const float u = v[q * n], d = v[(q + 1) * n];
        for (std::int64_t t = 0; t < F; ++t)
            to[t] = to[t] + upper[t] * u + lower[t] * d;
    }
}

// Adds layer l's m rows of a tile of n <= short_cols columns to acc, column by column (or
// writes them there, for the first layer), when its blocks are 2 to short_block rows high and
// its weights tabled: the tile's values at each block row the rows cross, blended along the
// row once (into blended, which holds m / 2 + 2 rows of n), and then each row from the two of
// its block, with the weights of each step taken once for the layer.
__attribute__((always_inline)) inline void add_short_blocks(const map_plan *plan, const map_layer &l, int m, int n,
                                                            bool first, layer_tile *lt, float *__restrict blended,
                                                            float *__restrict acc)
{
    const int f = static_cast<int>(l.Factor), t0 = static_cast<int>(lt->T);
    float upper[short_block], lower[short_block];
    for (int t = 0; t < f; ++t) {
        upper[t] = l.Weight * (1.0f - lt->Curve[t]);
        lower[t] = l.Weight * lt->Curve[t];
    }
    // blend_seed_row's a + w * (b - a), each column's seeds and weight found once for all rows.
    int k[short_cols];
    float wx[short_cols];
    for (int c = 0; c < n; ++c) {
        k[c] = static_cast<int>((lt->First + c) / l.Factor);
        wx[c] = lt->Wx[c];
    }
    // The tile lies between at most narrow_seeds seeds (n <= 4 columns of blocks 2 or more wide):
    // its seed rows are drawn ahead, and each set of them is taken whole.
    const int blocks = (t0 + m - 1) / f + 1, s = lt->Seeds;
    std::int64_t j = lt->J;
    for (int q = 0; q <= blocks;) {
        int rows;
        const float *seeds = ahead_rows(plan, l, j, lt, &rows);
        rows = rows < blocks + 1 - q ? rows : blocks + 1 - q;
        for (int r = 0; r < rows; ++r, ++q, seeds += s)
            for (int c = 0; c < n; ++c) {
                const float a = seeds[k[c]];
                blended[q * n + c] = a + wx[c] * (seeds[k[c] + 1] - a);
            }
        j = (j + rows) % l.Side;
    }
    for (int c = 0; c < n; ++c) {
        float *__restrict column = acc + static_cast<std::ptrdiff_t>(c) * m;
        // The first and last blocks may be cut by the chunk; the ones between are whole.
        for (int q = 0, r = 0; r < m;) {
            const int ts = q == 0 ? t0 : 0, te = f < t0 + m - q * f ? f : t0 + m - q * f;
            const float *v = blended + static_cast<std::ptrdiff_t>(q) * n + c;
            if (!first && ts == 0 && m - r >= f && (f == 2 || f == 4 || f == 8 || f == 16)) {
                const int whole = (m - r) / f;
                switch (f) {
                case 2:
                    add_whole_blocks<2>(upper, lower, v, n, whole, column + r);
                    break;
                case 4:
                    add_whole_blocks<4>(upper, lower, v, n, whole, column + r);
                    break;
                case 8:
                    add_whole_blocks<8>(upper, lower, v, n, whole, column + r);
                    break;
                default:
                    add_whole_blocks<16>(upper, lower, v, n, whole, column + r);
                    break;
                }
                q += whole;
                r += whole * f;
                continue;
            }
            const float u = v[0], d = v[n];
            for (int t = ts; t < te; ++t, ++r)
                column[r] = first ? upper[t] * u + lower[t] * d : column[r] + upper[t] * u + lower[t] * d;
            ++q;
        }
    }
    lt->T = (t0 + m) % f;
    lt->J = (lt->J + (t0 + m) / f) % l.Side;
    lt->Row = -1;
}

} // namespace

// A thin window crosses the widest blocks for each of its cells, where a square one of the same
// cells crosses them once a row or column: their weights, beyond the plan's tables, were then
// nearly all of its time. So a thread keeps them for its later bands, up to this many in all,
// once a band spans a sixteenth of the block: a curve costs the series of half its steps, so
// that bounds its cost by eight bands' weights.
constexpr std::int64_t kept_weights = std::int64_t{1} << 21;
struct kept_curve {
    std::int64_t Factor;
    float *Curve;
};

// The sums of this many cells are made at a time: a few rows of a wide tile, many of a narrow one.
constexpr int acc_cells = 8 * tile_cols;

struct map_scratch {
    float Acc[acc_cells];                          // row by row, or for a tile of at most short_cols, column by column
    float Wy[acc_cells];                           // a run's weights down the rows, where no curve holds them
    float Blended[acc_cells / 2 + 2 * short_cols]; // a narrow tile's values at its block rows
    std::uint16_t Rounded[acc_cells];              // and its samples, before they go to their rows
    layer_tile Layer[max_octaves];
    kept_curve Kept[max_octaves];
    int KeptCurves;
    std::int64_t KeptWeights;
};

map_scratch *create_map_scratch()
{
    auto *scratch = static_cast<map_scratch *>(std::malloc(sizeof(map_scratch)));
    if (scratch != nullptr) {
        scratch->KeptCurves = 0;
        scratch->KeptWeights = 0;
        for (layer_tile &lt : scratch->Layer)
            lt.Turns.Factor = 0;
    }
    return scratch;
}

void free_map_scratch(map_scratch *scratch)
{
    if (scratch == nullptr)
        return;
    for (int i = 0; i < scratch->KeptCurves; ++i)
        std::free(scratch->Kept[i].Curve);
    std::free(scratch);
}

namespace {

// The curve kept for factor f, or null.
const kept_curve *find_kept(std::int64_t f, const map_scratch *scratch)
{
    for (int i = 0; i < scratch->KeptCurves; ++i)
        if (scratch->Kept[i].Factor == f)
            return &scratch->Kept[i];
    return nullptr;
}

// Which of the plan's layers beyond its tables a window of span rows or columns is to keep
// curves for (in keep, by layer): finest first, as every kept layer spares a weight a cell
// whatever its factor, so the budget then keeps as many layers as it can.
void choose_kept(const map_plan *plan, std::int64_t span, const map_scratch *scratch, bool *keep)
{
    std::int64_t room = kept_weights - scratch->KeptWeights;
    int slots = max_octaves - scratch->KeptCurves;
    for (int i = plan->Layers - 1; i >= 0; --i) {
        const map_layer &l = plan->Layer[i];
        keep[i] = l.Curve == nullptr && find_kept(l.Factor, scratch) == nullptr && span >= l.Factor / 16 &&
                  l.Factor <= room && slots > 0;
        if (keep[i]) {
            room -= l.Factor;
            --slots;
        }
    }
}

// Layer l's weights, made from the layer's turns: the plan's table, one the scratch keeps, a
// new one kept when keep says so, or null (then worked out as needed, which the kept ones equal
// bit for bit). A kept curve of a coarser layer holds this one's at every k-th step, k the
// ratio of their factors: step t of f is t / f, which step k t of k f is again before any
// rounding.
const float *find_curve(const map_layer &l, bool keep, const blend_turns *turns, map_scratch *scratch)
{
    if (l.Curve != nullptr)
        return l.Curve;
    if (const kept_curve *kept = find_kept(l.Factor, scratch))
        return kept->Curve;
    if (!keep)
        return nullptr;
    const kept_curve *coarser = nullptr;
    for (int i = 0; i < scratch->KeptCurves; ++i)
        if (scratch->Kept[i].Factor % l.Factor == 0)
            coarser = &scratch->Kept[i];
    // Zeroed (for free, in fresh pages), as the static analysis cannot see that whole_curve's two
    // halves cover every step.
    auto *curve = static_cast<float *>(std::calloc(static_cast<std::size_t>(l.Factor), sizeof(float)));
    if (curve == nullptr)
        return nullptr;
    if (coarser != nullptr)
        for (std::int64_t t = 0, k = coarser->Factor / l.Factor; t < l.Factor; ++t)
            curve[t] = coarser->Curve[t * k];
    else
        fill_blend_curve(turns, curve);
    scratch->Kept[scratch->KeptCurves++] = {l.Factor, curve};
    scratch->KeptWeights += l.Factor;
    return curve;
}

// Made twice, for AVX2 and for any x86-64, and picked by the processor at load time: the same
// IEEE operations, in the same order, so the same samples either way, several at a time.
// Layer by layer over a chunk of rows: each cell still sums its layers in their order, and a
// narrow tile's rows then go side by side, as a wide tile's columns do, rather than one long
// chain of additions a cell.
// The sums go to values where it is not null, and rounded to out where it is not null.
__attribute__((target_clones("avx2", "default"))) void fill_rows(const map_plan *plan, std::int64_t y0,
                                                                 std::int64_t rows, std::int64_t x0, std::int64_t cols,
                                                                 std::uint16_t *out, float *values,
                                                                 std::ptrdiff_t stride, map_scratch *scratch)
{
    const std::int64_t size = plan->Size;
    float *__restrict acc = scratch->Acc; // the shares sum to 1: the plan holds at least one layer
    float *__restrict wy = scratch->Wy;
    bool keep[max_octaves];
    choose_kept(plan, rows > cols ? rows : cols, scratch, keep);
    // Coarsest first: the finer then copy theirs from it.
    for (int i = 0; i < plan->Layers; ++i) {
        const map_layer &l = plan->Layer[i];
        blend_turns *turns = &scratch->Layer[i].Turns;
        if (l.Curve == nullptr && turns->Factor != l.Factor)
            make_blend_turns(l.Factor, turns);
        scratch->Layer[i].Curve = find_curve(l, keep[i], turns, scratch);
        scratch->Layer[i].CopyT = -1;
        scratch->Layer[i].AheadRow = -1;
        scratch->Layer[i].SeedCol = -1;
    }
    for (std::int64_t done = 0; done < cols; done += tile_cols) {
        const int n = cols - done < tile_cols ? static_cast<int>(cols - done) : tile_cols;
        const std::int64_t tx0 = (x0 + done) % size;
        for (int i = 0; i < plan->Layers; ++i) {
            const map_layer &l = plan->Layer[i];
            layer_tile *lt = &scratch->Layer[i];
            start_tile(l, tx0, n, lt);
            lt->T = y0 % size % l.Factor;
            lt->J = y0 % size / l.Factor;
        }
        const std::int64_t chunk = acc_cells / n;
        for (std::int64_t r0 = 0; r0 < rows; r0 += chunk) {
            const int m = static_cast<int>(rows - r0 < chunk ? rows - r0 : chunk);
            for (int i = 0; i < plan->Layers; ++i) {
                const map_layer &l = plan->Layer[i];
                layer_tile *lt = &scratch->Layer[i];
                if (n <= short_cols && lt->Curve != nullptr && l.Factor >= 2 && l.Factor <= short_block) {
                    add_short_blocks(plan, l, m, n, i == 0, lt, scratch->Blended, acc);
                    continue;
                }
                if (m == 1 && n > short_cols && l.Factor > lone_row_block && lt->Row != lt->J) {
                    const float w = lt->Curve != nullptr ? lt->Curve[lt->T]
                                                         : static_cast<float>(calc_blend_weight(lt->T, l.Factor));
                    add_lone_row(plan, l, w, i == 0, n, lt, acc);
                    move_down(l, 1, lt);
                    continue;
                }
                // A run of rows in one block row of the layer, from its seed rows J and below.
                for (int r = 0; r < m;) {
                    const std::int64_t j = lt->J;
                    const std::int64_t below = j + 1 < l.Side ? j + 1 : 0;
                    if (j != lt->Row) {
                        // Moving down one block row, the lower row becomes the upper one.
                        if (lt->Row >= 0 && j == (lt->Row + 1 < l.Side ? lt->Row + 1 : 0))
                            std::swap(lt->Upper, lt->Lower);
                        else
                            blend_seed_row(plan, l, j, n, lt, lt->Upper);
                        blend_seed_row(plan, l, below, n, lt, lt->Lower);
                        lt->Row = j;
                    }
                    const int run = l.Factor - lt->T < m - r ? static_cast<int>(l.Factor - lt->T) : m - r;
                    const float *w = lt->Curve != nullptr ? lt->Curve + lt->T : wy;
                    if (lt->Curve == nullptr)
                        for (int k = 0; k < run; k += tile_cols)
                            fill_blend_weights(lt->T + k, &lt->Turns, run - k < tile_cols ? run - k : tile_cols,
                                               wy + k);
                    const float weight = l.Weight;
                    const float *__restrict u = lt->Upper, *__restrict d = lt->Lower;
                    if (n <= short_cols) {
                        // Column by column, each a run down the rows.
                        for (int c = 0; c < n; ++c) {
                            const float u0 = u[c], d0 = d[c];
                            float *__restrict to = acc + static_cast<std::ptrdiff_t>(c) * m + r;
                            if (i == 0)
                                for (int k = 0; k < run; ++k)
                                    to[k] = weight * (1.0f - w[k]) * u0 + weight * w[k] * d0;
                            else
                                for (int k = 0; k < run; ++k)
                                    to[k] = to[k] + weight * (1.0f - w[k]) * u0 + weight * w[k] * d0;
                        }
                    } else {
                        float *__restrict to = acc + static_cast<std::ptrdiff_t>(r) * n;
                        for (int k = 0; k < run; ++k, to += n) {
                            const float upper = weight * (1.0f - w[k]), lower = weight * w[k];
                            if (i == 0)
                                for (int c = 0; c < n; ++c)
                                    to[c] = upper * u[c] + lower * d[c];
                            else
                                for (int c = 0; c < n; ++c)
                                    to[c] = to[c] + upper * u[c] + lower * d[c];
                        }
                    }
                    r += run;
                    move_down(l, run, lt);
                }
            }
            if (values != nullptr)
                for (int r = 0; r < m; ++r)
                    for (int c = 0; c < n; ++c)
                        values[(r0 + r) * stride + done + c] =
                            n <= short_cols ? acc[c * m + r] : acc[static_cast<std::ptrdiff_t>(r) * n + c];
            if (out == nullptr)
                continue;
            const float top = plan->Top;
            if (n <= short_cols) {
                // Rounded all together first, where the rows are too short for vector code.
                std::uint16_t *__restrict rounded = scratch->Rounded;
                for (int k = 0; k < m * n; ++k) {
                    const float v = acc[k] + 0.5f;
                    rounded[k] = static_cast<std::uint16_t>(static_cast<int>(v < top ? v : top));
                }
                for (int r = 0; r < m; ++r)
                    for (int c = 0; c < n; ++c)
                        out[(r0 + r) * stride + done + c] = rounded[c * m + r];
                continue;
            }
            for (int r = 0; r < m; ++r) {
                std::uint16_t *row = out + (r0 + r) * stride + done;
                const float *sum = acc + static_cast<std::ptrdiff_t>(r) * n;
                for (int c = 0; c < n; ++c) {
                    const float v = sum[c] + 0.5f;
                    row[c] = static_cast<std::uint16_t>(static_cast<int>(v < top ? v : top));
                }
            }
        }
    }
}

} // namespace

void fill_map_rows(const map_plan *plan, std::int64_t y0, std::int64_t rows, std::int64_t x0, std::int64_t cols,
                   std::uint16_t *out, std::ptrdiff_t stride, map_scratch *scratch)
{
    fill_rows(plan, y0, rows, x0, cols, out, nullptr, stride, scratch);
}

void fill_map_values(const map_plan *plan, std::int64_t y0, std::int64_t rows, std::int64_t x0, std::int64_t cols,
                     float *values, std::uint16_t *samples, std::ptrdiff_t stride, map_scratch *scratch)
{
    fill_rows(plan, y0, rows, x0, cols, samples, values, stride, scratch);
}
