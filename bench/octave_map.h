// The octavize map for the benchmarks, made by the program's own modules: the seed maps,
// the layers enlarged from them by do_ortho_interp and their sum by sum_octaves.
#ifndef BENCH_OCTAVE_MAP_H
#define BENCH_OCTAVE_MAP_H

#include "genmap.h"
#include "layers.h"
#include "octave.h"
#include "ortho-interp.h"

namespace bench {

// The four seed maps of a side x side map, drawn as octavize draws them, kept so that the
// project and the floor are timed on the same ones.
inline void make_seeds(int side, d2byte *seed[4])
{
    for (int i = 0; i < 4; ++i)
        seed[i] = gen_randmap(side / layer_factors[i]);
}

// The layers made from the seeds and, when sum is set, their sum, which the caller owns
// (null otherwise). The layers are released.
inline d2byte *make_octaves(d2byte *const seed[4], bool sum)
{
    d2byte *layer[4];
    for (int i = 0; i < 4; ++i)
        layer[i] = do_ortho_interp(seed[i], layer_factors[i]);
    d2byte *result = sum ? sum_octaves(layer[0], layer[1], layer[2], layer[3]) : nullptr;
    for (d2byte *l : layer)
        free_d2byte(l);
    return result;
}

} // namespace bench

#endif
