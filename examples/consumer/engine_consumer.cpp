// Makes the 16-bit samples of an 8 x 8 map of the seed 7 with the installed engine and prints
// them, a row a line, as `heightmap -n 8 -c 2 -s 7` writes them.
#include "engine.h"

#include <cstdio>
#include <cstdlib>

int main()
{
    const map_def def = {8, 2, count_octaves(8, 2), 0.5, 7};
    auto *plan = static_cast<map_plan *>(std::malloc(sizeof(map_plan)));
    if (plan == nullptr)
        return 1;
    plan_map(&def, 65535, plan);
    const picture_window window = {8, 8, false, 0, 0, 8, 8};
    std::uint16_t samples[64];
    const map_status made = make_picture(plan, &window, 2, samples);
    std::free(plan);
    if (failed(made))
        return 1;
    for (int i = 0; i < 64; ++i)
        std::printf("%u%c", samples[i], i % 8 == 7 ? '\n' : ' ');
}
