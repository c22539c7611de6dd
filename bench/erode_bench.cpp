// The erosion's speed, each step beside its reference in the same loop, the ratios as counters:
//   hydraulic/N, thermal/N  a step on every thread (the run's time less that of a run of no
//                           steps, over the steps), against one copy of the whole state (ten
//                           float arrays) over as many threads: the memory floor
//   threads/N               a hydraulic step on one thread against one on every thread
//   plain/N                 a hydraulic step on one thread, against a plain two-buffer loop of
//                           the same model written here, every neighbour wrapped on the spot
//   rivers/N                a river step on one thread, against a plain one of the same model
//                           written here: a binary heap for the flood, every neighbour wrapped
//                           on the spot, A^m by libm's pow
//   river_threads/N         a river step on one thread against one on every thread
#include "erode.h"
#include "mapdef.h"
#include "rivers.h"
#include "timing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <sched.h>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// The definition depends on n alone, so the benchmarks of one size all ask for the same map.
std::vector<std::uint16_t> noise_map(std::int64_t n)
{
    const map_def def = {n, 4, count_octaves(n, 4), 0.5, 7};
    auto *plan = new map_plan;
    plan_map(&def, 65535, plan);
    std::vector<std::uint16_t> out(static_cast<std::size_t>(n * n));
    map_scratch *s = create_map_scratch();
    fill_map_rows(plan, 0, n, 0, n, out.data(), n, s);
    free_map_scratch(s);
    delete plan;
    return out;
}

// The seconds of one step: a run of steps less a run of none, over the steps.
double step_seconds(const std::vector<std::uint16_t> &map, std::int64_t n, int hydraulic, int thermal, int threads)
{
    // The first run keeps the default step counts, so the subtraction holds only while those
    // defaults are 0.
    erode_params p = default_erode_params();
    std::vector<std::uint16_t> work = map;
    auto t = Clock::now();
    erode_map(work.data(), n, n, &p, threads, nullptr, nullptr);
    const double none = seconds_since(t);
    p.Hydraulic = hydraulic;
    p.Thermal = thermal;
    // The first run was given work to write in, so the heights are restored, before the clock
    // restarts.
    work = map;
    t = Clock::now();
    erode_map(work.data(), n, n, &p, threads, nullptr, nullptr);
    const double some = seconds_since(t);
    benchmark::DoNotOptimize(work.data());
    // Timing noise can make the run of none the longer one, hence the floor at 0. The two counts
    // must not both be 0.
    return std::max(some - none, 0.0) / (hydraulic + thermal);
}

// The whole state copied once, one piece a thread.
double copy_seconds(std::vector<float> &from, std::vector<float> &to, int threads)
{
    const auto t = Clock::now();
    std::vector<std::thread> workers;
    // Rounded up so that no tail is left over: 10 floats over 4 threads go as 3, 3, 3 and 1.
    const std::size_t piece = (from.size() + static_cast<std::size_t>(threads) - 1) / static_cast<std::size_t>(threads);
    for (int i = 0; i < threads; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * piece;
        // Rounding up can leave late threads nothing: 5 floats over 4 threads make pieces of 2,
        // and the fourth would start at 6. The worker takes at by value because it changes with
        // each turn of the loop.
        if (at < from.size())
            workers.emplace_back(
                [&, at] { std::memcpy(&to[at], &from[at], std::min(piece, from.size() - at) * sizeof(float)); });
    }
    for (std::thread &w : workers)
        w.join();
    benchmark::DoNotOptimize(to.data());
    return seconds_since(t);
}

// Each iteration also runs the erosion of no steps and the copy, so the benchmark's own time is
// not a step's; the counters are the result.
void step_against_copy(benchmark::State &state, int hydraulic, int thermal)
{
    const std::int64_t n = state.range(0);
    const int cores = every_core();
    const std::vector<std::uint16_t> map = noise_map(n);
    // Bytes per cell over 4 gives floats per cell. Filling both vectors touches their pages before
    // the first timed copy.
    std::vector<float> from(static_cast<std::size_t>(n * n * erode_cell_bytes / 4), 1.0f), to(from.size(), 2.0f);
    double step = 0, copy = 0;
    for (auto _ : state) {
        step += step_seconds(map, n, hydraulic, thermal, cores);
        copy += copy_seconds(from, to, cores);
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["threads"] = cores;
    state.counters["step_ms"] = step / it * 1e3;
    state.counters["copy_ms"] = copy / it * 1e3;
    state.counters["step_over_copy"] = step / copy;
}

void hydraulic(benchmark::State &state) { step_against_copy(state, 20, 0); }
void thermal(benchmark::State &state) { step_against_copy(state, 0, 20); }
BENCHMARK(hydraulic)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(thermal)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(3);

// one_over_all is the speed-up: 6 means that a step on every thread takes a sixth of the time.
void threads(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    const int cores = every_core();
    const std::vector<std::uint16_t> map = noise_map(n);
    double one = 0, all = 0;
    for (auto _ : state) {
        one += step_seconds(map, n, 10, 0, 1);
        all += step_seconds(map, n, 10, 0, cores);
    }
    state.counters["threads"] = cores;
    state.counters["one_over_all"] = one / all;
}
BENCHMARK(threads)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(2);

// The hydraulic step as the definition reads, cell by cell, every neighbour index wrapped
// where it is used, from one set of arrays into the other.
struct plain_state {
    // Opposite directions sit side by side, so k ^ 1 turns k round: 4 (north-west) becomes 5
    // (south-east). Straight neighbours come before diagonal ones, which the k < 4 test needs.
    static constexpr int dy[8] = {0, 0, -1, 1, -1, 1, -1, 1}, dx[8] = {-1, 1, 0, 0, -1, 1, 1, -1};
    std::int64_t N;
    std::vector<float> B, D, S, B2, D2, S2;
    // F[k][i] is the flow out of cell i towards neighbour k, and it carries over from step to
    // step.
    std::vector<float> F[8]; // west, east, north, south, north-west, south-east, north-east, south-west
    explicit plain_state(const std::vector<std::uint16_t> &map, std::int64_t n, float scale)
        : N(n), B(map.size()), D(map.size()), S(map.size()), B2(map.size()), D2(map.size()), S2(map.size())
    {
        for (std::vector<float> &f : F)
            f.assign(map.size(), 0.0f);
        for (std::size_t i = 0; i < map.size(); ++i)
            B[i] = static_cast<float>(map[i]) * scale;
    }
    static float sum(const float (&v)[8]) { return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7])); }
    void step(const erode_params &p)
    {
        const std::int64_t n = N;
        const float dt = p.TimeStep, rain = dt * p.Rain, keep = 1.0f - dt * p.Evaporation;
        // Adding n first keeps the remainder from going negative: row 0 looking north gives (0 - 1
        // + n) % n, the last row.
        const auto at = [n](std::int64_t y, std::int64_t x, int k) {
            return ((y + dy[k] + n) % n) * n + (x + dx[k] + n) % n;
        };
        // The step's rain is not stored in D until the second pass, so each reading of a depth
        // adds it.
        const auto head = [&](std::int64_t i) { return B[i] + (D[i] + rain); };
        // First pass: new outflows from the heads. It reads only B, D and the cell's own F, so F
        // can be updated in place.
        for (std::int64_t y = 0; y < n; ++y)
            for (std::int64_t x = 0; x < n; ++x) {
                const std::int64_t i = y * n + x;
                const float h = head(i), d1 = D[i] + rain;
                float f[8];
                for (int k = 0; k < 8; ++k)
                    f[k] = std::max(0.0f, F[k][i] + (k < 4 ? 0.8f : 0.2f) * dt * 9.81f * (h - head(at(y, x, k))));
                const float sent = dt * sum(f);
                // A cell cannot send more water than it holds: with d1 0.5 and sent 2, each flow
                // is cut to a quarter. When nothing is sent the scale stays 1 and there is no
                // division.
                const float scale = sent > d1 ? d1 / sent : 1.0f;
                for (int k = 0; k < 8; ++k)
                    F[k][i] = f[k] * scale;
            }
        // The fraction of a cell's water that a flow takes in one step, 0 for a dry cell.
        const auto share = [dt](float f, float d1) { return d1 > 0.0f ? dt * f / d1 : 0.0f; };
        // Second pass: it reads the neighbours' flows, so the first must have finished for the
        // whole map. Results go to B2, D2 and S2, since later cells still need the old values.
        for (std::int64_t y = 0; y < n; ++y)
            for (std::int64_t x = 0; x < n; ++x) {
                const std::int64_t i = y * n + x;
                float in[8], out[8], carried[8], b[8];
                for (int k = 0; k < 8; ++k) {
                    const std::int64_t m = at(y, x, k);
                    // What arrives from neighbour k is that neighbour's flow in the opposite
                    // direction: from the west cell, its flow east.
                    in[k] = F[k ^ 1][m];
                    out[k] = F[k][i];
                    // Sediment travels in proportion to water: a neighbour that sends a quarter of
                    // its water passes on a quarter of its S.
                    carried[k] = S[m] * share(in[k], D[m] + rain);
                    b[k] = B[m];
                }
                const float d1 = D[i] + rain;
                const float water = std::max(0.0f, d1 + dt * (sum(in) - sum(out)));
                const float c = 0.70710678f;
                // Net flow eastward, averaged over the cell's two sides: in from the west and out
                // to the east count as positive. Diagonals count by their eastward part, c. wy
                // does the same southward.
                const float wx = (((in[0] - out[0]) + (out[1] - in[1])) +
                                  c * (((in[4] - out[4]) + (out[5] - in[5])) + ((in[7] - out[7]) + (out[6] - in[6])))) *
                                 0.5f;
                const float wy = (((in[2] - out[2]) + (out[3] - in[3])) +
                                  c * (((in[4] - out[4]) + (out[5] - in[5])) + ((in[6] - out[6]) + (out[7] - in[7])))) *
                                 0.5f;
                const float dm = (d1 + water) * 0.5f;
                // Flow over mean depth gives speed; a nearly dry cell gets 0 rather than a huge
                // quotient.
                const float u = dm > 1e-6f ? wx / dm : 0.0f, v = dm > 1e-6f ? wy / dm : 0.0f;
                // The sediment that stays behind plus what the neighbours bring. The cap at 1
                // keeps rounding from making the remainder negative.
                const float load = S[i] * (1.0f - std::min(1.0f, share(sum(out), d1))) + sum(carried);
                // Straight neighbours weigh double and the divisor is 8, so a bed rising 1 per
                // column gives (4 + 4) / 8 = 1.
                const float gx = ((b[1] - b[0]) * 2.0f + ((b[6] - b[4]) + (b[5] - b[7]))) * 0.125f;
                const float gy = ((b[3] - b[2]) * 2.0f + ((b[7] - b[4]) + (b[5] - b[6]))) * 0.125f;
                const float g2 = gx * gx + gy * gy;
                // The first root is the sine of the slope's angle, so steepness adds at most a
                // factor of 1; a gradient of 1 gives about 0.71.
                const float capacity =
                    p.Capacity * std::sqrt(g2 / (1.0f + g2)) * std::sqrt(u * u + v * v) * std::min(dm, p.DepthLimit);
                const float missing = capacity - load;
                const float lowest = *std::min_element(b, b + 8);
                // Positive digs, but never below the lowest neighbour, and not at all in a pit.
                // Negative settles: a surplus of 0.4 at Deposition 0.5 gives -0.2, raising the bed
                // by 0.2 and cutting the load by as much.
                const float moved = missing > 0.0f ? std::min(p.Erosion * missing, std::max(0.0f, B[i] - lowest))
                                                   : p.Deposition * missing;
                B2[i] = B[i] - moved;
                S2[i] = load + moved;
                D2[i] = water * keep;
            }
        // The old arrays become the next step's output buffers. F has no second copy to swap.
        std::swap(B, B2);
        std::swap(D, D2);
        std::swap(S, S2);
    }
};

void plain(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    const std::vector<std::uint16_t> map = noise_map(n);
    const erode_params p = default_erode_params();
    double ours = 0, theirs = 0;
    const int steps = 10;
    for (auto _ : state) {
        ours += step_seconds(map, n, steps, 0, 1);
        // Built afresh outside the clock, so each iteration starts from the uneroded map; the
        // scale puts sample 65535 at height Relief.
        plain_state ref(map, n, p.Relief / 65535.0f);
        const auto t = Clock::now();
        for (int i = 0; i < steps; ++i)
            ref.step(p);
        theirs += seconds_since(t) / steps;
        benchmark::DoNotOptimize(ref.B.data());
    }
    // ours and theirs each add one step's time per iteration, so cells times iterations is the
    // divisor: 10.48576 ms for 1024 x 1024 cells is 10 ns a cell.
    const double cells = static_cast<double>(n * n) * static_cast<double>(state.iterations());
    state.counters["ns_per_cell_step"] = ours / cells * 1e9;
    state.counters["plain_ns_per_cell_step"] = theirs / cells * 1e9;
    state.counters["ours_over_plain"] = ours / theirs;
}
BENCHMARK(plain)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2);

// The seconds of one river step on threads threads: a run of steps less a run of none, over
// the steps.
double river_step_seconds(const std::vector<std::uint16_t> &map, std::int64_t n, int steps, int threads)
{
    river_params p = default_river_params();
    std::vector<std::uint16_t> work = map;
    auto t = Clock::now();
    run_rivers(work.data(), n, n, &p, threads, nullptr, nullptr);
    const double none = seconds_since(t);
    p.Steps = steps;
    t = Clock::now();
    run_rivers(work.data(), n, n, &p, threads, nullptr, nullptr);
    const double some = seconds_since(t);
    benchmark::DoNotOptimize(work.data());
    return std::max(some - none, 0.0) / steps;
}

// The river step as its definition reads: a priority flood on a binary heap of (height, the
// order reached, cell), the drainage area over the lower neighbours in proportion to slope
// times contour length, the implicit incision in the flood's order, the nine-point diffusion
// and the talus, every neighbour index wrapped where it is used. Its sums go in the stage's
// order, so that with the stage's series in pow's place the two give the same samples (seen
// after 10 steps at 1024²: within the half unit of the rounding).
struct plain_rivers {
    static constexpr int dy[8] = {-1, -1, 0, 1, 1, 1, 0, -1}, dx[8] = {0, 1, 1, 1, 0, -1, -1, -1};
    std::int64_t N;
    std::vector<float> B, Filled, Area, Next;
    std::vector<std::int64_t> Receiver, Order;
    std::vector<unsigned char> Base, Seen;
    plain_rivers(const std::vector<std::uint16_t> &map, std::int64_t n, float scale)
        : N(n), B(map.size()), Filled(map.size()), Area(map.size()), Next(map.size()), Receiver(map.size()),
          Order(map.size()), Base(map.size()), Seen(map.size())
    {
        const std::uint16_t lowest = *std::min_element(map.begin(), map.end());
        for (std::size_t i = 0; i < map.size(); ++i) {
            B[i] = static_cast<float>(map[i]) * scale;
            Base[i] = map[i] == lowest ? 1 : 0;
        }
    }
    std::int64_t at(std::int64_t i, int k) const { return ((i / N + dy[k] + N) % N) * N + (i % N + dx[k] + N) % N; }
    static float distance(int k) { return k % 2 == 0 ? 1.0f : 1.41421356f; }
    static float weight(int k) { return k % 2 == 0 ? 0.5f : 0.354f / 1.41421356f; }
    // The share of cell i's water that its neighbour k takes.
    float share(std::int64_t i, int k) const
    {
        float sum = 0.0f;
        for (int j = 0; j < 8; ++j)
            sum += std::max(0.0f, Filled[i] - Filled[at(i, j)]) * weight(j);
        const float drop = Filled[i] - Filled[at(i, k)];
        return sum > 0.0f && drop > 0.0f ? drop * weight(k) * (1.0f / sum) : 0.0f;
    }
    bool lake(std::int64_t i) const
    {
        if (Base[i])
            return false;
        for (int k = 0; k < 8; ++k)
            if (Filled[at(i, k)] < Filled[i])
                return false;
        return true;
    }
    void step(const river_params &p, float talus)
    {
        const std::int64_t cells = N * N;
        for (std::int64_t i = 0; i < cells; ++i)
            B[i] += Base[i] ? 0.0f : p.Uplift * p.TimeStep;
        using entry = std::tuple<float, std::int64_t, std::int64_t>;
        std::priority_queue<entry, std::vector<entry>, std::greater<entry>> queue;
        std::int64_t reached = 0, popped = 0;
        std::fill(Seen.begin(), Seen.end(), 0);
        for (std::int64_t i = 0; i < cells; ++i)
            if (Base[i]) {
                Seen[i] = 1;
                Filled[i] = B[i];
                Receiver[i] = i;
                queue.emplace(B[i], reached++, i);
            }
        while (!queue.empty()) {
            const auto [height, order, cell] = queue.top();
            queue.pop();
            Order[popped++] = cell;
            for (int k = 0; k < 8; ++k) {
                const std::int64_t m = at(cell, k);
                if (!Seen[m]) {
                    Seen[m] = 1;
                    Filled[m] = std::max(B[m], height);
                    Receiver[m] = cell;
                    queue.emplace(Filled[m], reached++, m);
                }
            }
        }
        for (std::int64_t k = cells; k-- > 0;) {
            const std::int64_t i = Order[k];
            Area[i] = 1.0f;
            for (int s = 0; s < 8; ++s) {
                const std::int64_t u = at(i, s);
                if (lake(u))
                    Area[i] += Receiver[u] == i ? Area[u] : 0.0f;
                else
                    Area[i] += Area[u] * share(u, (s + 4) % 8);
            }
        }
        B = Filled;
        for (std::int64_t k = 0; k < cells; ++k) {
            const std::int64_t i = Order[k];
            if (Base[i])
                continue;
            const float f =
                static_cast<float>(static_cast<double>(p.Incision) * p.TimeStep * std::pow(Area[i], p.Concavity));
            float num = B[i], den = 1.0f;
            for (int s = 0; s < 8; ++s) {
                const std::int64_t r = at(i, s);
                const bool receives = lake(i) ? Receiver[i] == r : share(i, s) > 0.0f;
                const float c = receives ? f * (lake(i) ? 1.0f : share(i, s)) / distance(s) : 0.0f;
                num += c * B[r];
                den += c;
            }
            B[i] = num / den;
        }
        const float kd = p.Diffusion * p.TimeStep / 6.0f;
        for (std::int64_t i = 0; i < cells; ++i) {
            float v[8];
            for (int k = 0; k < 8; ++k)
                v[k] = B[at(i, k)];
            const float sides = (v[0] + v[4]) + (v[2] + v[6]), corners = (v[1] + v[5]) + (v[3] + v[7]);
            Next[i] = Base[i] ? B[i] : B[i] + kd * (4.0f * sides + corners - 20.0f * B[i]);
        }
        std::swap(B, Next);
        std::fill(Seen.begin(), Seen.end(), 0);
        for (std::int64_t k = 0; k < cells; ++k) {
            const std::int64_t i = Order[k];
            for (int s = 0; s < 8 && !Base[i]; ++s)
                if (Seen[at(i, s)])
                    B[i] = std::min(B[i], B[at(i, s)] + talus * distance(s));
            Seen[i] = 1;
        }
    }
};

void rivers(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    const std::vector<std::uint16_t> map = noise_map(n);
    const river_params p = default_river_params();
    const auto talus = static_cast<float>(calc_tan_degrees(p.Talus));
    double ours = 0, theirs = 0;
    const int steps = 10;
    for (auto _ : state) {
        ours += river_step_seconds(map, n, steps, 1);
        plain_rivers ref(map, n, p.Relief / 65535.0f);
        const auto t = Clock::now();
        for (int i = 0; i < steps; ++i)
            ref.step(p, talus);
        theirs += seconds_since(t) / steps;
    }
    const double cells = static_cast<double>(n * n) * static_cast<double>(state.iterations());
    state.counters["ns_per_cell_step"] = ours / cells * 1e9;
    state.counters["plain_ns_per_cell_step"] = theirs / cells * 1e9;
    state.counters["plain_over_ours"] = theirs / ours;
}
BENCHMARK(rivers)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1);

void river_threads(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    const int cores = every_core();
    const std::vector<std::uint16_t> map = noise_map(n);
    double one = 0, all = 0;
    for (auto _ : state) {
        one += river_step_seconds(map, n, 3, 1);
        all += river_step_seconds(map, n, 3, cores);
    }
    state.counters["threads"] = cores;
    state.counters["one_over_all"] = one / all;
}
BENCHMARK(river_threads)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
