#include "erode.h"

#include "progress.h"

#include <cstdlib>
#include <pthread.h>
#include <utility>

erode_params default_erode_params()
{
    erode_params p = {};
    p.Relief = 128.0f;
    p.Rain = 0.1f;
    p.Evaporation = 0.5f;
    p.Capacity = 0.3f;
    p.Erosion = 0.03f;
    p.Deposition = 0.03f;
    p.DepthLimit = 0.2f;
    p.TimeStep = 0.05f;
    p.Talus = 35.0f;
    p.Slump = 0.25f;
    return p;
}

std::int64_t calc_erosion_reach(const erode_params *p)
{
    return 2 * (static_cast<std::int64_t>(p->Hydraulic) + p->Thermal);
}

double calc_tan_degrees(double degrees)
{
    // Above 45 degrees, tan x = 1 / tan(90 - x): the series then only meet angles up to pi/4,
    // where cos stays far from 0.
    if (degrees > 45.0)
        return 1.0 / calc_tan_degrees(90.0 - degrees);
    // sin and cos of x <= pi/4 by their series up to x^21 and x^20: the first terms left out
    // are below 1e-20 there.
    const double x = degrees * (3.141592653589793 / 180.0), x2 = x * x;
    double s = x, c = 1.0, st = x, ct = 1.0;
    for (int n = 1; n <= 10; ++n) {
        st *= -x2 / static_cast<double>((2 * n) * (2 * n + 1));
        ct *= -x2 / static_cast<double>((2 * n - 1) * (2 * n));
        s += st;
        c += ct;
    }
    return s / c;
}

namespace {

constexpr float gravity = 9.81f;
constexpr int arrays_per_cell = erode_cell_bytes / sizeof(float);
constexpr float still = 1e-6f; // water shallower than this carries nothing
// Divisors are kept above this, so that every division can be done whether its result is
// taken or not (and several cells at a time); it leaves every result that is taken as it is.
constexpr float tiny = 1e-20f;

inline float above0(float v) { return v > 0.0f ? v : 0.0f; }
inline float least(float a, float b) { return a < b ? a : b; }
inline float most(float a, float b) { return a > b ? a : b; }

// The constants of a run, in single precision once and for all.
struct constants {
    float Dt, DtRain, DtGSide, DtGCorner, Keep, Capacity, Erosion, Deposition, DepthLimit, Talus, TalusDiag, HalfSlump;
};

constants make_constants(const erode_params *p)
{
    constants k;
    k.Dt = p->TimeStep;
    k.DtRain = p->TimeStep * p->Rain;
    k.DtGSide = p->TimeStep * gravity * 0.8f;
    k.DtGCorner = p->TimeStep * gravity * 0.2f;
    k.Keep = 1.0f - p->TimeStep * p->Evaporation;
    k.Capacity = p->Capacity;
    k.Erosion = p->Erosion;
    k.Deposition = p->Deposition;
    k.DepthLimit = p->DepthLimit;
    k.Talus = static_cast<float>(calc_tan_degrees(p->Talus));
    k.TalusDiag = k.Talus * 1.41421356f;
    k.HalfSlump = p->Slump * 0.5f;
    return k;
}

// The arrays of the grid: b, d and s now and next, and the eight outflows, which each cell
// updates only for itself, in the pipes' order: west, east, north, south, north-west,
// south-east, north-east, south-west (so that pipe k ^ 1 is the opposite of pipe k).
constexpr int pipes = 8;
struct grid {
    std::int64_t Wid, Hgt;
    float *B, *D, *S, *B2, *D2, *S2;
    float *F[pipes];
    float *R; // dt / d1, the share of a cell's water that a unit of outflow takes
};

// The neighbours' offsets of the cell at column x of row r, in the pipes' order.
struct around {
    std::int64_t At[pipes];
};

// Each pass below works on one row, cell by cell: a cell is given its column x and those of
// its west and east neighbours, w and e, and the offsets of the rows above, at and below it
// (rows wrap too). A row's first and last cells wrap; the cells between read their
// neighbours straight, so that the compiler can do several at once.
struct rows {
    std::int64_t Wid, Up, At, Down;
};

rows rows_around(const grid &g, std::int64_t y)
{
    return {g.Wid, (y == 0 ? g.Hgt - 1 : y - 1) * g.Wid, y * g.Wid, (y + 1 == g.Hgt ? 0 : y + 1) * g.Wid};
}

__attribute__((always_inline)) inline around neighbours(const rows r, std::int64_t x, std::int64_t w, std::int64_t e)
{
    return {{r.At + w, r.At + e, r.Up + x, r.Down + x, r.Up + w, r.Down + e, r.Up + e, r.Down + w}};
}

// Calls cell(x, w, e) for each cell of a row of wid cells, as above: the first and the last
// wrap, the loop between is the one made into vector code.
template <class Cell> __attribute__((always_inline)) inline void along_row(std::int64_t wid, Cell cell)
{
    cell(0, wid - 1, wid > 1 ? 1 : 0);
    for (std::int64_t x = 1; x + 1 < wid; ++x)
        cell(x, x - 1, x + 1);
    if (wid > 1)
        cell(wid - 1, wid - 2, 0);
}

// Pairs of opposite pipes summed first, then the sides, then the corners: a turned or mirrored
// map sums the same numbers in the same pairs.
__attribute__((always_inline)) inline float sum8(const float (&v)[pipes])
{
    return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

// Step 2 for one cell: its outflows f, its water after rain d1, h = b + d1 here and at the
// neighbours. A pipe to a corner conducts a quarter of one to a side (the weights of the
// isotropic nine-point Laplacian), so that no direction is preferred.
__attribute__((always_inline)) inline void flow_out(float (&f)[pipes], float d1, float h, const float (&hn)[pipes],
                                                    const constants k)
{
    for (int p = 0; p < pipes; ++p)
        f[p] = above0(f[p] + (p < 4 ? k.DtGSide : k.DtGCorner) * (h - hn[p]));
    const float sent = k.Dt * sum8(f);
    const float scale = least(1.0f, d1 / most(sent, tiny));
    for (float &v : f)
        v *= scale;
}

// The eight outflow arrays, each written only through its own pointer, so that the compiler may
// work on several cells at once. The two passes are made for AVX2 too, picked by the processor
// at load time: the same IEEE operations, so the same samples.
#define MAPS_PIPE_PARAMS(q)                                                                                            \
    q float *__restrict f0, q float *__restrict f1, q float *__restrict f2, q float *__restrict f3,                    \
        q float *__restrict f4, q float *__restrict f5, q float *__restrict f6, q float *__restrict f7
#define MAPS_PIPE_ARGS f0, f1, f2, f3, f4, f5, f6, f7

__attribute__((always_inline)) inline void flow_at(const float *__restrict b, const float *__restrict d,
                                                   MAPS_PIPE_PARAMS(), float *__restrict per, const rows r,
                                                   std::int64_t x, std::int64_t w, std::int64_t e, const constants k)
{
    float *const f[pipes] = {MAPS_PIPE_ARGS};
    const std::int64_t o = r.At + x;
    const float dr = k.DtRain;
    per[o] = k.Dt / most(d[o] + dr, tiny);
    const around a = neighbours(r, x, w, e);
    float out[pipes], hn[pipes];
    for (int p = 0; p < pipes; ++p) {
        out[p] = f[p][o];
        hn[p] = b[a.At[p]] + (d[a.At[p]] + dr);
    }
    flow_out(out, d[o] + dr, b[o] + (d[o] + dr), hn, k);
    for (int p = 0; p < pipes; ++p)
        f[p][o] = out[p];
}

__attribute__((target_clones("avx2", "default"))) void flow_row(const float *__restrict b, const float *__restrict d,
                                                                MAPS_PIPE_PARAMS(), float *__restrict per, const rows r,
                                                                const constants k)
{
    along_row(
        r.Wid, [=](std::int64_t x, std::int64_t w, std::int64_t e)
                   __attribute__((always_inline)) { flow_at(b, d, MAPS_PIPE_ARGS, per, r, x, w, e, k); });
}

constexpr float half_diagonal = 0.70710678f; // a corner pipe's flow along each axis

// Steps 3 to 8 for the cell at o: out its outflows, in the neighbours' outflows towards it.
__attribute__((always_inline)) inline void settle_at(const float *__restrict b, const float *__restrict d,
                                                     const float *__restrict s, MAPS_PIPE_PARAMS(const),
                                                     const float *__restrict per, float *__restrict b2,
                                                     float *__restrict d2, float *__restrict s2, const rows r,
                                                     std::int64_t x, std::int64_t w, std::int64_t e, const constants k)
{
    const float *const f[pipes] = {MAPS_PIPE_ARGS};
    const std::int64_t o = r.At + x;
    const around a = neighbours(r, x, w, e);
    float out[pipes], in[pipes], carried[pipes];
    for (int p = 0; p < pipes; ++p) {
        const std::int64_t n = a.At[p];
        out[p] = f[p][o];
        in[p] = f[p ^ 1][n];
        carried[p] = s[n] * (in[p] * per[n]);
    }
    const float d1 = d[o] + k.DtRain;
    const float water = above0(d1 + k.Dt * (sum8(in) - sum8(out)));
    // The net flow through the cell along each axis, the corners' by their share along it.
    const float wx = (((in[0] - out[0]) + (out[1] - in[1])) +
                      half_diagonal * (((in[4] - out[4]) + (out[5] - in[5])) + ((in[7] - out[7]) + (out[6] - in[6])))) *
                     0.5f;
    const float wy = (((in[2] - out[2]) + (out[3] - in[3])) +
                      half_diagonal * (((in[4] - out[4]) + (out[5] - in[5])) + ((in[6] - out[6]) + (out[7] - in[7])))) *
                     0.5f;
    const float dm = (d1 + water) * 0.5f;
    const float du = wx / most(dm, still), dv = wy / most(dm, still);
    const float u = dm > still ? du : 0.0f, v = dm > still ? dv : 0.0f;
    const float speed = __builtin_sqrtf(u * u + v * v);

    const float kept = s[o] * (1.0f - least(1.0f, sum8(out) * per[o]));
    const float load = kept + sum8(carried);

    // The tilt from Sobel's differences, which weigh the corners as the sides' half.
    const float gx =
        ((b[a.At[1]] - b[a.At[0]]) * 2.0f + ((b[a.At[6]] - b[a.At[4]]) + (b[a.At[5]] - b[a.At[7]]))) * 0.125f;
    const float gy =
        ((b[a.At[3]] - b[a.At[2]]) * 2.0f + ((b[a.At[7]] - b[a.At[4]]) + (b[a.At[5]] - b[a.At[6]]))) * 0.125f;
    const float g2 = gx * gx + gy * gy;
    const float sine = __builtin_sqrtf(g2 / (1.0f + g2));
    const float capacity = k.Capacity * sine * speed * least(dm, k.DepthLimit);
    const float missing = capacity - load;
    // Water cuts no deeper than its lowest neighbour: it digs no scour hole, which nothing could
    // drain.
    float lowest = b[a.At[0]];
    for (int p = 1; p < pipes; ++p)
        lowest = least(lowest, b[a.At[p]]);
    const float cut = least(k.Erosion * missing, above0(b[o] - lowest));
    const float moved = missing > 0.0f ? cut : k.Deposition * missing;
    b2[o] = b[o] - moved;
    d2[o] = water * k.Keep;
    s2[o] = load + moved;
}

__attribute__((target_clones("avx2", "default"))) void settle_row(const float *__restrict b, const float *__restrict d,
                                                                  const float *__restrict s, MAPS_PIPE_PARAMS(const),
                                                                  const float *__restrict per, float *__restrict b2,
                                                                  float *__restrict d2, float *__restrict s2,
                                                                  const rows r, const constants k)
{
    along_row(
        r.Wid, [=](std::int64_t x, std::int64_t w, std::int64_t e) __attribute__((always_inline)) {
            settle_at(b, d, s, MAPS_PIPE_ARGS, per, b2, d2, s2, r, x, w, e, k);
        });
}

// The excess of a drop over the talus.
inline float excess(float drop, float talus) { return above0(drop - talus); }

// The eight excesses of cell x of row r over its neighbours: their sum, and the largest.
struct excesses {
    float Sum, Largest;
};

__attribute__((always_inline)) inline excesses excess_sum(const float *__restrict b, const rows r, std::int64_t x,
                                                          std::int64_t w, std::int64_t e, const constants k)
{
    const float h = b[r.At + x];
    const float ew = excess(h - b[r.At + w], k.Talus), ee = excess(h - b[r.At + e], k.Talus);
    const float en = excess(h - b[r.Up + x], k.Talus), es = excess(h - b[r.Down + x], k.Talus);
    const float enw = excess(h - b[r.Up + w], k.TalusDiag), ese = excess(h - b[r.Down + e], k.TalusDiag);
    const float ene = excess(h - b[r.Up + e], k.TalusDiag), esw = excess(h - b[r.Down + w], k.TalusDiag);
    return {((ew + ee) + (en + es)) + ((enw + ese) + (ene + esw)),
            most(most(most(ew, ee), most(en, es)), most(most(enw, ese), most(ene, esw)))};
}

// Thermal, first half: q = HalfSlump * largest / sum, the part of each excess that moves.
__attribute__((always_inline)) inline void slump_share_at(const float *__restrict b, float *__restrict q, const rows r,
                                                          std::int64_t x, std::int64_t w, std::int64_t e,
                                                          const constants k)
{
    const excesses x8 = excess_sum(b, r, x, w, e, k);
    q[r.At + x] = k.HalfSlump * x8.Largest / most(x8.Sum, tiny);
}

__attribute__((noinline)) void slump_share_row(const float *__restrict b, float *__restrict q, const rows r,
                                               const constants k)
{
    along_row(
        r.Wid, [=](std::int64_t x, std::int64_t w, std::int64_t e)
                   __attribute__((always_inline)) { slump_share_at(b, q, r, x, w, e, k); });
}

// Thermal, second half: what the cell gives, and what each higher neighbour gives it.
__attribute__((always_inline)) inline void slump_at(const float *__restrict b, const float *__restrict q,
                                                    float *__restrict b2, const rows r, std::int64_t x, std::int64_t w,
                                                    std::int64_t e, const constants k)
{
    const float h = b[r.At + x];
    const auto from = [&](std::int64_t i, float talus) { return q[i] * excess(b[i] - h, talus); };
    const float given = q[r.At + x] * excess_sum(b, r, x, w, e, k).Sum;
    const float got =
        ((from(r.At + w, k.Talus) + from(r.At + e, k.Talus)) + (from(r.Up + x, k.Talus) + from(r.Down + x, k.Talus))) +
        ((from(r.Up + w, k.TalusDiag) + from(r.Down + e, k.TalusDiag)) +
         (from(r.Up + e, k.TalusDiag) + from(r.Down + w, k.TalusDiag)));
    b2[r.At + x] = (h - given) + got;
}

__attribute__((noinline)) void slump_row(const float *__restrict b, const float *__restrict q, float *__restrict b2,
                                         const rows r, const constants k)
{
    along_row(
        r.Wid, [=](std::int64_t x, std::int64_t w, std::int64_t e)
                   __attribute__((always_inline)) { slump_at(b, q, b2, r, x, w, e, k); });
}

struct shared {
    grid G;
    constants K;
    const erode_params *P;
    std::uint16_t *Samples;
    float Scale; // cell widths a sample step stands for
    int Threads; // 0 until every thread that could be had has started
    pthread_mutex_t Lock;
    pthread_cond_t Opened;
    pthread_barrier_t Barrier;
    const progress_callback *Progress;
    bool Stop;         // set by the first thread between two barriers, when progress says so
    std::int64_t Held; // samples that went past 0..65535, summed under Lock
};

struct worker {
    shared *S;
    int Index;
};

// The whole run, for the rows of one thread; every thread swaps its own view of the arrays in
// the same way, so all agree on which holds what without asking each other.
void run_rows(shared *sh, int index)
{
    grid g = sh->G;
    const constants &k = sh->K;
    const std::int64_t y0 = g.Hgt * index / sh->Threads, y1 = g.Hgt * (index + 1) / sh->Threads;
    const std::int64_t n = g.Wid;
    for (std::int64_t i = y0 * n; i < y1 * n; ++i) {
        g.B[i] = static_cast<float>(sh->Samples[i]) * sh->Scale;
        g.D[i] = g.S[i] = g.R[i] = 0.0f;
        for (float *f : g.F)
            f[i] = 0.0f;
    }
    const auto wait = [sh] { pthread_barrier_wait(&sh->Barrier); };
    // After each step the first thread tells progress, and every thread learns across a barrier
    // whether to stop, so that all stop after the same step.
    const std::int64_t steps = std::int64_t{sh->P->Hydraulic} + sh->P->Thermal;
    const auto counted = [sh, index, steps, &wait](int done) {
        if (sh->Progress == nullptr)
            return false;
        if (index == 0)
            sh->Stop = !report_progress(sh->Progress, done, steps);
        wait();
        return sh->Stop;
    };
    wait();
    const int hydraulic = sh->P->Hydraulic, thermal = sh->P->Thermal;
    int slumped = 0;
    // Each step's two passes go down the thread's rows together, the second a row behind the
    // first, so that a row's new outflows (or shares) are still in the cache when the second
    // reads them. The thread's first and last rows are done first, before the others' second
    // passes read them across the barrier.
    const std::int64_t last = y1 - 1;
    float *const *f = g.F;
    const auto flow = [&](std::int64_t y) {
        flow_row(g.B, g.D, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], g.R, rows_around(g, y), k);
    };
    const auto share = [&](std::int64_t y) { slump_share_row(g.B, g.B2, rows_around(g, y), k); };
    // A step: first's pass over the thread's first and last rows, across the barrier, then
    // first's pass one row ahead of second's down all of them, and the barrier again.
    const auto sweep = [&](const auto &first, const auto &second) {
        first(y0);
        if (last != y0)
            first(last);
        wait();
        for (std::int64_t y = y0; y < y1; ++y) {
            if (y + 1 < last)
                first(y + 1);
            second(y);
        }
        wait();
    };
    const auto settle = [&](std::int64_t y) {
        settle_row(g.B, g.D, g.S, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], g.R, g.B2, g.D2, g.S2,
                   rows_around(g, y), k);
    };
    const auto slump = [&](std::int64_t y) { slump_row(g.B, g.B2, g.D2, rows_around(g, y), k); };
    for (int i = 0; i <= hydraulic; ++i) {
        if (i > 0) {
            sweep(flow, settle);
            std::swap(g.B, g.B2);
            std::swap(g.D, g.D2);
            std::swap(g.S, g.S2);
            if (counted(i + slumped))
                return;
        }
        const int due = hydraulic == 0 ? thermal : static_cast<int>(static_cast<std::int64_t>(i) * thermal / hydraulic);
        for (; slumped < due; ++slumped) {
            // The spare arrays of the next b and d hold the shares and then the new heights.
            sweep(share, slump);
            std::swap(g.B, g.D2);
            if (counted(i + slumped + 1))
                return;
        }
    }
    std::int64_t held = 0;
    for (std::int64_t i = y0 * n; i < y1 * n; ++i) {
        // Held to the range first, so that adding a half and cutting off the fraction rounds.
        const float b = (g.B[i] + g.S[i]) / sh->Scale;
        held += b < -0.5f || b >= 65535.5f ? 1 : 0;
        const float v = least(most(b, 0.0f), 65535.0f) + 0.5f;
        sh->Samples[i] = static_cast<std::uint16_t>(static_cast<int>(v));
    }
    pthread_mutex_lock(&sh->Lock);
    sh->Held += held;
    pthread_mutex_unlock(&sh->Lock);
}

extern "C" void *erode_rows(void *arg)
{
    auto *w = static_cast<worker *>(arg);
    pthread_mutex_lock(&w->S->Lock);
    while (w->S->Threads == 0)
        pthread_cond_wait(&w->S->Opened, &w->S->Lock);
    pthread_mutex_unlock(&w->S->Lock);
    run_rows(w->S, w->Index);
    return nullptr;
}

} // namespace

map_status erode_map(std::uint16_t *samples, std::int64_t wid, std::int64_t hgt, const erode_params *p, int threads,
                     const progress_callback *progress, std::int64_t *held)
{
    const auto cells = static_cast<std::size_t>(wid * hgt);
    auto *arrays = static_cast<float *>(std::malloc(cells * arrays_per_cell * sizeof(float)));
    threads = static_cast<std::int64_t>(threads) > hgt ? static_cast<int>(hgt) : threads;
    auto *ids = static_cast<pthread_t *>(std::malloc(static_cast<std::size_t>(threads) * sizeof(pthread_t)));
    auto *workers = static_cast<worker *>(std::malloc(static_cast<std::size_t>(threads) * sizeof(worker)));
    if (arrays == nullptr || ids == nullptr || workers == nullptr) {
        std::free(arrays);
        std::free(ids);
        std::free(workers);
        return make_status(map_fault::no_memory);
    }
    shared sh = {};
    float *a[arrays_per_cell];
    for (int i = 0; i < arrays_per_cell; ++i)
        a[i] = arrays + i * cells;
    sh.G = {wid, hgt, a[0], a[1], a[2], a[3], a[4], a[5], {a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13]}, a[14]};
    sh.K = make_constants(p);
    sh.P = p;
    sh.Samples = samples;
    sh.Scale = p->Relief / 65535.0f;
    sh.Progress = progress;
    // As many threads as the system gives, down to this one alone: the rows are split among
    // those that started, and the result is the same. They wait at the gate until all are in.
    pthread_mutex_init(&sh.Lock, nullptr);
    pthread_cond_init(&sh.Opened, nullptr);
    int started = 1;
    pthread_attr_t attr; // small stacks: the rows' state is on the heap
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{512} << 10);
    for (; started < threads; ++started) {
        workers[started] = {&sh, started};
        if (pthread_create(&ids[started], &attr, erode_rows, &workers[started]) != 0)
            break;
    }
    pthread_attr_destroy(&attr);
    pthread_mutex_lock(&sh.Lock);
    sh.Threads = started;
    pthread_barrier_init(&sh.Barrier, nullptr, static_cast<unsigned>(started));
    pthread_cond_broadcast(&sh.Opened);
    pthread_mutex_unlock(&sh.Lock);
    run_rows(&sh, 0);
    for (int i = 1; i < started; ++i)
        pthread_join(ids[i], nullptr);
    pthread_barrier_destroy(&sh.Barrier);
    pthread_cond_destroy(&sh.Opened);
    pthread_mutex_destroy(&sh.Lock);
    std::free(arrays);
    std::free(ids);
    std::free(workers);
    if (sh.Stop)
        return make_status(map_fault::canceled);
    if (held != nullptr)
        *held = sh.Held;
    return make_status(map_fault::none);
}
