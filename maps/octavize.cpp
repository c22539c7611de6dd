// octavize: four layers of cosine-enlarged random grids, from coarse to fine at halving
// weights, summed into one seamlessly tileable 256 x 256 height map and shown.
#include "array2d.h"
#include "drawmap.h"
#include "layers.h"
#include "octave.h"
#include "output.h"

#include <cstdlib>

int main()
{
    guard_standard_streams();
    // The layers and the result live until the process ends, held in static storage where a
    // leak checker sees them as the live maps they are (volatile, or the compiler drops the
    // stores that nothing reads again).
    d2byte *layer[4];
    make_layers(256, false, layer);
    static d2byte *volatile scale[4];
    for (int i = 0; i < 4; ++i)
        scale[i] = layer[i];
    static d2byte *volatile result = nullptr;
    result = sum_octaves(scale[0], scale[1], scale[2], scale[3]);
    if (result == nullptr)
        return EXIT_FAILURE; // the library has said why
    drawmap(result);
    return finish_output("octavize");
}
