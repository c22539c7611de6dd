#include "cosmap.h"

#include <cmath>

namespace {

constexpr double pi = 3.141592653589793;

// The rise at step p below the middle, truncated. The order of the steps is part of the
// result: the one-third steps land just below a whole number and truncate down.
int lower_half(int degscale, int hgtscale, int p)
{
    const double angle = static_cast<double>(p) * pi / static_cast<double>(degscale);
    const double v = static_cast<double>(hgtscale) * (1.0 - std::cos(angle)) / 2.0;
    return static_cast<int>(v);
}

} // namespace

unsigned int calc_cos(int degscale, int hgtscale, int deg)
{
    if (degscale < 1)
        return 0;
    const int reflex = degscale / 2;
    // Step 0 comes first: for degscale 1 it is also the middle, and must still weigh 0.
    if (deg == 0)
        return 0;
    // The cosine of the double nearest pi/2 is not 0, so the middle never goes through it.
    if (deg == reflex)
        return static_cast<unsigned int>(hgtscale / 2);
    if (deg > reflex)
        return static_cast<unsigned int>(hgtscale - lower_half(degscale, hgtscale, degscale - deg));
    return static_cast<unsigned int>(lower_half(degscale, hgtscale, deg));
}
