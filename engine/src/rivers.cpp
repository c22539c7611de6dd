#include "rivers.h"

#include "erode.h"
#include "progress.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <sched.h>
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
// heap (Ahuja et al. 1990) on the heights serves: an entry sits in the bucket of the highest bit
// in which its height differs from the last popped one's, and is only ever moved to lower
// buckets. Bucket 0 holds the cells of that height and is a queue: those moved into it at once
// are put in the order they were reached in, and every later push into it was reached later
// still. The pops come in exactly the order of a binary heap on (height, order).
class flood_queue {
public:
    void push(float height, std::uint32_t order, std::uint32_t cell)
    {
        const std::uint32_t key = sortable(height);
        put(bucket_of(key), {key, order, cell});
        ++Size;
    }
    bool empty() const { return Size == 0; }
    // The least entry's cell and height, taken out.
    std::uint32_t pop(float *height)
    {
        std::vector<entry> &now = Bucket[0];
        if (Head == now.size()) {
            now.clear();
            Head = 0;
            const int b = __builtin_ctzll(Held & ~std::uint64_t{1});
            std::vector<entry> &from = Bucket[b];
            Last = Least[b].Key;
            Held &= ~(std::uint64_t{1} << b);
            for (const entry &e : from)
                put(bucket_of(e.Key), e);
            from.clear();
            if (now.size() > 1)
                std::sort(now.begin(), now.end(), [](const entry &x, const entry &y) { return x.Order < y.Order; });
        }
        const entry &e = now[Head++];
        if (Head == now.size())
            Held &= ~std::uint64_t{1};
        --Size;
        *height = height_of(Last);
        return e.Cell;
    }
    // The cell most likely to be taken out next (the least entry, but for what is put in before
    // then), or none when the queue is empty: a guess to fetch its neighbours' lines ahead.
    std::uint32_t guess_next() const
    {
        if (Head < Bucket[0].size())
            return Bucket[0][Head].Cell;
        const std::uint64_t rest = Held & ~std::uint64_t{1};
        return rest != 0 ? Least[__builtin_ctzll(rest)].Cell : none;
    }
    static constexpr std::uint32_t none = 0xffffffffu;

private:
    struct entry {
        std::uint32_t Key, Order, Cell;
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
    int bucket_of(std::uint32_t key) const { return key == Last ? 0 : 32 - __builtin_clz(key ^ Last); }
    // Into bucket b, keeping the least key there (bucket 0's are all Last).
    void put(int b, const entry &e)
    {
        const std::uint64_t bit = std::uint64_t{1} << b;
        if ((Held & bit) == 0 || e.Key < Least[b].Key)
            Least[b] = e;
        Bucket[b].push_back(e);
        Held |= bit;
    }
    std::vector<entry> Bucket[33];
    entry Least[33] = {};   // an entry of the least key of each bucket that holds any
    std::size_t Head = 0;   // bucket 0's next entry
    std::uint64_t Held = 0; // the buckets that hold entries, a bit each (bucket 0's: entries from Head on)
    std::uint32_t Last = 0;
    std::size_t Size = 0;
};

// The passes in the flood's order deal the map out among the threads by square tiles, in turn
// along the rows of tiles: any stretch of the order then falls to the threads in about equal
// parts, and each goes on with its own cells at about the pace of the others. (By strips of
// rows, the stretches where the flood was in one thread's rows kept the others waiting.) The
// tiles are 64 cells a side, or smaller where that leaves fewer than four for each thread.
constexpr int widest_tile_shift = 6, tiles_a_thread = 4;

struct grid {
    std::int64_t Wid, Hgt;
    std::vector<float> B, Filled, Area, Next, InvSum;
    // Receiver: the cell the flood reached a cell from (with the top bit, passed, set from
    // when the flood passes the cell until find_shares). Order: each thread's cells in the
    // flood's order, the threads' one after another, from Start[t] on.
    std::vector<std::uint32_t> Receiver, Order, Start;
    // Before: a bit for each neighbour, in the ring's order, that the flood passed before the cell.
    std::vector<unsigned char> Base, Seen, Lake, Before;
    std::vector<std::uint16_t> Owner; // the thread of each tile, row by row of tiles
    std::uint32_t TilesX = 0;
    int TileShift = 0; // a tile's side is 2^TileShift
    flood_queue Queue; // its buckets kept from step to step
};

// The grid's arrays as pointers held in the passes' own variables: a store into a byte array may
// alias anything, and through the vectors every such store would have the arrays' addresses
// loaded again.
struct arrays {
    std::uint32_t Wid, Hgt, Cells;
    float *B, *Filled, *Area, *Next, *InvSum;
    std::uint32_t *Receiver, *Order;
    unsigned char *Base, *Seen, *Lake, *Before;

    // The cell's eight neighbours in the ring's order, wrapping at the sides.
    void around(std::uint32_t cell, std::uint32_t (&out)[8]) const
    {
        const std::uint32_t y = cell / Wid, x = cell - y * Wid;
        const std::uint32_t up = (y == 0 ? Hgt - 1 : y - 1) * Wid, row = y * Wid,
                            down = (y + 1 == Hgt ? 0 : y + 1) * Wid;
        const std::uint32_t left = x == 0 ? Wid - 1 : x - 1, right = x + 1 == Wid ? 0 : x + 1;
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
arrays arrays_of(grid &g)
{
    const auto w = static_cast<std::uint32_t>(g.Wid), h = static_cast<std::uint32_t>(g.Hgt);
    return {w,
            h,
            w * h,
            g.B.data(),
            g.Filled.data(),
            g.Area.data(),
            g.Next.data(),
            g.InvSum.data(),
            g.Receiver.data(),
            g.Order.data(),
            g.Base.data(),
            g.Seen.data(),
            g.Lake.data(),
            g.Before.data()};
}

// Marks a cell the flood has not reached yet, in Receiver, and a cell it has passed (the cells
// are at most max_river_cells, so no index with passed set reads as unreached).
constexpr std::uint32_t unreached = 0xffffffffu, passed = 0x80000000u;

// The flood from the base level, over cells whose Receiver is all unreached: Filled (B's array
// filled in place, then swapped into Filled, so that a reached cell's height is read and
// written on one line), Receiver (with passed set), Order and Before. Throws bad_alloc when
// the queue cannot grow.
void flood(grid &g)
{
    const arrays a = arrays_of(g);
    const std::uint32_t n = a.Cells;
    flood_queue &queue = g.Queue;
    const std::uint16_t *const owner = g.Owner.data();
    std::uint32_t reached = 0;
    std::vector<std::uint32_t> at(g.Start.begin(), g.Start.end() - 1);
    for (std::uint32_t i = 0; i < n; ++i)
        if (a.Base[i] != 0) {
            a.Receiver[i] = i;
            queue.push(a.B[i], reached++, i);
        }
    while (!queue.empty()) {
        float height = 0.0f;
        const std::uint32_t cell = queue.pop(&height);
        const std::uint32_t y = cell / a.Wid, x = cell - y * a.Wid;
        a.Order[at[owner[(y >> g.TileShift) * g.TilesX + (x >> g.TileShift)]]++] = cell;
        std::uint32_t next[8];
        a.around(cell, next);
        // The neighbours' marks first, so that the loop over the unreached ones is the only
        // branch that depends on the map (the test in it is for a map under three cells wide,
        // whose neighbours repeat). The heights' lines of the rows above and below are asked
        // for before, so that their misses overlap those of the marks, not follow them.
        unsigned fresh = 0, before = 0;
        for (const int k : {0, 4, 1, 5, 7, 3})
            __builtin_prefetch(&a.B[next[k]], 1);
        // The lines of the cell likely taken next, fetched while this one is worked on.
        if (const std::uint32_t ahead = queue.guess_next(); ahead != flood_queue::none) {
            const std::uint32_t up = ahead >= a.Wid ? ahead - a.Wid : ahead,
                                down = ahead + a.Wid < n ? ahead + a.Wid : ahead;
            for (const std::uint32_t c : {up, ahead, down}) {
                __builtin_prefetch(&a.Receiver[c], 1);
                __builtin_prefetch(&a.B[c], 1);
            }
        }
        for (int k = 0; k < 8; ++k) {
            const std::uint32_t r = a.Receiver[next[k]];
            fresh |= (r == unreached ? 1u : 0u) << k;
            before |= (r != unreached && (r & passed) != 0 ? 1u : 0u) << k;
        }
        // Marked after, so that on a map under three cells wide the cell is not before itself.
        a.Before[cell] = static_cast<unsigned char>(before);
        a.Receiver[cell] |= passed;
        for (; fresh != 0; fresh &= fresh - 1) {
            const std::uint32_t m = next[__builtin_ctz(fresh)];
            if (a.Receiver[m] != unreached)
                continue;
            const float filled = a.B[m] > height ? a.B[m] : height;
            a.B[m] = filled;
            a.Receiver[m] = cell;
            queue.push(filled, reached++, m);
        }
    }
    g.B.swap(g.Filled);
}

// Deals g's tiles out among threads threads (at most 65536), and sets where each one's cells
// begin in Order. Throws bad_alloc, but not when the grid's tiles were dealt before among as
// many threads or more.
void deal_tiles(grid &g, int threads)
{
    const auto wid = static_cast<std::uint32_t>(g.Wid), hgt = static_cast<std::uint32_t>(g.Hgt);
    const auto tiles_of = [&](int shift) {
        const std::uint32_t side = 1u << shift;
        return static_cast<std::int64_t>((hgt + side - 1) >> shift) * ((wid + side - 1) >> shift);
    };
    g.TileShift = widest_tile_shift;
    while (g.TileShift > 0 && tiles_of(g.TileShift) < static_cast<std::int64_t>(tiles_a_thread) * threads)
        --g.TileShift;
    const std::uint32_t tile_side = 1u << g.TileShift, tiles_y = (hgt + tile_side - 1) / tile_side;
    g.TilesX = (wid + tile_side - 1) / tile_side;
    g.Owner.resize(static_cast<std::size_t>(tiles_y) * g.TilesX);
    g.Start.assign(static_cast<std::size_t>(threads) + 1, 0);
    for (std::uint32_t ty = 0; ty < tiles_y; ++ty)
        for (std::uint32_t tx = 0; tx < g.TilesX; ++tx) {
            const std::uint32_t tile = ty * g.TilesX + tx, t = tile % static_cast<std::uint32_t>(threads);
            const std::uint32_t rows = std::min(tile_side, hgt - ty * tile_side),
                                cols = std::min(tile_side, wid - tx * tile_side);
            g.Owner[tile] = static_cast<std::uint16_t>(t);
            g.Start[t + 1] += rows * cols;
        }
    for (int t = 0; t < threads; ++t)
        g.Start[static_cast<std::size_t>(t) + 1] += g.Start[static_cast<std::size_t>(t)];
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
    g.Before.resize(n);
    deal_tiles(g, 1);
}

// The passes of a river step, shared by the threads of a run. The flood is one thread's; the
// passes over the rows split the rows among the threads, as erosion does; the passes in the
// flood's order (the drainage area, the incision and the talus) give each thread the cells of
// its own tiles, taken in that order, and a cell that one of them reads is waited for until its
// thread has marked it done (Seen, cleared before each of them). A cell reads only cells that
// come before it in the pass's order, so some cell can always go on, and every cell is worked
// out from the same values as on one thread: the same bytes for any number of threads.
struct team {
    grid *G;
    const river_params *P;
    float Talus;
    int Threads; // 0 until every thread that could be had has started
    pthread_mutex_t Lock;
    pthread_cond_t Opened;
    pthread_barrier_t Barrier;
    const progress_callback *Progress;
    bool Stop;   // set by the first thread between two barriers: progress said so, or no memory
    bool Failed; // the flood's queue could not grow
};

struct member {
    team *T;
    int Index;
};

// Waits until another thread marks a cell done: what it stored before is then seen here. Out of
// line, so that the loops that might call it keep their registers.
[[gnu::noinline, gnu::cold]] void await_done(const unsigned char *done)
{
    for (int spins = 0; __atomic_load_n(done, __ATOMIC_ACQUIRE) == 0; ++spins)
        if (spins >= 256)
            sched_yield();
}

// One thread's part of the steps: the cells From..To - 1 (whole rows) in the passes over the
// rows, and those of Order[First..Last - 1] in the passes in the flood's order.
struct share_of_work {
    std::uint32_t From, To, First, Last;
};

// What the passes in the flood's order ask of the others, compiled apart for a thread alone
// (Shared false), whose loops then hold no test for the others at all.
template <bool Shared> struct team_work {
    const share_of_work &W;
    // Waits for cell i when its thread has not marked it done yet.
    void need(const unsigned char *seen, std::uint32_t i) const
    {
        if (Shared && __atomic_load_n(&seen[i], __ATOMIC_ACQUIRE) == 0)
            await_done(&seen[i]);
    }
    // Marks cell i done, for the others too.
    void done(unsigned char *seen, std::uint32_t i) const
    {
        if (Shared)
            __atomic_store_n(&seen[i], 1, __ATOMIC_RELEASE);
        else
            seen[i] = 1;
    }
};

// Calls cell(i) for each cell i of w's in the flood's order (or from its end, backwards).
template <bool Shared, class Cell> __attribute__((always_inline)) inline void
in_order(const arrays &a, const team_work<Shared> &w, bool backwards, Cell cell)
{
    for (std::uint32_t n = w.W.First; n < w.W.Last; ++n)
        cell(a.Order[backwards ? w.W.Last - 1 - (n - w.W.First) : n]);
}

// The whole map as one thread's.
share_of_work all_of(const grid &g)
{
    const auto n = static_cast<std::uint32_t>(g.Wid * g.Hgt);
    return {0, n, 0, n};
}

// Each cell's share of its water for its lower neighbours (Lake and InvSum), for the cells of w.
void find_shares(grid &g, const share_of_work &w)
{
    const arrays a = arrays_of(g);
    std::uint32_t next[8];
    for (std::uint32_t i = w.From; i < w.To; ++i) {
        a.around(i, next);
        float sum = 0.0f;
        for (int k = 0; k < 8; ++k) {
            const float drop = a.Filled[i] - a.Filled[next[k]];
            sum += drop > 0.0f ? drop * ring[k].Weight : 0.0f;
        }
        a.Lake[i] = a.Base[i] == 0 && !(sum > 0.0f) ? 1 : 0;
        a.Receiver[i] &= ~passed;
        a.InvSum[i] = sum > 0.0f ? 1.0f / sum : 0.0f;
        a.Seen[i] = 0;
    }
}

// Downstream from the divides, each cell gathering what its higher neighbours send it, in the
// ring's order, so that the sums do not depend on the order of cells of equal height.
template <bool Shared> void gather_areas(grid &g, const share_of_work &part)
{
    const team_work<Shared> w = {part};
    const arrays a = arrays_of(g);
    in_order(a, w, true, [&](std::uint32_t i) {
        std::uint32_t next[8];
        a.around(i, next);
        float area = 1.0f;
        for (int s = 0; s < 8; ++s) {
            const std::uint32_t u = next[s];
            const float drop = a.Filled[u] - a.Filled[i];
            if (a.Lake[u] != 0) {
                if (a.Receiver[u] == i) {
                    w.need(a.Seen, u);
                    area += a.Area[u];
                }
            } else if (drop > 0.0f) {
                w.need(a.Seen, u);
                area += a.Area[u] * (drop * ring[s].Weight * a.InvSum[u]);
            }
        }
        a.Area[i] = area;
        w.done(a.Seen, i);
    });
}

// The incision's factors K dt A^m into Next, and B from the filled heights, for the cells of w.
void prepare_incision(grid &g, const share_of_work &w, double scale, double m)
{
    const arrays a = arrays_of(g);
    for (std::uint32_t i = w.From; i < w.To; i += area_batch) {
        double power[area_batch];
        const int count = w.To - i < area_batch ? static_cast<int>(w.To - i) : area_batch;
        area_powers(&a.Area[i], count, m, power);
        for (int c = 0; c < count; ++c) {
            a.Next[i + c] = static_cast<float>(scale * power[c]);
            a.B[i + c] = a.Filled[i + c];
            a.Seen[i + c] = 0;
        }
    }
}

// Upstream from the base level: every receiver's new height is known first. The incision's
// factors are in Next.
template <bool Shared> void incise(grid &g, const share_of_work &part)
{
    const team_work<Shared> w = {part};
    const arrays a = arrays_of(g);
    in_order(a, w, false, [&](std::uint32_t i) {
        if (a.Base[i] == 0) {
            std::uint32_t next[8];
            const float f = a.Next[i];
            float num = a.B[i], den = 1.0f;
            a.around(i, next);
            if (a.Lake[i] == 0) {
                for (int s = 0; s < 8; ++s) {
                    const float drop = a.Filled[i] - a.Filled[next[s]];
                    if (drop > 0.0f) {
                        const float c = f * (drop * ring[s].Weight * a.InvSum[i]) / ring[s].Distance;
                        w.need(a.Seen, next[s]);
                        num += c * a.B[next[s]];
                        den += c;
                    }
                }
            } else {
                const std::uint32_t r = a.Receiver[i];
                const float distance = (r / a.Wid != i / a.Wid && r % a.Wid != i % a.Wid) ? diagonal : 1.0f;
                const float c = f / distance;
                w.need(a.Seen, r);
                num += c * a.B[r];
                den += c;
            }
            a.B[i] = num / den;
        }
        w.done(a.Seen, i);
    });
}

// Hillslopes: the nine-point Laplacian of B into Next, opposite neighbours paired first, for the
// cells of w.
void diffuse(grid &g, const share_of_work &w, float kd)
{
    const arrays a = arrays_of(g);
    std::uint32_t next[8];
    for (std::uint32_t i = w.From; i < w.To; ++i) {
        a.Seen[i] = 0;
        if (a.Base[i] != 0) {
            a.Next[i] = a.B[i];
            continue;
        }
        float v[8];
        a.around(i, next);
        for (int k = 0; k < 8; ++k)
            v[k] = a.B[next[k]];
        const float sides = (v[0] + v[4]) + (v[2] + v[6]), corners = (v[1] + v[5]) + (v[3] + v[7]);
        a.Next[i] = a.B[i] + kd * (4.0f * sides + corners - 20.0f * a.B[i]);
    }
}

// The talus: from the base level up, in the order of the flood, no cell stands higher above a
// neighbour already passed (Before) than the talus allows; what stood above it has slid away.
template <bool Shared> void slide(grid &g, const share_of_work &part, float talus)
{
    const team_work<Shared> w = {part};
    const arrays a = arrays_of(g);
    in_order(a, w, false, [&](std::uint32_t i) {
        if (a.Base[i] == 0) {
            std::uint32_t next[8];
            a.around(i, next);
            for (int s = 0; s < 8; ++s) {
                const std::uint32_t m = next[s];
                if ((a.Before[i] >> s & 1) == 0)
                    continue;
                w.need(a.Seen, m);
                const float most = a.B[m] + talus * ring[s].Distance;
                a.B[i] = a.B[i] < most ? a.B[i] : most;
            }
        }
        w.done(a.Seen, i);
    });
}

// The water's way over the heights B, on one thread: the flood, the shares of every cell's
// water among its lower neighbours on the filled terrain (a lake's goes whole to its flood
// receiver), and the drainage area of every cell.
void route(grid &g)
{
    g.Receiver.assign(g.Receiver.size(), unreached);
    flood(g);
    find_shares(g, all_of(g));
    gather_areas<false>(g, all_of(g));
}

// The steps, for one thread of the team.
void run_steps(team *t, int index)
{
    grid &g = *t->G;
    const river_params &p = *t->P;
    const std::int64_t y0 = g.Hgt * index / t->Threads, y1 = g.Hgt * (index + 1) / t->Threads;
    const auto from = static_cast<std::uint32_t>(y0 * g.Wid), to = static_cast<std::uint32_t>(y1 * g.Wid);
    const bool shared = t->Threads > 1;
    const share_of_work w = {from, to, g.Start[static_cast<std::size_t>(index)],
                             g.Start[static_cast<std::size_t>(index) + 1]};
    const auto wait = [t] { pthread_barrier_wait(&t->Barrier); };
    const float dt = p.TimeStep;
    for (int s = 0; s < p.Steps; ++s) {
        {
            const arrays a = arrays_of(g);
            for (std::uint32_t i = w.From; i < w.To; ++i) {
                if (a.Base[i] == 0)
                    a.B[i] += p.Uplift * dt;
                a.Receiver[i] = unreached;
            }
        }
        wait();
        // The flood fills each closed depression to its pass: sediment settles in its lake, and
        // the water crosses its flat surface to the pass, which incision then lowers.
        if (index == 0) {
            try {
                flood(g);
            } catch (const std::bad_alloc &) {
                t->Failed = t->Stop = true;
            }
        }
        wait();
        if (t->Failed)
            return;
        find_shares(g, w);
        wait();
        shared ? gather_areas<true>(g, w) : gather_areas<false>(g, w);
        wait();
        prepare_incision(g, w, static_cast<double>(p.Incision) * dt, p.Concavity);
        wait();
        shared ? incise<true>(g, w) : incise<false>(g, w);
        wait();
        diffuse(g, w, p.Diffusion * dt / 6.0f);
        wait();
        if (index == 0)
            g.B.swap(g.Next);
        wait();
        shared ? slide<true>(g, w, t->Talus) : slide<false>(g, w, t->Talus);
        // The first thread tells progress, and every thread learns across the barrier whether
        // to stop, so that all stop after the same step.
        if (index == 0 && !report_progress(t->Progress, s + 1, p.Steps))
            t->Stop = true;
        wait();
        if (t->Stop)
            return;
    }
}

extern "C" void *river_thread(void *arg)
{
    auto *m = static_cast<member *>(arg);
    pthread_mutex_lock(&m->T->Lock);
    while (m->T->Threads == 0)
        pthread_cond_wait(&m->T->Opened, &m->T->Lock);
    pthread_mutex_unlock(&m->T->Lock);
    run_steps(m->T, m->Index);
    return nullptr;
}

// The steps of p on g, on up to threads threads (fewer when the system gives no more).
// Returns success, or no_memory or canceled.
map_status run_team(grid &g, const river_params &p, int threads, const progress_callback *progress)
{
    threads = static_cast<std::int64_t>(threads) > g.Hgt ? static_cast<int>(g.Hgt) : threads;
    std::vector<pthread_t> ids;
    std::vector<member> members;
    try {
        ids.resize(static_cast<std::size_t>(threads));
        members.resize(static_cast<std::size_t>(threads));
    } catch (const std::bad_alloc &) {
        return make_status(map_fault::no_memory);
    }
    try {
        deal_tiles(g, threads);
    } catch (const std::bad_alloc &) {
        return make_status(map_fault::no_memory);
    }
    team t = {&g, &p, static_cast<float>(calc_tan_degrees(p.Talus)), 0, {}, {}, {}, progress, false, false};
    pthread_mutex_init(&t.Lock, nullptr);
    pthread_cond_init(&t.Opened, nullptr);
    int started = 1;
    pthread_attr_t attr; // small stacks: the state is on the heap
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{512} << 10);
    for (; started < threads; ++started) {
        members[static_cast<std::size_t>(started)] = {&t, started};
        if (pthread_create(&ids[static_cast<std::size_t>(started)], &attr, river_thread,
                           &members[static_cast<std::size_t>(started)]) != 0)
            break;
    }
    pthread_attr_destroy(&attr);
    deal_tiles(g, started);
    pthread_mutex_lock(&t.Lock);
    t.Threads = started;
    pthread_barrier_init(&t.Barrier, nullptr, static_cast<unsigned>(started));
    pthread_cond_broadcast(&t.Opened);
    pthread_mutex_unlock(&t.Lock);
    run_steps(&t, 0);
    for (int i = 1; i < started; ++i)
        pthread_join(ids[static_cast<std::size_t>(i)], nullptr);
    pthread_barrier_destroy(&t.Barrier);
    pthread_cond_destroy(&t.Opened);
    pthread_mutex_destroy(&t.Lock);
    return make_status(t.Failed ? map_fault::no_memory : t.Stop ? map_fault::canceled : map_fault::none);
}

// too_many_cells for a wid x hgt grid past max_river_cells, else success.
map_status check_cells(std::int64_t wid, std::int64_t hgt)
{
    map_status s = make_status(hgt > 0 && wid > max_river_cells / hgt ? map_fault::too_many_cells : map_fault::none);
    if (failed(s)) {
        s.N[0] = hgt;
        s.N[1] = wid;
        s.N[2] = max_river_cells;
    }
    return s;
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
    if (const map_status s = check_cells(wid, hgt); failed(s))
        return s;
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

map_status run_rivers(std::uint16_t *samples, std::int64_t wid, std::int64_t hgt, const river_params *p, int threads,
                      const progress_callback *progress, std::int64_t *held)
{
    if (const map_status s = check_cells(wid, hgt); failed(s))
        return s;
    grid g;
    const auto n = static_cast<std::size_t>(wid * hgt);
    try {
        size_grid(g, wid, hgt, true);
    } catch (const std::bad_alloc &) {
        return make_status(map_fault::no_memory);
    }
    const float scale = p->Relief / 65535.0f;
    std::uint16_t lowest = 65535;
    for (std::size_t i = 0; i < n; ++i) {
        g.B[i] = static_cast<float>(samples[i]) * scale;
        lowest = samples[i] < lowest ? samples[i] : lowest;
    }
    for (std::size_t i = 0; i < n; ++i)
        g.Base[i] = samples[i] == lowest ? 1 : 0;
    const map_status run = run_team(g, *p, threads, progress);
    if (failed(run))
        return run;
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
