// Enlarges a 2 x 2 map twice with the installed library and prints it, row by row, with
// the middle weight of the scale 10.
#include "array2d.h"
#include "cosmap.h"
#include "ortho-interp.h"

#include <cstdio>

int main()
{
    d2byte *orig = create_d2byte(2, 2);
    const byte cells[4] = {10, 20, 30, 41};
    for (int p = 0; p < 4; ++p)
        set_d2byte(orig, p / 2, p % 2, cells[p]);
    d2byte *map = do_ortho_interp(orig, 2);
    for (int y = 0; y < map->Ysize; ++y)
        for (int x = 0; x < map->Xsize; ++x)
            std::printf("%d%c", get_d2byte(map, y, x), x + 1 < map->Xsize ? ' ' : '\n');
    std::printf("%u\n", calc_cos(10, 16, 5));
    free_d2byte(map);
    free_d2byte(orig);
}
