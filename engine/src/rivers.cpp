#include "rivers.h"

#include "erode.h"
#include "progress.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

river_params default_river_params() { return {0, 128.0f, 0.0005f, 0.03f, 0.45f, 0.05f, 1.0f, 35.0f}; }

namespace {

constexpr double ln2 = 0.6931471805599453, sqrt_half = 0.7071067811865476;

// 1 / k for the series, worked out by the compiler once (correctly rounded, as everywhere).
template <int N> struct reciprocals {
    double Of[N + 1];
    constexpr reciprocals() : Of()
    {
        for (int k = 1; k <= N; ++k)
            Of[k] = 1.0 / k;
    }
};
constexpr reciprocals<27> inverse;

// Cells whose area powers are worked out together.
constexpr int area_batch = 256;

// The bits of a positive, normal double and the double of bits: frexp and ldexp for the series'
// arguments, done on the bits so that a loop of them runs cells side by side.
inline std::uint64_t bits_of(double x)
{
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
inline double of_bits(std::uint64_t b)
{
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// A^m = exp(m ln A) by series for n areas A >= 1, pass by pass over the cells, which the
// compilers make into vector code (A is a map's cells at most, below 2^62, and m <= 1, so
// m ln A < 43 and 2^k below is a normal double):
// - ln A: A = f 2^e with f in [sqrt 1/2, sqrt 2) (frexp on the bits, exact), ln f =
//   2 atanh((f - 1) / (f + 1)) by its series (|s| < 0.172: terms up to s^27 leave less than 1e-20);
// - e^x: x = k ln 2 + r with |r| <= ln 2 / 2, e^r by its Taylor series (terms up to r^18 / 18!
//   leave less than 1e-20), times 2^k exactly (ldexp on the bits).
// A of 1 gives 1 exactly.
// ln A of n areas A >= 1 into x, its first part, by the same series (s, s2, sum and term are
// the caller's room for them).
[[gnu::always_inline]] inline void area_logs(const float *area, int n, double *s, double *s2, double *sum, double *term,
                                             double *x)
{
    for (int i = 0; i < n; ++i) {
        const std::uint64_t b = bits_of(static_cast<double>(area[i]));
        // x = f 2^e with f in [1/2, 1), as frexp gives it.
        double f = of_bits((b & 0x800fffffffffffffULL) | 0x3fe0000000000000ULL);
        double e = static_cast<double>(static_cast<int>((b >> 52) & 0x7ff) - 1022);
        const bool low = f < sqrt_half;
        f = low ? f * 2.0 : f;
        e = low ? e - 1.0 : e;
        s[i] = (f - 1.0) / (f + 1.0);
        s2[i] = s[i] * s[i];
        x[i] = e; // the exponent for now
        term[i] = s[i];
        sum[i] = 0.0;
    }
    for (int k = 1; k <= 27; k += 2)
        for (int i = 0; i < n; ++i) {
            sum[i] += term[i] * inverse.Of[k];
            term[i] *= s2[i];
        }
    for (int i = 0; i < n; ++i)
        x[i] = 2.0 * sum[i] + x[i] * ln2;
}

__attribute__((target_clones("avx2", "default"))) void area_powers(const float *area, int n, double m, double *power)
{
    double s[area_batch], s2[area_batch], sum[area_batch], term[area_batch], x[area_batch];
    area_logs(area, n, s, s2, sum, term, x);
    // x = m ln A; then x = k ln 2 + r, r kept in s and 2^k in s2.
    for (int i = 0; i < n; ++i) {
        x[i] = m * x[i];
        const double k = std::floor(x[i] / ln2 + 0.5);
        s[i] = x[i] - k * ln2;
        s2[i] = of_bits(static_cast<std::uint64_t>(static_cast<std::int64_t>(k) + 1023) << 52);
        term[i] = 1.0;
        sum[i] = 1.0;
    }
    for (int k = 1; k <= 18; ++k)
        for (int i = 0; i < n; ++i) {
            term[i] *= s[i] * inverse.Of[k];
            sum[i] += term[i];
        }
    for (int i = 0; i < n; ++i)
        power[i] = area[i] == 1.0f ? 1.0 : sum[i] * s2[i];
}

// The eight neighbours in a fixed order around a cell (north first, clockwise: grid::around),
// with their distances and the contour lengths that share the cell's water among them.
struct neighbour {
    float Distance, Weight; // Weight: the contour length (0.5, or 0.354 at a corner) over Distance
};
constexpr float diagonal = 1.41421356f;
constexpr float side = 0.5f, corner = 0.354f / diagonal;
constexpr neighbour ring[8] = {{1.0f, side}, {diagonal, corner}, {1.0f, side}, {diagonal, corner},
                               {1.0f, side}, {diagonal, corner}, {1.0f, side}, {diagonal, corner}};

// The flood's queue: cells by (height, the order they were reached in), the least first. Every
// cell pushed ranks above the one last popped (it is no lower, and reached later), so a radix
// heap (Ahuja et al. 1990) serves: an entry sits in the bucket of the highest bit in which its
// key differs from the last popped key's, and is only ever moved to lower buckets. The pops
// come in exactly the order of a binary heap on the same keys.
class flood_queue {
public:
    void push(float height, std::uint32_t order, std::uint32_t cell)
    {
        const std::uint64_t key = (std::uint64_t{sortable(height)} << 32) | order;
        Bucket[bucket_of(key)].push_back({key, cell});
        ++Size;
    }
    bool empty() const { return Size == 0; }
    // The least entry's cell and height, taken out.
    std::uint32_t pop(float *height)
    {
        if (Bucket[0].empty()) {
            int b = 1;
            while (Bucket[b].empty())
                ++b;
            std::uint64_t least = Bucket[b][0].Key;
            for (const entry &e : Bucket[b])
                least = e.Key < least ? e.Key : least;
            Last = least;
            for (const entry &e : Bucket[b])
                Bucket[bucket_of(e.Key)].push_back(e);
            Bucket[b].clear();
        }
        const entry e = Bucket[0].back();
        Bucket[0].pop_back();
        --Size;
        *height = height_of(static_cast<std::uint32_t>(e.Key >> 32));
        return e.Cell;
    }

private:
    struct entry {
        std::uint64_t Key;
        std::uint32_t Cell;
    };
    // The float's bits, made to rank as the floats do (0 and -0 alike).
    static std::uint32_t sortable(float h)
    {
        std::uint32_t b;
        h = h == 0.0f ? 0.0f : h;
        std::memcpy(&b, &h, sizeof b);
        return (b & 0x80000000u) != 0 ? ~b : b | 0x80000000u;
    }
    static float height_of(std::uint32_t b)
    {
        b = (b & 0x80000000u) != 0 ? b & 0x7fffffffu : ~b;
        float h;
        std::memcpy(&h, &b, sizeof h);
        return h;
    }
    int bucket_of(std::uint64_t key) const { return key == Last ? 0 : 64 - __builtin_clzll(key ^ Last); }
    std::vector<entry> Bucket[65];
    std::uint64_t Last = 0;
    std::size_t Size = 0;
};

struct grid {
    std::int64_t Wid, Hgt;
    std::vector<float> B, Filled, Area, Next, InvSum;
    std::vector<std::uint32_t> Receiver, Order;
    std::vector<unsigned char> Base, Seen, Lake;
    flood_queue Queue; // its buckets kept from step to step

    // The cell's eight neighbours in the ring's order, wrapping at the sides.
    void around(std::uint32_t cell, std::uint32_t (&out)[8]) const
    {
        const auto w = static_cast<std::uint32_t>(Wid), h = static_cast<std::uint32_t>(Hgt);
        const std::uint32_t y = cell / w, x = cell - y * w;
        const std::uint32_t up = (y == 0 ? h - 1 : y - 1) * w, row = y * w, down = (y + 1 == h ? 0 : y + 1) * w;
        const std::uint32_t left = x == 0 ? w - 1 : x - 1, right = x + 1 == w ? 0 : x + 1;
        out[0] = up + x;
        out[1] = up + right;
        out[2] = row + right;
        out[3] = down + right;
        out[4] = down + x;
        out[5] = down + left;
        out[6] = row + left;
        out[7] = up + left;
    }
};

void flood(grid &g)
{
    const auto n = static_cast<std::uint32_t>(g.Wid * g.Hgt);
    flood_queue &queue = g.Queue;
    std::uint32_t reached = 0, popped = 0;
    g.Seen.assign(n, 0);
    for (std::uint32_t i = 0; i < n; ++i)
        if (g.Base[i] != 0) {
            g.Seen[i] = 1;
            g.Filled[i] = g.B[i];
            g.Receiver[i] = i;
            queue.push(g.B[i], reached++, i);
        }
    while (!queue.empty()) {
        float height = 0.0f;
        const std::uint32_t cell = queue.pop(&height);
        g.Order[popped++] = cell;
        std::uint32_t next[8];
        g.around(cell, next);
        for (const std::uint32_t m : next) {
            if (g.Seen[m] != 0)
                continue;
            g.Seen[m] = 1;
            g.Filled[m] = g.B[m] > height ? g.B[m] : height;
            g.Receiver[m] = cell;
            queue.push(g.Filled[m], reached++, m);
        }
    }
}

// The grid's arrays for wid x hgt cells, and Next too for the steps. Throws bad_alloc.
void size_grid(grid &g, std::int64_t wid, std::int64_t hgt, bool steps)
{
    const auto n = static_cast<std::size_t>(wid * hgt);
    g.Wid = wid;
    g.Hgt = hgt;
    for (std::vector<float> *v : {&g.B, &g.Filled, &g.Area, &g.InvSum})
        v->resize(n);
    if (steps)
        g.Next.resize(n);
    g.Receiver.resize(n);
    g.Order.resize(n);
    g.Base.resize(n);
    g.Seen.resize(n);
    g.Lake.resize(n);
}

// The water's way over the heights B: the flood, the shares of every cell's water among its
// lower neighbours on the filled terrain (a lake's goes whole to its flood receiver), and the
// drainage area of every cell.
void route(grid &g)
{
    const auto n = static_cast<std::uint32_t>(g.Wid * g.Hgt);
    flood(g);
    std::uint32_t next[8];
    for (std::uint32_t i = 0; i < n; ++i) {
        g.around(i, next);
        float sum = 0.0f;
        for (int k = 0; k < 8; ++k) {
            const float drop = g.Filled[i] - g.Filled[next[k]];
            sum += drop > 0.0f ? drop * ring[k].Weight : 0.0f;
        }
        g.Lake[i] = g.Base[i] == 0 && !(sum > 0.0f) ? 1 : 0;
        g.InvSum[i] = sum > 0.0f ? 1.0f / sum : 0.0f;
    }
    // Downstream from the divides, each cell gathering what its higher neighbours send it, in the
    // ring's order, so that the sums do not depend on the order of cells of equal height.
    for (std::uint32_t k = n; k-- > 0;) {
        const std::uint32_t i = g.Order[k];
        g.around(i, next);
        float area = 1.0f;
        for (int s = 0; s < 8; ++s) {
            const std::uint32_t u = next[s];
            const float drop = g.Filled[u] - g.Filled[i];
            if (g.Lake[u] != 0) {
                if (g.Receiver[u] == i)
                    area += g.Area[u];
            } else if (drop > 0.0f) {
                area += g.Area[u] * (drop * ring[s].Weight * g.InvSum[u]);
            }
        }
        g.Area[i] = area;
    }
}

void step(grid &g, const river_params &p, float talus)
{
    const auto n = static_cast<std::uint32_t>(g.Wid * g.Hgt);
    const float dt = p.TimeStep;
    for (std::uint32_t i = 0; i < n; ++i)
        if (g.Base[i] == 0)
            g.B[i] += p.Uplift * dt;
    // The flood fills each closed depression to its pass: sediment settles in its lake, and the
    // water crosses its flat surface to the pass, which incision then lowers.
    route(g);
    for (std::uint32_t i = 0; i < n; ++i)
        g.B[i] = g.Filled[i];
    std::uint32_t next[8];
    // Upstream from the base level: every receiver's new height is known first. The incision's
    // factors K dt A^m first, into Next (free until the hillslopes).
    const double scale = static_cast<double>(p.Incision) * dt;
    for (std::uint32_t i = 0; i < n; i += area_batch) {
        double power[area_batch];
        const int count = n - i < area_batch ? static_cast<int>(n - i) : area_batch;
        area_powers(&g.Area[i], count, p.Concavity, power);
        for (int c = 0; c < count; ++c)
            g.Next[i + c] = static_cast<float>(scale * power[c]);
    }
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t i = g.Order[k];
        if (g.Base[i] != 0)
            continue;
        const float f = g.Next[i];
        float num = g.B[i], den = 1.0f;
        g.around(i, next);
        if (g.Lake[i] == 0) {
            for (int s = 0; s < 8; ++s) {
                const float drop = g.Filled[i] - g.Filled[next[s]];
                if (drop > 0.0f) {
                    const float c = f * (drop * ring[s].Weight * g.InvSum[i]) / ring[s].Distance;
                    num += c * g.B[next[s]];
                    den += c;
                }
            }
        } else {
            const std::uint32_t r = g.Receiver[i];
            const float distance = (r / g.Wid != i / g.Wid && r % g.Wid != i % g.Wid) ? diagonal : 1.0f;
            const float c = f / distance;
            num += c * g.B[r];
            den += c;
        }
        g.B[i] = num / den;
    }
    // Hillslopes: the nine-point Laplacian, opposite neighbours paired first.
    const float kd = p.Diffusion * dt / 6.0f;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (g.Base[i] != 0) {
            g.Next[i] = g.B[i];
            continue;
        }
        float v[8];
        g.around(i, next);
        for (int k = 0; k < 8; ++k)
            v[k] = g.B[next[k]];
        const float sides = (v[0] + v[4]) + (v[2] + v[6]), corners = (v[1] + v[5]) + (v[3] + v[7]);
        g.Next[i] = g.B[i] + kd * (4.0f * sides + corners - 20.0f * g.B[i]);
    }
    g.B.swap(g.Next);
    // The talus: from the base level up, in the order of the flood, no cell stands higher above a
    // neighbour already passed than the talus allows; what stood above it has slid away.
    g.Seen.assign(n, 0);
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t i = g.Order[k];
        if (g.Base[i] == 0) {
            g.around(i, next);
            for (int s = 0; s < 8; ++s)
                if (g.Seen[next[s]] != 0) {
                    const float most = g.B[next[s]] + talus * ring[s].Distance;
                    g.B[i] = g.B[i] < most ? g.B[i] : most;
                }
        }
        g.Seen[i] = 1;
    }
}

} // namespace

double calc_area_power(float area, double m)
{
    double power = 0;
    area_powers(&area, 1, m, &power);
    return power;
}

void fill_flow_shares(const float *area, std::int64_t n, double cells, float *share)
{
    double s[area_batch], s2[area_batch], sum[area_batch], term[area_batch], x[area_batch];
    double whole = 0;
    const float all = static_cast<float>(cells);
    area_logs(&all, 1, s, s2, sum, term, &whole);
    for (std::int64_t i = 0; i < n; i += area_batch) {
        const int count = n - i < area_batch ? static_cast<int>(n - i) : area_batch;
        area_logs(area + i, count, s, s2, sum, term, x);
        for (int c = 0; c < count; ++c)
            share[i + c] = static_cast<float>(x[c] / whole);
    }
}

map_status route_flow(const float *heights, std::int64_t wid, std::int64_t hgt, float *area)
{
    grid g;
    const auto n = static_cast<std::size_t>(wid * hgt);
    try {
        size_grid(g, wid, hgt, false);
        std::copy(heights, heights + n, g.B.begin());
        float lowest = heights[0];
        for (std::size_t i = 0; i < n; ++i)
            lowest = heights[i] < lowest ? heights[i] : lowest;
        for (std::size_t i = 0; i < n; ++i)
            g.Base[i] = heights[i] == lowest ? 1 : 0;
        route(g);
    } catch (const std::bad_alloc &) {
        return make_status(map_fault::no_memory);
    }
    std::copy(g.Area.begin(), g.Area.end(), area);
    return make_status(map_fault::none);
}

map_status run_rivers(std::uint16_t *samples, std::int64_t wid, std::int64_t hgt, const river_params *p,
                      const progress_callback *progress, std::int64_t *held)
{
    grid g;
    const auto n = static_cast<std::size_t>(wid * hgt);
    try {
        size_grid(g, wid, hgt, true);
    } catch (const std::bad_alloc &) {
        return make_status(map_fault::no_memory);
    }
    const float scale = p->Relief / 65535.0f;
    const auto talus = static_cast<float>(calc_tan_degrees(p->Talus));
    std::uint16_t lowest = 65535;
    for (std::size_t i = 0; i < n; ++i) {
        g.B[i] = static_cast<float>(samples[i]) * scale;
        lowest = samples[i] < lowest ? samples[i] : lowest;
    }
    for (std::size_t i = 0; i < n; ++i)
        g.Base[i] = samples[i] == lowest ? 1 : 0;
    try {
        for (int s = 0; s < p->Steps; ++s) {
            step(g, *p, talus);
            if (!report_progress(progress, s + 1, p->Steps))
                return make_status(map_fault::canceled);
        }
    } catch (const std::bad_alloc &) {
        return make_status(map_fault::no_memory);
    }
    std::int64_t out = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = g.B[i] / scale;
        out += v < -0.5f || v >= 65535.5f ? 1 : 0;
        // Held to the range first, so that adding a half and cutting off the fraction rounds.
        const float rounded = (v < 0.0f ? 0.0f : v > 65535.0f ? 65535.0f : v) + 0.5f;
        samples[i] = static_cast<std::uint16_t>(static_cast<int>(rounded));
    }
    if (held != nullptr)
        *held = out;
    return make_status(map_fault::none);
}
