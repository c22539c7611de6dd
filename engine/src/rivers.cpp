#include "rivers.h"

#include "erode.h"
#include "progress.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <new>
#include <queue>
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

// ln x for x >= 1: x = f 2^e with f in [sqrt 1/2, sqrt 2), ln f = 2 atanh((f - 1) / (f + 1)) by
// its series (|s| < 0.172, so terms up to s^27 leave less than 1e-20).
double log_series(double x)
{
    int e = 0;
    double f = std::frexp(x, &e); // frexp and ldexp are exact
    if (f < sqrt_half) {
        f *= 2.0;
        --e;
    }
    const double s = (f - 1.0) / (f + 1.0), s2 = s * s;
    double term = s, sum = 0.0;
    for (int k = 1; k <= 27; k += 2) {
        sum += term * inverse.Of[k];
        term *= s2;
    }
    return 2.0 * sum + static_cast<double>(e) * ln2;
}

// e^x for 0 <= x <= 50: x = k ln 2 + r with |r| <= ln 2 / 2, e^r by its Taylor series (terms up
// to r^18 / 18! leave less than 1e-20), times 2^k exactly.
double exp_series(double x)
{
    const double k = std::floor(x / ln2 + 0.5);
    const double r = x - k * ln2;
    double term = 1.0, sum = 1.0;
    for (int n = 1; n <= 18; ++n) {
        term *= r * inverse.Of[n];
        sum += term;
    }
    return std::ldexp(sum, static_cast<int>(k));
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

struct flood_entry {
    float Height;
    std::uint32_t Order; // when it was reached: the tie-break among equal heights
    std::uint32_t Cell;
    bool operator>(const flood_entry &o) const { return Height > o.Height || (Height == o.Height && Order > o.Order); }
};

struct grid {
    std::int64_t Wid, Hgt;
    std::vector<float> B, Filled, Area, Next, InvSum;
    std::vector<std::uint32_t> Receiver, Order;
    std::vector<unsigned char> Base, Seen, Lake;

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
    std::priority_queue<flood_entry, std::vector<flood_entry>, std::greater<>> heap;
    std::uint32_t reached = 0, popped = 0;
    g.Seen.assign(n, 0);
    for (std::uint32_t i = 0; i < n; ++i)
        if (g.Base[i] != 0) {
            g.Seen[i] = 1;
            g.Filled[i] = g.B[i];
            g.Receiver[i] = i;
            heap.push({g.B[i], reached++, i});
        }
    while (!heap.empty()) {
        const flood_entry e = heap.top();
        heap.pop();
        g.Order[popped++] = e.Cell;
        std::uint32_t next[8];
        g.around(e.Cell, next);
        for (const std::uint32_t m : next) {
            if (g.Seen[m] != 0)
                continue;
            g.Seen[m] = 1;
            g.Filled[m] = g.B[m] > e.Height ? g.B[m] : e.Height;
            g.Receiver[m] = e.Cell;
            heap.push({g.Filled[m], reached++, m});
        }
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
    flood(g);
    for (std::uint32_t i = 0; i < n; ++i)
        g.B[i] = g.Filled[i];
    // The shares of every cell's water: a lake's goes whole to its flood receiver.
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
    // Upstream from the base level: every receiver's new height is known first.
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t i = g.Order[k];
        if (g.Base[i] != 0)
            continue;
        const auto f =
            static_cast<float>(static_cast<double>(p.Incision) * dt * calc_area_power(g.Area[i], p.Concavity));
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

double calc_area_power(double area, double m) { return area == 1.0 ? 1.0 : exp_series(m * log_series(area)); }

int run_rivers(std::uint16_t *samples, std::int64_t wid, std::int64_t hgt, const river_params *p,
               const progress_callback *progress, std::int64_t *held)
{
    grid g;
    const auto n = static_cast<std::size_t>(wid * hgt);
    try {
        g.Wid = wid;
        g.Hgt = hgt;
        g.B.resize(n);
        g.Filled.resize(n);
        g.Area.resize(n);
        g.Next.resize(n);
        g.Receiver.resize(n);
        g.Order.resize(n);
        g.Base.resize(n);
        g.Seen.resize(n);
        g.Lake.resize(n);
        g.InvSum.resize(n);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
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
                return ECANCELED;
        }
    } catch (const std::bad_alloc &) {
        return ENOMEM;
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
    return 0;
}
