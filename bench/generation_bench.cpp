// The generation's speed: the four octavize layers and their sum, each stage alone, and a
// tileable noise library beside them in the same run.
#include "octave.h"
#include "report.h"

#define STB_PERLIN_IMPLEMENTATION
#include <stb_perlin.h>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <string>

namespace {

using bench::count_cells;

// The four layers from seed maps made beforehand, and their sum through get_d2byte and
// set_d2byte as octavize forms it.
void octave_layers(benchmark::State &state)
{
    const int side = static_cast<int>(state.range(0));
    d2byte *seed[4];
    bench::make_seeds(side, seed);
    for (auto _ : state) {
        d2byte *sum = bench::sum_octaves(seed);
        benchmark::DoNotOptimize(sum->Data);
        benchmark::ClobberMemory();
        free_d2byte(sum);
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
    std::string map(std::size_t{side} * side, '\0');
    for (auto _ : state) {
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                float v = 0.0f, amplitude = 1.0f;
                for (int cells = 16; cells <= 128; cells *= 2, amplitude *= 0.5f) {
                    const float frequency = static_cast<float>(cells) / side;
                    v += amplitude * stb_perlin_noise3(static_cast<float>(x) * frequency,
                                                       static_cast<float>(y) * frequency, 0.0f, cells, cells, 0);
                }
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
    // glibc hands blocks as large as the 4096 x 4096 maps (16 MiB) back to the kernel when
    // they are freed, and each iteration would then fault every page in anew: a cost of the
    // kernel's, not of the code. Keeping freed memory in the heap measures every size on
    // mapped memory, as the 256 x 256 maps always are.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return bench::run_quietly(argc, argv);
}
