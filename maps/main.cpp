// smoothmap: one 10 x 10 random grid enlarged 36 times into a seamlessly tileable 360 x 360
// height map, and shown.
#include "array2d.h"
#include "drawmap.h"
#include "genmap.h"
#include "ortho-interp.h"
#include "output.h"

#include <cstdio>

int main()
{
    guard_standard_streams();
    // Both maps live until the process ends, held in static storage where a leak checker sees
    // them as live (volatile, or the compiler drops the stores that nothing reads again).
    static d2byte *volatile randmap = nullptr;
    static d2byte *volatile orthmap = nullptr;
    randmap = gen_randmap(10);
    std::printf("Interpolating.\n");
    orthmap = do_ortho_interp(randmap, 36);
    std::printf("Drawing.\n");
    drawmap(orthmap);
    return finish_output("smoothmap");
}
