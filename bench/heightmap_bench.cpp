// heightmap's speed, each measurement beside its reference in the same loop, the ratios as
// counters:
//   engine/N/C/K  the engine on one thread, against the floor written here (seeds made and
//                 scaled before the clock, one pass over all layers a cell, in registers), for
//                 the default map of size N (C = K = 0) or for C seed cells and K layers
//   shape/N/R     a window of 2^22 cells of the default N^2 map on one thread, R rows high
//                 (so 2^22 / R wide; R = 2^22 is a single column), made by render_map's bands,
//                 against the 2048^2 window of the same map
//   stb/N         the engine on one thread, against stb_perlin's wrapped octaves for the same
//                 size and octave count
//   threads/N     the engine over every thread, against memcpy of as many bytes over as many
//                 threads; one thread against every thread on a map written to a pipe, and
//                 the latter against writing as many bytes from memory into the same pipe
//   r16_file/N    a whole .r16 through the program's own parts (temporary, rename), against
//                 writing as many bytes to a file on the same file system
//   png_file/N    a whole 16-bit PNG through the same parts over every thread, against the same
//                 map as a whole .r16
//   tiff_file/N   the same for a 16-bit TIFF, its strips deflated side by side in batches
//   float_tiff_file/N, zstd_float_tiff_file/N, exr_file/N
//                 the same for --depth 32's float heights, as a TIFF deflated and under
//                 ZStandard (--compress zstd), and as an EXR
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

// The floor: the least work the definition leaves, with everything that can be made before the
// clock made there. Every layer's seeds are made beforehand and scaled by the layer's weight,
// and each factor's blend weights tabled. The map is made in tiles of 512 columns (so that
// every layer's two rows stay in the cache, as they must for any tile-less pass to be slower);
// a layer's two seed rows are blended along the tile once per block row, block by block; and
// each cell then takes one pass over all the layers, 8 columns at a time in registers (two
// multiplies and two adds a layer, two loads, no store), converted to 16 bits in the same
// loop. Built for AVX2 where the processor has it, as the engine is.
struct floor_map {
    using v8 = float __attribute__((vector_size(32)));
    using v8i = int __attribute__((vector_size(32)));
    using v8s = std::uint16_t __attribute__((vector_size(16)));
    static constexpr std::ptrdiff_t tile = 512;
    std::vector<std::vector<float>> Seeds, W;
    std::vector<float> Rows; // per layer, the upper and the lower row of the tile
    explicit floor_map(const map_plan *plan)
    {
        for (int i = 0; i < plan->Layers; ++i) {
            const map_layer &l = plan->Layer[i];
            Seeds.emplace_back(static_cast<std::size_t>(l.Side * l.Side));
            for (std::int64_t j = 0; j < l.Side; ++j)
                fill_seed_row(plan->Seed, l.Index, j, 0, static_cast<int>(l.Side), l.Side, &Seeds.back()[j * l.Side]);
            for (float &v : Seeds.back())
                v *= l.Weight;
            W.emplace_back(static_cast<std::size_t>(l.Factor));
            for (std::int64_t t = 0; t < l.Factor; ++t)
                W.back()[t] = static_cast<float>(calc_blend_weight(t, l.Factor));
        }
        Rows.resize(static_cast<std::size_t>(tile * 2 * plan->Layers));
    }
    // Seed row j of a layer blended along the tile of m columns from x0 (a whole number of
    // blocks): block by block, so that each block's columns are one vector loop.
    static void blend(const std::vector<float> &seeds, const std::vector<float> &w, std::int64_t side, std::int64_t f,
                      std::int64_t j, std::int64_t x0, int m, float *__restrict out)
    {
        const float *s = &seeds[j * side];
        const std::int64_t k0 = x0 / f, blocks = m / f;
        const float *__restrict wt = w.data();
        for (std::int64_t b = 0; b < blocks; ++b) {
            const std::int64_t k = k0 + b, k1 = k + 1 == side ? 0 : k + 1;
            const float a = s[k], d = s[k1] - a;
            if (f == 2) {
                out[2 * b] = a + wt[0] * d;
                out[2 * b + 1] = a + wt[1] * d;
            } else {
                for (std::int64_t t = 0; t < f; ++t)
                    out[b * f + t] = a + wt[t] * d;
            }
        }
    }
    __attribute__((target_clones("avx2", "default"))) void make(const map_plan *plan, std::uint16_t *out)
    {
        const std::int64_t n = plan->Size;
        const int layers = plan->Layers;
        std::int64_t at[max_octaves];
        float up[max_octaves], down[max_octaves];
        float *rows = Rows.data();
        for (std::int64_t x0 = 0; x0 < n; x0 += tile) {
            const int m = static_cast<int>(n - x0 < tile ? n - x0 : tile);
            for (int i = 0; i < layers; ++i)
                at[i] = -1;
            for (std::int64_t y = 0; y < n; ++y) {
                for (int i = 0; i < layers; ++i) {
                    const map_layer &l = plan->Layer[i];
                    const std::int64_t j = y / l.Factor;
                    float *two = rows + tile * 2 * i;
                    if (j != at[i]) {
                        // Down a block row, the lower row is the next upper one.
                        if (at[i] >= 0)
                            std::memcpy(two, two + tile, sizeof(float) * static_cast<std::size_t>(m));
                        else
                            blend(Seeds[i], W[i], l.Side, l.Factor, j, x0, m, two);
                        blend(Seeds[i], W[i], l.Side, l.Factor, j + 1 < l.Side ? j + 1 : 0, x0, m, two + tile);
                        at[i] = j;
                    }
                    down[i] = W[i][y % l.Factor];
                    up[i] = 1 - down[i];
                }
                std::uint16_t *row = out + y * n + x0;
                // Four vectors at a time, so that four chains of sums go on at once.
                for (int c = 0; c < m; c += 32) {
                    v8 acc[4] = {};
                    for (int i = 0; i < layers; ++i) {
                        const float *u = rows + tile * 2 * i + c, *d = u + tile;
                        for (std::ptrdiff_t v = 0; v < 4; ++v) {
                            v8 uv, dv;
                            std::memcpy(&uv, u + 8 * v, sizeof uv);
                            std::memcpy(&dv, d + 8 * v, sizeof dv);
                            acc[v] += up[i] * uv + down[i] * dv;
                        }
                    }
                    const v8 top = {65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535};
                    for (std::ptrdiff_t v = 0; v < 4; ++v) {
                        const v8 sum = acc[v] + 0.5f;
                        const v8s narrow =
                            __builtin_convertvector(__builtin_convertvector(sum < top ? sum : top, v8i), v8s);
                        std::memcpy(row + c + 8 * v, &narrow, sizeof narrow);
                    }
                }
            }
        }
    }
};

// Arguments: the size, and the seed cells and layers (0, 0: the default map of that size).
void engine(benchmark::State &state)
{
    const std::int64_t n = state.range(0), seed_cells = state.range(1);
    const plan_holder p(seed_cells == 0 ? default_map(n)
                                        : map_def{n, seed_cells, static_cast<int>(state.range(2)), 0.5, 1});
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
BENCHMARK(engine)
    ->Args({1024, 0, 0})
    ->Args({4096, 0, 0})
    ->Args({8192, 32, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A window of the map through render_map on one thread, its samples to nowhere.
double render_window(const map_plan *plan, std::int64_t rows, std::int64_t cols)
{
    render_job job = {};
    job.Source = {plan, nullptr};
    job.Window = {plan->Size, plan->Size, false, 0, 0, rows, cols};
    job.Threads = 1;
    const auto t = Clock::now();
    const render_outputs nowhere = {};
    if (failed(render_map(&job, &nowhere)))
        std::abort();
    return seconds_since(t);
}

void shape(benchmark::State &state)
{
    const std::int64_t cells = std::int64_t{1} << 22, rows = state.range(1);
    const plan_holder p(default_map(state.range(0)));
    double ours = 0, square = 0;
    for (auto _ : state) {
        ours += render_window(p.Plan, rows, cells / rows);
        square += render_window(p.Plan, 2048, 2048);
    }
    const double n = static_cast<double>(cells) * static_cast<double>(state.iterations());
    state.counters["ns_per_cell"] = ours / n * 1e9;
    state.counters["square_ns_per_cell"] = square / n * 1e9;
    state.counters["over_square"] = ours / square;
}
BENCHMARK(shape)
    ->ArgsProduct({{std::int64_t{1} << 22}, {1, 2, 16, 2048, 262144, 2097152, std::int64_t{1} << 22}})
    ->ArgsProduct({{std::int64_t{1} << 30}, {1, 2, 2097152, std::int64_t{1} << 22}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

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
    begin_sink(&sink, map_format::r16, out, n, n, 16, 1, nullptr);
    const render_job job = whole_map_job(plan, n, threads);
    const render_outputs to_sink = {&sink, nullptr, nullptr, nullptr, nullptr};
    render_map(&job, &to_sink);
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
        const render_outputs nowhere = {};
        render_map(&job, &nowhere);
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
        open_out_file(&file, "bench-map.r16", 0, true);
        map_sink sink;
        begin_sink(&sink, map_format::r16, file.Stream, n, n, 16, 1, nullptr);
        const render_job job = whole_map_job(p.Plan, n, cores);
        const render_outputs to_sink = {&sink, nullptr, nullptr, nullptr, nullptr};
        render_map(&job, &to_sink);
        end_sink(&sink, true);
        commit_out_file(&file);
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

// The map of n x n written to path in format, as the program writes it, on every thread: its
// samples, or at depth 32 its float heights, a TIFF compressed by codec; and with derived (not
// null), that map of it to a PNG at derived_path, in the same pass.
double time_map_file(const map_plan *plan, std::int64_t n, map_format format, int depth, const char *path,
                     tiff_codec codec = tiff_codec::deflate, const derive_params *derived = nullptr,
                     const char *derived_path = nullptr)
{
    const auto t = Clock::now();
    const int cores = every_core();
    out_file file, derived_file;
    open_out_file(&file, path, 0, true);
    map_sink sink, derived_sink;
    map_sink *derived_sinks[1] = {&derived_sink};
    const map_about about = {nullptr, nullptr, nullptr, 128.0 / 65535, 0, codec, false};
    begin_sink(&sink, format, file.Stream, n, n, depth, cores, &about);
    render_job job = whole_map_job(plan, n, cores);
    job.Values = depth == 32;
    if (derived != nullptr) {
        open_out_file(&derived_file, derived_path, 0, true);
        begin_derived_sink(&derived_sink, map_format::png, derived_file.Stream, n, n, derived->Top == 255 ? 8 : 16,
                           count_derived_channels(derived->Kind), cores, nullptr);
        job.Derived = derived;
        job.DerivedCount = 1;
    }
    const render_outputs to_sink = {&sink, nullptr, nullptr, nullptr, derived_sinks};
    render_map(&job, &to_sink);
    end_sink(&sink, true);
    commit_out_file(&file);
    if (derived != nullptr) {
        end_sink(&derived_sink, true);
        commit_out_file(&derived_file);
        unlink(derived_path);
    }
    const double s = seconds_since(t);
    unlink(path);
    return s;
}

// A whole map in format beside the same map as a whole .r16, their ratio as counter.
void file_against_r16(benchmark::State &state, map_format format, int depth, const char *path, const char *counter,
                      tiff_codec codec = tiff_codec::deflate)
{
    const std::int64_t n = state.range(0);
    const plan_holder p(default_map(n));
    double ours = 0, r16 = 0;
    for (auto _ : state) {
        ours += time_map_file(p.Plan, n, format, depth, path, codec);
        r16 += time_map_file(p.Plan, n, map_format::r16, 16, "bench-map.r16");
    }
    state.counters[counter] = ours / r16;
}

void png_file(benchmark::State &state)
{
    file_against_r16(state, map_format::png, 16, "bench-map.png", "png_over_r16");
}
BENCHMARK(png_file)->Arg(16384)->Unit(benchmark::kMillisecond)->Iterations(3);

void tiff_file(benchmark::State &state)
{
    file_against_r16(state, map_format::tiff, 16, "bench-map.tif", "tiff_over_r16");
}
BENCHMARK(tiff_file)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(3);

void float_tiff_file(benchmark::State &state)
{
    file_against_r16(state, map_format::tiff, 32, "bench-map.tif", "float_tiff_over_r16");
}
BENCHMARK(float_tiff_file)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(3);

void zstd_float_tiff_file(benchmark::State &state)
{
    file_against_r16(state, map_format::tiff, 32, "bench-map.tif", "zstd_float_tiff_over_r16", tiff_codec::zstd);
}
BENCHMARK(zstd_float_tiff_file)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(3);

void exr_file(benchmark::State &state)
{
    file_against_r16(state, map_format::exr, 32, "bench-map.exr", "exr_over_r16");
}
BENCHMARK(exr_file)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(3);

// A 16-bit PNG of the map with its 8-bit normal map beside the same PNG alone: the cost of the
// normals, as the ratio.
void normals_file(benchmark::State &state)
{
    const std::int64_t n = state.range(0);
    const plan_holder p(default_map(n));
    const derive_params normals = {derived_kind::normals, 255, 128.0 / 65535, 65535, default_splat_bands, false};
    double both = 0, alone = 0;
    for (auto _ : state) {
        both += time_map_file(p.Plan, n, map_format::png, 16, "bench-map.png", tiff_codec::deflate, &normals,
                              "bench-normals.png");
        alone += time_map_file(p.Plan, n, map_format::png, 16, "bench-map.png");
    }
    state.counters["with_normals_over_alone"] = both / alone;
}
BENCHMARK(normals_file)->Arg(4096)->Unit(benchmark::kMillisecond)->Iterations(5);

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
