/*
 * Fills square grids with two-digit random values through one shared loop, so echoing leaves the
 * draws unchanged.
 */
#include "genmap.h"

#include <cstdio>
#include <cstdlib>

namespace {

d2byte *draw_randmap(int dims, bool echo)
{
    d2byte *randmap = create_d2byte(dims, dims);
    if (randmap == nullptr)
        std::exit(EXIT_FAILURE);
    for (int y = 0; y < dims; ++y) {
        for (int x = 0; x < dims; ++x) {
            // Separate statements fix the order of the draws, which a single expression would
            // leave unspecified: 123 then 45 gives 53.
            const int r1 = std::rand();
            const int r2 = std::rand();
            const byte c = static_cast<byte>(r1 % 10 + 10 * (r2 % 10));
            if (echo)
                std::printf("%d ", c);
            set_d2byte(randmap, y, x, c);
        }
    }
    return randmap;
}

} // namespace

d2byte *gen_randmap(int dims) { return draw_randmap(dims, true); }
d2byte *gen_quiet_randmap(int dims) { return draw_randmap(dims, false); }
