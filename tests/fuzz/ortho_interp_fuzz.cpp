// Enlarges any map of up to 64 cells a side by any factor from 0 to 300 and checks every cell
// of the result against a plain evaluation of the blend, worked out here cell by cell. Factors
// above 256 make blocks wider than the interpolation's span, which it stores in pieces. The
// sides are bounded by the factor so that no result has more than max_cells cells, and every
// input runs in milliseconds.
#include "cosmap.h"
#include "ortho-interp.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>

namespace {

constexpr int max_factor = 300, max_side = 64;
constexpr long long max_cells = 1 << 17;

// A side from 0 up to max_side, or fewer where each of its cells is worth cells_each.
int pick_side(FuzzedDataProvider &in, long long cells_each)
{
    const long long most = std::min<long long>(max_side, max_cells / std::max<long long>(cells_each, 1));
    return in.ConsumeIntegralInRange(0, static_cast<int>(std::max<long long>(most, 1)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const int scale = in.ConsumeIntegralInRange(0, max_factor);
    const long long block = static_cast<long long>(scale) * scale;
    const int wid = pick_side(in, block);
    const int hgt = pick_side(in, block * std::max(wid, 1));
    d2byte *orig = create_d2byte(hgt, wid);
    for (long p = 0; p < orig->Tsize; ++p)
        orig->Data[p] = in.ConsumeIntegral<byte>();

    int weight[max_factor];
    for (int s = 0; s < scale; ++s)
        weight[s] = static_cast<int>(calc_cos(scale, 16, s));

    d2byte *result = do_ortho_interp(orig, scale);
    if (result->Ysize != scale * hgt || result->Xsize != scale * wid)
        __builtin_trap();
    for (int r = 0; r < result->Ysize; ++r) {
        for (int c = 0; c < result->Xsize; ++c) {
            const int y = r / scale, x = c / scale;
            const int below = (y + 1) % hgt, right = (x + 1) % wid;
            const int iy = weight[r % scale], ix = weight[c % scale];
            const int sum = orig->Data[y * wid + x] * (16 - iy) * (16 - ix) +
                            orig->Data[y * wid + right] * (16 - iy) * ix +
                            orig->Data[below * wid + x] * iy * (16 - ix) + orig->Data[below * wid + right] * iy * ix;
            if (result->Data[static_cast<long>(r) * result->Xsize + c] != sum / 256)
                __builtin_trap();
        }
    }
    free_d2byte(result);
    free_d2byte(orig);
    return 0;
}
