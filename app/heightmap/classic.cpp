/*
 * Builds the four layers at classic_side, sums them and turns the sum into grey bytes row by row.
 */
#include "classic.h"

#include "array2d.h"
#include "drawmap.h"
#include "layers.h"
#include "octave.h"

#include <cstdlib>

void make_classic_grey(std::uint8_t *grey)
{
    d2byte *scale[4];
    make_layers(classic_side, true, scale);
    d2byte *sum = sum_octaves(scale[0], scale[1], scale[2], scale[3]);
    if (sum == nullptr)
        std::exit(EXIT_FAILURE);
    for (int y = 0; y < classic_side; ++y)
        for (int x = 0; x < classic_side; ++x)
            grey[y * classic_side + x] = calc_grey(get_d2byte(sum, y, x));
    // sum is freed apart from the four layers it was made from.
    free_d2byte(sum);
    for (d2byte *layer : scale)
        free_d2byte(layer);
}
