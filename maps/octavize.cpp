// octavize: four layers of cosine-enlarged random grids, from coarse to fine at halving
// weights, summed into one seamlessly tileable 256 x 256 height map and shown.
#include "array2d.h"
#include "drawmap.h"
#include "genmap.h"
#include "octave.h"
#include "ortho-interp.h"
#include "output.h"

#include <cstdlib>

int main()
{
    guard_standard_streams();
    // Seed side times factor is 256 for every layer; the seeds draw one random sequence in
    // this order, and each is released as soon as its layer is made. The layers and the result
    // live until the process ends, held in static storage where a leak checker sees them as the
    // live maps they are (volatile, or the compiler drops the stores that nothing reads again).
    const int sides[4] = {16, 32, 64, 128};
    static d2byte *volatile scale[4];
    for (int i = 0; i < 4; ++i) {
        d2byte *randmap = gen_randmap(sides[i]);
        scale[i] = do_ortho_interp(randmap, 256 / sides[i]);
        free_d2byte(randmap);
    }
    static d2byte *volatile result = nullptr;
    result = sum_octaves(scale[0], scale[1], scale[2], scale[3]);
    if (result == nullptr)
        return EXIT_FAILURE; // the library has said why
    drawmap(result);
    return finish_output("octavize");
}
