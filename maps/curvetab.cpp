// curvetab: prints the weight curve of the scale 10 at the height 16, one line per step.
#include "cosmap.h"
#include "output.h"

#include <cstdio>

int main()
{
    guard_standard_streams();
    for (int deg = 0; deg < 10; ++deg)
        std::printf("pos %d: Pcos %d\n", deg, static_cast<int>(calc_cos(10, 16, deg)));
    return finish_output("curvetab");
}
