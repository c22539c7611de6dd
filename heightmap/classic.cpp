/*
 * Makes a square grey picture from four random maps of growing side, each enlarged by classic_side
 * over its side, then summed.
 */
#include "classic.h"

#include "array2d.h"
#include "drawmap.h"
#include "genmap.h"
#include "octave.h"
#include "ortho-interp.h"

#include <cstdlib>

void make_classic_grey(std::uint8_t *grey)
{
    const int sides[4] = {16, 32, 64, 128};
    d2byte *scale[4];
    for (int i = 0; i < 4; ++i) {
        d2byte *randmap = gen_quiet_randmap(sides[i]);
        scale[i] = do_ortho_interp(randmap, classic_side / sides[i]);
        free_d2byte(randmap);
    }
    // A null sum ends the whole program, so the caller never sees an error.
    d2byte *sum = sum_octaves(scale[0], scale[1], scale[2], scale[3]);
    if (sum == nullptr)
        std::exit(EXIT_FAILURE);
    for (int y = 0; y < classic_side; ++y)
        for (int x = 0; x < classic_side; ++x)
            grey[y * classic_side + x] = calc_grey(get_d2byte(sum, y, x));
    free_d2byte(sum);
    for (d2byte *layer : scale)
        free_d2byte(layer);
}
