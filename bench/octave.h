// The octavize map as the program makes it, for the benchmarks to time: the layers from
// their seed maps, and their sum through the checked accesses.
#ifndef BENCH_OCTAVE_H
#define BENCH_OCTAVE_H

#include "array2d.h"
#include "genmap.h"
#include "ortho-interp.h"

namespace bench {

struct Layer {
    int Divisor; // the seed side is the map side over this
    int Factor;
};
constexpr Layer layers[4] = {{16, 16}, {8, 8}, {4, 4}, {2, 2}};

// The four seed maps of a side x side octave map.
inline void make_seeds(int side, d2byte *seed[4])
{
    for (int i = 0; i < 4; ++i)
        seed[i] = gen_randmap(side / layers[i].Divisor);
}

// octavize's sum of its layers, the same loop as in its main module.
inline void add_layers(const d2byte scale1, const d2byte scale2, const d2byte scale3, const d2byte scale4,
                       d2byte result)
{
    for (int y = 0; y < scale4.Ysize; ++y) {
        for (int x = 0; x < scale4.Xsize; ++x) {
            const byte val =
                static_cast<byte>(get_d2byte(&scale1, y, x) + (get_d2byte(&scale2, y, x) >> 1) +
                                  (get_d2byte(&scale3, y, x) >> 2) + (get_d2byte(&scale4, y, x) >> 3) + 11);
            set_d2byte(&result, y, x, static_cast<byte>(val >> 1));
        }
    }
}

// The weighted sum of the four layers enlarged from seed, as octavize forms it. The layers
// are released; the caller owns the result.
inline d2byte *sum_octaves(d2byte *const seed[4])
{
    d2byte *scale[4];
    for (int i = 0; i < 4; ++i)
        scale[i] = do_ortho_interp(seed[i], layers[i].Factor);
    d2byte *sum = create_d2byte(scale[3]->Ysize, scale[3]->Xsize);
    add_layers(*scale[0], *scale[1], *scale[2], *scale[3], *sum);
    for (d2byte *layer : scale)
        free_d2byte(layer);
    return sum;
}

} // namespace bench

#endif
