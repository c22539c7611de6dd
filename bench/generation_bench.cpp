// The generation's speed. octaves: octavize's four layers and their sum through the
// program's own code (do_ortho_interp and sum_octaves, every map freshly made through the
// array library), timed in one loop beside a floor (the same arithmetic on plain buffers,
// with no bound test) and beside four wrapped octaves of stb_perlin for the same map; the
// counters give the ratios. Then each stage alone.
#include "genmap.h"
#include "octave_map.h"
#include "ortho-interp.h"
#include "report.h"

#include "cosmap.h"

#define STB_PERLIN_IMPLEMENTATION
#include <stb_perlin.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <malloc.h>
#include <string>

namespace {

using bench::count_cells;
using Clock = std::chrono::steady_clock;

// The floor's layer: the blend of every cell of a side x side seed, written straight into
// a fresh buffer, with the factor a constant as the project's loops have it. The weights
// are a local array, so that no byte store can be taken to change them.
template <int Factor> byte *floor_layer(const byte *seed, int side)
{
    int w[Factor];
    for (int s = 0; s < Factor; ++s)
        w[s] = static_cast<int>(calc_cos(Factor, 16, s));
    const int out_side = side * Factor;
    byte *out = static_cast<byte *>(std::malloc(static_cast<std::size_t>(out_side) * out_side));
    for (int y = 0; y < side; ++y) {
        const byte *top = seed + static_cast<std::ptrdiff_t>(y) * side;
        const byte *bottom = seed + static_cast<std::ptrdiff_t>(y + 1 < side ? y + 1 : 0) * side;
        for (int sy = 0; sy < Factor; ++sy) {
            const int iy = w[sy], niy = 16 - iy;
            byte *row = out + static_cast<std::size_t>(y * Factor + sy) * out_side;
            for (int x = 0; x < side; ++x) {
                const int right = x + 1 < side ? x + 1 : 0;
                const int l = top[x] * niy + bottom[x] * iy, r = top[right] * niy + bottom[right] * iy;
                for (int sx = 0; sx < Factor; ++sx)
                    row[x * Factor + sx] = static_cast<byte>((l * (16 - w[sx]) + r * w[sx]) >> 8);
            }
        }
    }
    return out;
}

// The floor of the whole map: the four layers and, when sum is set, their sum.
byte *floor_octaves(byte *const seed[4], int side, bool sum)
{
    byte *layer[4] = {floor_layer<16>(seed[0], side / 16), floor_layer<8>(seed[1], side / 8),
                      floor_layer<4>(seed[2], side / 4), floor_layer<2>(seed[3], side / 2)};
    byte *result = nullptr;
    if (sum) {
        const std::size_t cells = static_cast<std::size_t>(side) * side;
        result = static_cast<byte *>(std::malloc(cells));
        // floor_layer writes every cell of each layer, which the analyser cannot follow.
        // NOLINTBEGIN(clang-analyzer-core.UndefinedBinaryOperatorResult)
        for (std::size_t p = 0; p < cells; ++p)
            result[p] = static_cast<byte>(
                static_cast<byte>(layer[0][p] + (layer[1][p] >> 1) + (layer[2][p] >> 2) + (layer[3][p] >> 3) + 11) >>
                1);
        // NOLINTEND(clang-analyzer-core.UndefinedBinaryOperatorResult)
    }
    for (byte *l : layer)
        std::free(l);
    return result;
}

// rows rows of a side x side tileable map of four octaves from stb_perlin, each wrapping.
void stb_perlin_rows(int side, int rows, byte *out)
{
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < side; ++x) {
            float v = 0.0f, amplitude = 1.0f;
            for (int i = 0; i < 4; ++i, amplitude *= 0.5f) {
                const int cells = side / layer_factors[i];
                const float frequency = static_cast<float>(cells) / static_cast<float>(side);
                v += amplitude * stb_perlin_noise3(static_cast<float>(x) * frequency, static_cast<float>(y) * frequency,
                                                   0.0f, cells, cells, 0);
            }
            out[std::size_t{static_cast<unsigned>(y)} * side + x] =
                static_cast<byte>(static_cast<int>(v * 32.0f + 50.0f));
        }
    }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Arguments: the map's side, and 1 for the layers and their sum or 0 for the layers alone.
// Each iteration times the project, the floor and stb_perlin in turn, so that all three see
// the same machine; the benchmark's own time is the project's. stb_perlin's cost per cell
// does not depend on the map's size, so at most 256 rows of it are made each time.
void octaves(benchmark::State &state)
{
    const int side = static_cast<int>(state.range(0));
    const bool sum = state.range(1) != 0;
    d2byte *seed[4];
    bench::make_seeds(side, seed);
    byte *plain_seed[4];
    for (int i = 0; i < 4; ++i) {
        const int s = side / layer_factors[i];
        plain_seed[i] = static_cast<byte *>(std::malloc(static_cast<std::size_t>(s) * s));
        for (int y = 0; y < s; ++y)
            get_run_d2byte(seed[i], y, 0, plain_seed[i] + static_cast<std::size_t>(y) * s, s);
    }
    const int stb_rows = side < 256 ? side : 256;
    std::string stb_map(static_cast<std::size_t>(side) * stb_rows, '\0');
    double project = 0, floor = 0, stb = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        d2byte *result = bench::make_octaves(seed, sum);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
        if (result != nullptr)
            free_d2byte(result);
        const double p = seconds_since(start);
        project += p;
        state.SetIterationTime(p);

        start = Clock::now();
        byte *plain = floor_octaves(plain_seed, side, sum);
        benchmark::DoNotOptimize(plain);
        benchmark::ClobberMemory();
        std::free(plain);
        floor += seconds_since(start);

        if (sum) {
            start = Clock::now();
            stb_perlin_rows(side, stb_rows, reinterpret_cast<byte *>(stb_map.data()));
            benchmark::DoNotOptimize(stb_map.data());
            benchmark::ClobberMemory();
            stb += seconds_since(start) * side / stb_rows;
        }
    }
    const double cells = static_cast<double>(side) * side * static_cast<double>(state.iterations());
    state.counters["floor_ns"] = floor / cells * 1e9;
    state.counters["project_over_floor"] = project / floor;
    if (sum) {
        state.counters["stb_ns"] = stb / cells * 1e9;
        state.counters["stb_over_project"] = stb / project;
    }
    for (int i = 0; i < 4; ++i) {
        free_d2byte(seed[i]);
        std::free(plain_seed[i]);
    }
    count_cells(state, long{side} * side);
}
BENCHMARK(octaves)->Args({256, 1})->Args({4096, 1})->Args({4096, 0})->UseManualTime()->Unit(benchmark::kMicrosecond);

// do_ortho_interp alone at each factor of the programs, into a map of about 256 x 256.
void ortho_interp(benchmark::State &state)
{
    const int scale = static_cast<int>(state.range(0));
    d2byte *orig = gen_randmap(scale == 36 ? 10 : 256 / scale);
    for (auto _ : state) {
        d2byte *result = do_ortho_interp(orig, scale);
        benchmark::DoNotOptimize(result->Data);
        free_d2byte(result);
    }
    count_cells(state, long{orig->Tsize} * scale * scale);
    free_d2byte(orig);
}
BENCHMARK(ortho_interp)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(36)->Unit(benchmark::kMicrosecond);

// gen_randmap with its echo going to /dev/null.
void gen_randmap_echo(benchmark::State &state)
{
    const int dims = static_cast<int>(state.range(0));
    for (auto _ : state) {
        d2byte *map = gen_randmap(dims);
        benchmark::DoNotOptimize(map->Data);
        free_d2byte(map);
    }
    count_cells(state, long{dims} * dims);
}
BENCHMARK(gen_randmap_echo)->Arg(16)->Arg(128)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    // glibc hands blocks as large as the 4096 x 4096 maps (16 MiB) back to the kernel when
    // they are freed, and each iteration would then fault every page in anew: a cost of the
    // kernel's, not of the code. Keeping freed memory in the heap measures every size on
    // mapped memory, for the project and the floor alike.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return bench::run_quietly(argc, argv);
}
