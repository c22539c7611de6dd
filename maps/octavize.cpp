// octavize: four layers of cosine-enlarged random grids, from coarse to fine at halving
// weights, summed into one seamlessly tileable 256 x 256 height map and shown.
#include "array2d.h"
#include "drawmap.h"
#include "genmap.h"
#include "ortho-interp.h"

#include <cstdlib>

namespace {

// A layer: a side x side seed grid enlarged factor times. Its seed is released at once.
d2byte *make_layer(int side, int factor)
{
    d2byte *randmap = gen_randmap(side);
    d2byte *layer = do_ortho_interp(randmap, factor);
    free_d2byte(randmap);
    return layer;
}

// Each cell of the result: the four layers at the weights 1, 1/2, 1/4 and 1/8, plus 11,
// halved. The records come by value: copies that no byte stored into the result can reach,
// so the compiler keeps their fields in registers through the loop.
void sum_layers(const d2byte scale1, const d2byte scale2, const d2byte scale3, const d2byte scale4, d2byte result)
{
    for (int y = 0; y < scale4.Ysize; ++y) {
        for (int x = 0; x < scale4.Xsize; ++x) {
            // Each layer within 0..99 keeps the sum within 11..195: the byte never wraps.
            const byte val =
                static_cast<byte>(get_d2byte(&scale1, y, x) + (get_d2byte(&scale2, y, x) >> 1) +
                                  (get_d2byte(&scale3, y, x) >> 2) + (get_d2byte(&scale4, y, x) >> 3) + 11);
            set_d2byte(&result, y, x, static_cast<byte>(val >> 1));
        }
    }
}

} // namespace

int main()
{
    // Seed side times factor is 256 for every layer; the seeds draw one random sequence in this order.
    d2byte *scale1 = make_layer(16, 16);
    d2byte *scale2 = make_layer(32, 8);
    d2byte *scale3 = make_layer(64, 4);
    d2byte *scale4 = make_layer(128, 2);

    d2byte *result = create_d2byte(scale4->Ysize, scale4->Xsize);
    if (result == nullptr)
        return EXIT_FAILURE; // the library has said why
    sum_layers(*scale1, *scale2, *scale3, *scale4, *result);
    drawmap(result);
}
