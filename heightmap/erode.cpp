#include "erode.h"

#include "progress.h"

#include <cerrno>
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
    float Dt, DtRain, DtG, Keep, Capacity, Erosion, Deposition, DepthLimit, Talus, TalusDiag, HalfSlump;
};

constants make_constants(const erode_params *p)
{
    constants k;
    k.Dt = p->TimeStep;
    k.DtRain = p->TimeStep * p->Rain;
    k.DtG = p->TimeStep * gravity;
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

// The arrays of the grid: b, d and s now and next, and the four outflows, which each cell
// updates only for itself.
struct grid {
    std::int64_t Wid, Hgt;
    float *B, *D, *S, *B2, *D2, *S2;
    float *Fw, *Fe, *Fn, *Fs;
    float *R; // dt / d1, the share of a cell's water that a unit of outflow takes
};

// The four outflows of a cell, west, east, north and south.
struct flows {
    float W, E, N, S;
};

// Step 2 for one cell: f its outflows, d1 its water after rain, h = b + d1 here and at the
// neighbours.
__attribute__((always_inline)) inline flows flow_out(flows f, float d1, float h, float hw, float he, float hn, float hs,
                                                     const constants k)
{
    f.W = above0(f.W + k.DtG * (h - hw));
    f.E = above0(f.E + k.DtG * (h - he));
    f.N = above0(f.N + k.DtG * (h - hn));
    f.S = above0(f.S + k.DtG * (h - hs));
    const float sent = k.Dt * ((f.W + f.E) + (f.N + f.S));
    const float scale = least(1.0f, d1 / most(sent, tiny));
    return {f.W * scale, f.E * scale, f.N * scale, f.S * scale};
}

// A cell as steps 3 to 7 see it: its ground, water after rain and sediment; for a neighbour,
// F is its outflow towards the cell.
struct side {
    float B, S, F, R;
};
struct cell {
    float B, D, S, R;
};

// Steps 3 to 8 for one cell c with outflows f and neighbours w, e, n, s.
__attribute__((always_inline)) inline cell settle_cell(cell c, flows f, side w, side e, side n, side s,
                                                       const constants k)
{
    const float d1 = c.D + k.DtRain;
    const float in = (w.F + e.F) + (n.F + s.F), out = (f.W + f.E) + (f.N + f.S);
    const float water = above0(d1 + k.Dt * (in - out));
    const float wx = ((w.F - f.W) + (f.E - e.F)) * 0.5f, wy = ((n.F - f.N) + (f.S - s.F)) * 0.5f;
    const float dm = (d1 + water) * 0.5f;
    const float du = wx / most(dm, still), dv = wy / most(dm, still);
    const float u = dm > still ? du : 0.0f, v = dm > still ? dv : 0.0f;
    const float speed = __builtin_sqrtf(u * u + v * v);

    const float kept = c.S * (1.0f - least(1.0f, out * c.R));
    const float load = kept + ((w.S * (w.F * w.R) + e.S * (e.F * e.R)) + (n.S * (n.F * n.R) + s.S * (s.F * s.R)));

    const float gx = (e.B - w.B) * 0.5f, gy = (s.B - n.B) * 0.5f;
    const float g2 = gx * gx + gy * gy;
    const float sine = __builtin_sqrtf(g2 / (1.0f + g2));
    const float capacity = k.Capacity * sine * speed * least(dm, k.DepthLimit);
    const float missing = capacity - load;
    const float moved = (missing > 0.0f ? k.Erosion : k.Deposition) * missing;
    return {c.B - moved, water * k.Keep, load + moved, c.R};
}

// The excess of a drop over the talus.
inline float excess(float drop, float talus) { return above0(drop - talus); }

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

__attribute__((always_inline)) inline void flow_at(const float *__restrict b, const float *__restrict d,
                                                   float *__restrict fw, float *__restrict fe, float *__restrict fn,
                                                   float *__restrict fs, float *__restrict per, const rows r,
                                                   std::int64_t x, std::int64_t w, std::int64_t e, const constants k)
{
    const std::int64_t o = r.At + x;
    per[o] = k.Dt / most(d[o] + k.DtRain, tiny);
    const std::int64_t ow = r.At + w, oe = r.At + e, on = r.Up + x, os = r.Down + x;
    const float dr = k.DtRain;
    const flows f = flow_out({fw[o], fe[o], fn[o], fs[o]}, d[o] + dr, b[o] + (d[o] + dr), b[ow] + (d[ow] + dr),
                             b[oe] + (d[oe] + dr), b[on] + (d[on] + dr), b[os] + (d[os] + dr), k);
    fw[o] = f.W;
    fe[o] = f.E;
    fn[o] = f.N;
    fs[o] = f.S;
}

__attribute__((noinline)) void flow_row(const float *__restrict b, const float *__restrict d, float *__restrict fw,
                                        float *__restrict fe, float *__restrict fn, float *__restrict fs,
                                        float *__restrict per, const rows r, const constants k)
{
    flow_at(b, d, fw, fe, fn, fs, per, r, 0, r.Wid - 1, r.Wid > 1 ? 1 : 0, k);
    for (std::int64_t x = 1; x + 1 < r.Wid; ++x)
        flow_at(b, d, fw, fe, fn, fs, per, r, x, x - 1, x + 1, k);
    if (r.Wid > 1)
        flow_at(b, d, fw, fe, fn, fs, per, r, r.Wid - 1, r.Wid - 2, 0, k);
}

__attribute__((always_inline)) inline void
settle_at(const float *__restrict b, const float *__restrict d, const float *__restrict s, const float *__restrict fw,
          const float *__restrict fe, const float *__restrict fn, const float *__restrict fs,
          const float *__restrict per, float *__restrict b2, float *__restrict d2, float *__restrict s2, const rows r,
          std::int64_t x, std::int64_t w, std::int64_t e, const constants k)
{
    const std::int64_t o = r.At + x, ow = r.At + w, oe = r.At + e, on = r.Up + x, os = r.Down + x;
    const side west = {b[ow], s[ow], fe[ow], per[ow]};
    const side east = {b[oe], s[oe], fw[oe], per[oe]};
    const side north = {b[on], s[on], fs[on], per[on]};
    const side south = {b[os], s[os], fn[os], per[os]};
    const cell c = settle_cell({b[o], d[o], s[o], per[o]}, {fw[o], fe[o], fn[o], fs[o]}, west, east, north, south, k);
    b2[o] = c.B;
    d2[o] = c.D;
    s2[o] = c.S;
}

__attribute__((noinline)) void settle_row(const float *__restrict b, const float *__restrict d,
                                          const float *__restrict s, const float *__restrict fw,
                                          const float *__restrict fe, const float *__restrict fn,
                                          const float *__restrict fs, const float *__restrict per, float *__restrict b2,
                                          float *__restrict d2, float *__restrict s2, const rows r, const constants k)
{
    settle_at(b, d, s, fw, fe, fn, fs, per, b2, d2, s2, r, 0, r.Wid - 1, r.Wid > 1 ? 1 : 0, k);
    for (std::int64_t x = 1; x + 1 < r.Wid; ++x)
        settle_at(b, d, s, fw, fe, fn, fs, per, b2, d2, s2, r, x, x - 1, x + 1, k);
    if (r.Wid > 1)
        settle_at(b, d, s, fw, fe, fn, fs, per, b2, d2, s2, r, r.Wid - 1, r.Wid - 2, 0, k);
}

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
    slump_share_at(b, q, r, 0, r.Wid - 1, r.Wid > 1 ? 1 : 0, k);
    for (std::int64_t x = 1; x + 1 < r.Wid; ++x)
        slump_share_at(b, q, r, x, x - 1, x + 1, k);
    if (r.Wid > 1)
        slump_share_at(b, q, r, r.Wid - 1, r.Wid - 2, 0, k);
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
    slump_at(b, q, b2, r, 0, r.Wid - 1, r.Wid > 1 ? 1 : 0, k);
    for (std::int64_t x = 1; x + 1 < r.Wid; ++x)
        slump_at(b, q, b2, r, x, x - 1, x + 1, k);
    if (r.Wid > 1)
        slump_at(b, q, b2, r, r.Wid - 1, r.Wid - 2, 0, k);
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
    progress *Bar;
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
        g.D[i] = g.S[i] = g.Fw[i] = g.Fe[i] = g.Fn[i] = g.Fs[i] = g.R[i] = 0.0f;
    }
    const auto wait = [sh] { pthread_barrier_wait(&sh->Barrier); };
    const auto counted = [sh, index](int done) {
        if (index == 0 && sh->Bar != nullptr)
            update_progress(sh->Bar, done);
    };
    wait();
    const int hydraulic = sh->P->Hydraulic, thermal = sh->P->Thermal;
    int slumped = 0;
    // Each step's two passes go down the thread's rows together, the second a row behind the
    // first, so that a row's new outflows (or shares) are still in the cache when the second
    // reads them. The thread's first and last rows are done first, before the others' second
    // passes read them across the barrier.
    const std::int64_t last = y1 - 1;
    const auto flow = [&](std::int64_t y) { flow_row(g.B, g.D, g.Fw, g.Fe, g.Fn, g.Fs, g.R, rows_around(g, y), k); };
    const auto share = [&](std::int64_t y) { slump_share_row(g.B, g.B2, rows_around(g, y), k); };
    for (int i = 0; i <= hydraulic; ++i) {
        if (i > 0) {
            flow(y0);
            if (last != y0)
                flow(last);
            wait();
            for (std::int64_t y = y0; y < y1; ++y) {
                if (y + 1 < last)
                    flow(y + 1);
                settle_row(g.B, g.D, g.S, g.Fw, g.Fe, g.Fn, g.Fs, g.R, g.B2, g.D2, g.S2, rows_around(g, y), k);
            }
            wait();
            std::swap(g.B, g.B2);
            std::swap(g.D, g.D2);
            std::swap(g.S, g.S2);
            counted(i + slumped);
        }
        const int due = hydraulic == 0 ? thermal : static_cast<int>(static_cast<std::int64_t>(i) * thermal / hydraulic);
        for (; slumped < due; ++slumped) {
            // The spare arrays of the next b and d hold the shares and then the new heights.
            share(y0);
            if (last != y0)
                share(last);
            wait();
            for (std::int64_t y = y0; y < y1; ++y) {
                if (y + 1 < last)
                    share(y + 1);
                slump_row(g.B, g.B2, g.D2, rows_around(g, y), k);
            }
            wait();
            std::swap(g.B, g.D2);
            counted(i + slumped + 1);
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

int erode_map(std::uint16_t *samples, std::int64_t wid, std::int64_t hgt, const erode_params *p, int threads,
              progress *bar, std::int64_t *held)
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
        return ENOMEM;
    }
    shared sh = {};
    float *a[arrays_per_cell];
    for (int i = 0; i < arrays_per_cell; ++i)
        a[i] = arrays + i * cells;
    sh.G = {wid, hgt, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]};
    sh.K = make_constants(p);
    sh.P = p;
    sh.Samples = samples;
    sh.Scale = p->Relief / 65535.0f;
    sh.Bar = bar;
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
    if (held != nullptr)
        *held = sh.Held;
    return 0;
}
