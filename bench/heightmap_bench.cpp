// heightmap's speed, each measurement beside its reference in the same loop, the ratios as
// counters:
//   engine/N      the engine on one thread, against a plain fused floor written here (its
//                 seeds made before the clock starts, one pass a row)
//   stb/N         the engine on one thread, against stb_perlin's wrapped octaves for the same
//                 size and octave count
//   threads/N     the engine over every thread, against memcpy of as many bytes over as many
//                 threads; one thread against every thread on a map written to a pipe, and
//                 the latter against writing as many bytes from memory into the same pipe
//   r16_file/N    a whole .r16 through the program's own parts (temporary, rename), against
//                 writing as many bytes to a file on the same file system
//   png_file/N    a whole 16-bit PNG through the same parts over every thread, against the same
//                 map as a whole .r16
//   start/256     a whole run of heightmap writing a 256^2 PNG, process start to exit,
//                 against a program that only writes a 256^2 PNG with libpng (png_only.cpp)
#include "mapdef.h"
#include "outfile.h"
#include "render.h"
#include "seeds.h"
#include "sink.h"
#include "timing.h"

#define STB_PERLIN_IMPLEMENTATION
#include <stb_perlin.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

map_def default_map(std::int64_t n) { return {n, 4, count_octaves(n, 4), 0.5, 1}; }

struct plan_holder {
    map_plan *Plan = new map_plan;
    explicit plan_holder(const map_def &d) { plan_map(&d, 65535, Plan); }
    ~plan_holder() { delete Plan; }
    plan_holder(const plan_holder &) = delete;
    plan_holder &operator=(const plan_holder &) = delete;
};

// The whole map on one thread, in bands as render_map makes them, into out.
void engine_map(const map_plan *plan, std::int64_t n, std::uint16_t *out)
{
    map_scratch *s = create_map_scratch();
    for (std::int64_t y = 0; y < n; y += 32)
        fill_map_rows(plan, y, std::min<std::int64_t>(32, n - y), 0, n, out + y * n, n, s);
    free_map_scratch(s);
}

// The floor: every layer's seeds made beforehand; each row blends, per layer, its two seed
// rows into one (already weighted), then every cell takes the half-cosine blend of the two
// values around it from that row. The same weights, one pass, no bands, no tiles, and built for
// AVX2 where the processor has it, as the engine is.
struct floor_map {
    std::vector<std::vector<float>> Seeds, Wx;
    std::vector<float> Acc, Row;
    explicit floor_map(const map_plan *plan)
    {
        for (int i = 0; i < plan->Layers; ++i) {
            const map_layer &l = plan->Layer[i];
            Seeds.emplace_back(static_cast<std::size_t>(l.Side * l.Side));
            for (std::int64_t j = 0; j < l.Side; ++j)
                fill_seed_row(plan->Seed, l.Index, j, 0, static_cast<int>(l.Side), l.Side, &Seeds.back()[j * l.Side]);
            Wx.emplace_back(static_cast<std::size_t>(l.Factor));
            for (std::int64_t t = 0; t < l.Factor; ++t)
                Wx.back()[t] = static_cast<float>(calc_blend_weight(t, l.Factor));
        }
        Acc.resize(static_cast<std::size_t>(plan->Size));
        Row.resize(static_cast<std::size_t>(plan->Size) + 1);
    }
    // Made for AVX2 too, as the engine is, so that both run the processor's best.
    __attribute__((target_clones("avx2", "default"))) void make(const map_plan *plan, std::uint16_t *out)
    {
        const std::int64_t n = plan->Size;
        for (std::int64_t y = 0; y < n; ++y) {
            std::fill(Acc.begin(), Acc.end(), 0.0f);
            for (int i = 0; i < plan->Layers; ++i) {
                const map_layer &l = plan->Layer[i];
                const float *wx = Wx[i].data();
                const std::int64_t j = y / l.Factor, j1 = j + 1 < l.Side ? j + 1 : 0;
                const float wy = wx[y % l.Factor], up = l.Weight * (1 - wy), down = l.Weight * wy;
                const float *a = &Seeds[i][j * l.Side], *b = &Seeds[i][j1 * l.Side];
                float *v = Row.data();
                for (std::int64_t k = 0; k < l.Side; ++k)
                    v[k] = up * a[k] + down * b[k];
                v[l.Side] = v[0];
                float *acc = Acc.data();
                for (std::int64_t k = 0; k < l.Side; ++k) {
                    const float left = v[k], step = v[k + 1] - v[k];
                    float *cell = acc + k * l.Factor;
                    for (std::int64_t t = 0; t < l.Factor; ++t)
                        cell[t] += left + wx[t] * step;
                }
            }
            for (std::int64_t x = 0; x < n; ++x) {
                const float s = Acc[x] + 0.5f;
                out[y * n + x] = static_cast<std::uint16_t>(static_cast<int>(s < 65535.0f ? s : 65535.0f));
            }
        }
    }
};

void engine(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    const plan_holder p(default_map(n));
    std::vector<std::uint16_t> out(static_cast<std::size_t>(n * n)), ref(out.size());
    floor_map fl(p.Plan);
    double ours = 0, floor = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        engine_map(p.Plan, n, out.data());
        ours += seconds_since(t);
        t = Clock::now();
        fl.make(p.Plan, ref.data());
        floor += seconds_since(t);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(ref.data());
    }
    const double cells = static_cast<double>(n * n) * static_cast<double>(state.iterations());
    state.counters["ns_per_cell"] = ours / cells * 1e9;
    state.counters["floor_ns_per_cell"] = floor / cells * 1e9;
    state.counters["engine_over_floor"] = ours / floor;
    state.counters["octaves"] = p.Plan->Layers;
}
BENCHMARK(engine)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(3);

void stb(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    const map_def d = default_map(n);
    const plan_holder p(d);
    std::vector<std::uint16_t> out(static_cast<std::size_t>(n * n));
    std::vector<float> noise(out.size());
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        engine_map(p.Plan, n, out.data());
        ours += seconds_since(t);
        t = Clock::now();
        // Octave i repeats C * 2^i times across the map, at the weight P^i.
        for (std::int64_t y = 0; y < n; ++y) {
            for (std::int64_t x = 0; x < n; ++x) {
                float sum = 0, weight = 1;
                for (int i = 0; i < d.Octaves; ++i) {
                    const auto period = static_cast<int>(d.Cells << i);
                    const float scale = static_cast<float>(period) / static_cast<float>(n);
                    sum += weight * stb_perlin_noise3_wrap_nonpow2(static_cast<float>(x) * scale,
                                                                   static_cast<float>(y) * scale, 0.0f, period, period,
                                                                   1, static_cast<unsigned char>(i));
                    weight *= 0.5f;
                }
                noise[static_cast<std::size_t>(y * n + x)] = sum;
            }
        }
        theirs += seconds_since(t);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(noise.data());
    }
    const double cells = static_cast<double>(n * n) * static_cast<double>(state.iterations());
    state.counters["ns_per_cell"] = ours / cells * 1e9;
    state.counters["stb_ns_per_cell"] = theirs / cells * 1e9;
    state.counters["stb_over_engine"] = theirs / ours;
    state.counters["octaves"] = d.Octaves;
}
BENCHMARK(stb)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2);

render_job whole_map_job(const map_plan *plan, std::int64_t n, int threads)
{
    render_job job = {};
    job.Source = {plan, nullptr};
    job.Window = {n, n, false, 0, 0, n, n};
    job.Threads = threads;
    return job;
}

// memcpy of bytes from src to dst, cut into one piece a thread.
void copy_over(unsigned char *dst, const unsigned char *src, std::size_t bytes, int threads)
{
    std::vector<std::thread> workers;
    const std::size_t piece = (bytes + static_cast<std::size_t>(threads) - 1) / static_cast<std::size_t>(threads);
    for (int i = 0; i < threads; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * piece;
        if (at < bytes)
            workers.emplace_back([=] { std::memcpy(dst + at, src + at, std::min(piece, bytes - at)); });
    }
    for (std::thread &w : workers)
        w.join();
}

// The map as r16 into a pipe whose reader throws it away, on threads threads; with no plan,
// as many bytes from memory, written plainly: what the pipe itself can take.
double into_pipe(const map_plan *plan, std::int64_t n, int threads)
{
    int ends[2];
    if (pipe(ends) != 0)
        return 0;
    std::thread reader([fd = ends[0]] {
        static char buf[1 << 16];
        while (read(fd, buf, sizeof buf) > 0) {
        }
    });
    std::FILE *out = fdopen(ends[1], "wb");
    const auto t = Clock::now();
    if (plan == nullptr) {
        std::vector<unsigned char> block(1 << 20, 3);
        for (std::int64_t done = 0; done < 2 * n * n; done += static_cast<std::int64_t>(block.size()))
            benchmark::DoNotOptimize(write(ends[1], block.data(), block.size()));
        std::fclose(out);
        reader.join();
        close(ends[0]);
        return seconds_since(t);
    }
    map_sink sink;
    begin_sink(&sink, map_format::r16, out, n, n, 16, 1);
    const render_job job = whole_map_job(plan, n, threads);
    render_map(&job, &sink, nullptr, nullptr);
    end_sink(&sink, true);
    std::fclose(out);
    reader.join();
    close(ends[0]);
    return seconds_since(t);
}

void threads(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    const int cores = every_core();
    const plan_holder p(default_map(n));
    const std::size_t bytes = static_cast<std::size_t>(n * n) * 2;
    std::vector<unsigned char> src(bytes, 1), dst(bytes, 2);
    double ours = 0, copy = 0, one_pipe = 0, all_pipe = 0, plain_pipe = 0;
    for (auto _ : state) {
        const render_job job = whole_map_job(p.Plan, n, cores);
        auto t = Clock::now();
        render_map(&job, nullptr, nullptr, nullptr);
        ours += seconds_since(t);
        t = Clock::now();
        copy_over(dst.data(), src.data(), bytes, cores);
        copy += seconds_since(t);
        one_pipe += into_pipe(p.Plan, n, 1);
        all_pipe += into_pipe(p.Plan, n, cores);
        plain_pipe += into_pipe(nullptr, n, cores);
    }
    const double it = static_cast<double>(state.iterations());
    state.counters["threads"] = cores;
    state.counters["engine_GBps"] = static_cast<double>(bytes) * it / ours / 1e9;
    state.counters["memcpy_GBps"] = static_cast<double>(bytes) * it / copy / 1e9;
    state.counters["engine_over_memcpy"] = ours / copy;
    state.counters["pipe_one_over_all"] = one_pipe / all_pipe;
    state.counters["pipe_all_over_plain_write"] = all_pipe / plain_pipe;
}
BENCHMARK(threads)->Arg(16384)->Unit(benchmark::kMillisecond)->Iterations(2);

// A whole .r16 file made as the program makes it, and the same bytes written plainly, both
// in the build's folder, each file removed after its turn.
void r16_file(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    const int cores = every_core();
    const plan_holder p(default_map(n));
    const std::size_t bytes = static_cast<std::size_t>(n * n) * 2;
    std::vector<unsigned char> block(1 << 20, 7);
    double ours = 0, plain = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        out_file file;
        char why[256];
        open_out_file(&file, "bench-map.r16", 0, true, why, sizeof why);
        map_sink sink;
        begin_sink(&sink, map_format::r16, file.Stream, n, n, 16, 1);
        const render_job job = whole_map_job(p.Plan, n, cores);
        render_map(&job, &sink, nullptr, nullptr);
        end_sink(&sink, true);
        commit_out_file(&file, why, sizeof why);
        ours += seconds_since(t);
        unlink("bench-map.r16");
        t = Clock::now();
        const int fd = open("bench-plain.r16", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (std::size_t done = 0; done < bytes; done += block.size())
            benchmark::DoNotOptimize(write(fd, block.data(), std::min(block.size(), bytes - done)));
        close(fd);
        plain += seconds_since(t);
        unlink("bench-plain.r16");
    }
    state.counters["file_over_plain_write"] = ours / plain;
    state.counters["plain_GBps"] = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / plain / 1e9;
}
BENCHMARK(r16_file)->Arg(16384)->Unit(benchmark::kMillisecond)->Iterations(3);

// The map of n x n written to path in format, as the program writes it, on every thread.
double time_map_file(const map_plan *plan, std::int64_t n, map_format format, const char *path)
{
    const auto t = Clock::now();
    const int cores = every_core();
    out_file file;
    char why[256];
    open_out_file(&file, path, 0, true, why, sizeof why);
    map_sink sink;
    begin_sink(&sink, format, file.Stream, n, n, 16, cores);
    const render_job job = whole_map_job(plan, n, cores);
    render_map(&job, &sink, nullptr, nullptr);
    end_sink(&sink, true);
    commit_out_file(&file, why, sizeof why);
    const double s = seconds_since(t);
    unlink(path);
    return s;
}

void png_file(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    const plan_holder p(default_map(n));
    double png = 0, r16 = 0;
    for (auto _ : state) {
        png += time_map_file(p.Plan, n, map_format::png, "bench-map.png");
        r16 += time_map_file(p.Plan, n, map_format::r16, "bench-map.r16");
    }
    state.counters["png_over_r16"] = png / r16;
}
BENCHMARK(png_file)->Arg(16384)->Unit(benchmark::kMillisecond)->Iterations(3);

// A program's whole run, start to exit, in seconds.
double time_run(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const auto t = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return seconds_since(t);
}

void start(benchmark::State &state)
{
    const std::string side = std::to_string(state.range(0));
    double ours = 0, floor = 0;
    for (auto _ : state) {
        ours += time_run({HEIGHTMAP_PATH, "-q", "-n", side, "-o", "bench-start.png"});
        floor += time_run({PNG_ONLY_PATH, "bench-floor.png"});
    }
    unlink("bench-start.png");
    unlink("bench-floor.png");
    state.counters["run_over_png_only"] = ours / floor;
    state.counters["run_ms"] = ours * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(start)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
