// The generation's speed: the four octavize layers and their sum, each stage alone, and a
// tileable noise library beside them in the same run.
//
// gen_randmap echoes every value; standard output goes to /dev/null and the report to the
// terminal through a descriptor of its own.
#include "genmap.h"
#include "ortho-interp.h"

#define STB_PERLIN_IMPLEMENTATION
#include <stb_perlin.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

struct Layer {
    int Divisor; // the seed side is the map side over this
    int Factor;
};
constexpr Layer layers[4] = {{16, 16}, {8, 8}, {4, 4}, {2, 2}};

void count_cells(benchmark::State &state, long cells)
{
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * cells);
    state.counters["per_cell"] = benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The four layers from seed maps made beforehand, and their sum through get_d2byte and
// set_d2byte as octavize forms it.
void octave_layers(benchmark::State &state)
{
    const int side = static_cast<int>(state.range(0));
    d2byte *seed[4];
    for (int i = 0; i < 4; ++i)
        seed[i] = gen_randmap(side / layers[i].Divisor);
    for (auto _ : state) {
        d2byte *scale[4];
        for (int i = 0; i < 4; ++i)
            scale[i] = do_ortho_interp(seed[i], layers[i].Factor);
        d2byte *sum = create_d2byte(scale[3]->Ysize, scale[3]->Xsize);
        for (int y = 0; y < scale[3]->Ysize; ++y) {
            for (int x = 0; x < scale[3]->Xsize; ++x) {
                const byte val = static_cast<byte>(get_d2byte(scale[0], y, x) + (get_d2byte(scale[1], y, x) >> 1) + (get_d2byte(scale[2], y, x) >> 2) +
                                                   (get_d2byte(scale[3], y, x) >> 3) + 11);
                set_d2byte(sum, y, x, static_cast<byte>(val >> 1));
            }
        }
        benchmark::DoNotOptimize(sum->Data);
        benchmark::ClobberMemory();
        free_d2byte(sum);
        for (d2byte *layer : scale)
            free_d2byte(layer);
    }
    for (d2byte *s : seed)
        free_d2byte(s);
    count_cells(state, long{side} * side);
}
BENCHMARK(octave_layers)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);

// The same 256 x 256 tileable map of four octaves from stb_perlin, wrapping each octave.
void stb_perlin_octaves(benchmark::State &state)
{
    const int side = 256;
    std::string map(side * side, '\0');
    for (auto _ : state) {
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                float v = 0.0f, amplitude = 1.0f;
                for (int cells = 16; cells <= 128; cells *= 2, amplitude *= 0.5f)
                    v += amplitude * stb_perlin_noise3(static_cast<float>(x) * cells / side, static_cast<float>(y) * cells / side, 0.0f, cells, cells, 0);
                map[y * side + x] = static_cast<char>(static_cast<int>(v * 32.0f + 50.0f));
            }
        }
        benchmark::DoNotOptimize(map.data());
        benchmark::ClobberMemory();
    }
    count_cells(state, long{side} * side);
}
BENCHMARK(stb_perlin_octaves)->Unit(benchmark::kMicrosecond);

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
    const int report_fd = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (report_fd < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0)
        return 1;
    std::ofstream report("/proc/self/fd/" + std::to_string(report_fd));
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter console;
    console.SetOutputStream(&report);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    return 0;
}
