// Enlarges any small map by any factor from 0 to 40 and checks every cell of the result
// against a plain evaluation of the blend, worked out here cell by cell.
#include "cosmap.h"
#include "ortho-interp.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const int hgt = in.ConsumeIntegralInRange(0, 12);
    const int wid = in.ConsumeIntegralInRange(0, 12);
    const int scale = in.ConsumeIntegralInRange(0, 40);
    d2byte *orig = create_d2byte(hgt, wid);
    for (long p = 0; p < orig->Tsize; ++p)
        orig->Data[p] = in.ConsumeIntegral<byte>();

    int weight[40];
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
            if (result->Data[r * result->Xsize + c] != sum / 256)
                __builtin_trap();
        }
    }
    free_d2byte(result);
    free_d2byte(orig);
    return 0;
}
