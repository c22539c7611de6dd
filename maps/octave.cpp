#include "octave.h"

namespace {

// A row is summed this many cells at a time, each layer read and the result stored as one
// checked run.
constexpr int run_cells = 256;

} // namespace

d2byte *sum_octaves(const d2byte *scale1, const d2byte *scale2, const d2byte *scale3, const d2byte *scale4)
{
    d2byte *result = create_d2byte(scale4->Ysize, scale4->Xsize);
    if (result == nullptr)
        return nullptr;
    byte l1[run_cells], l2[run_cells], l3[run_cells], l4[run_cells], val[run_cells];
    for (int y = 0; y < scale4->Ysize; ++y) {
        for (int x0 = 0; x0 < scale4->Xsize; x0 += run_cells) {
            const int n = scale4->Xsize - x0 < run_cells ? scale4->Xsize - x0 : run_cells;
            get_run_d2byte(scale1, y, x0, l1, n);
            get_run_d2byte(scale2, y, x0, l2, n);
            get_run_d2byte(scale3, y, x0, l3, n);
            get_run_d2byte(scale4, y, x0, l4, n);
            for (int i = 0; i < n; ++i) {
                // Within 0..99 a layer keeps the sum within 11..195: the byte never wraps.
                const byte sum = static_cast<byte>(l1[i] + (l2[i] >> 1) + (l3[i] >> 2) + (l4[i] >> 3) + 11);
                val[i] = static_cast<byte>(sum >> 1);
            }
            set_run_d2byte(result, y, x0, val, n);
        }
    }
    return result;
}
