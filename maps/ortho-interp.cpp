#include "ortho-interp.h"

#include "cosmap.h"

#include <climits>
#include <cstdlib>

namespace {

constexpr int full_weight = 16;

// The largest factor whose result can hold a cell with a cell count that fits an int:
// 46340^2 < 2^31 <= 46341^2. do_ortho_interp refuses larger results before they are made,
// so a table of this many weights (bytes: they lie within 0..16) holds every factor.
constexpr int max_factor = 46340;

// A sub-row is blended into this many cells before they are stored as one checked run.
// Source cells are taken a run at a time: as many whole blocks as a span holds, at most
// run_cells of them; a block wider than a span is blended and stored in pieces.
constexpr int span_cells = 256;
constexpr int run_cells = 64;

// The blend of one cell: nw*niy*nix + ne*niy*ix + sw*iy*nix + se*iy*ix gathered by column
// weight (left = nw*niy + sw*iy, right = ne*niy + se*iy), the same integer sum, rounded
// down once.
inline byte blend(int left, int right, int ix)
{
    return static_cast<byte>((left * (full_weight - ix) + right * ix) >> 8);
}

// A Fixed factor above 0 stands for scale: with the factor a constant, the compiler unrolls
// the loop over a block's sub-columns and vectorises the blend, which computes the same
// integers. 0 takes the factor as it comes.
template <int Fixed> void enlarge(const d2byte *orig, int runtime_scale, d2byte *out)
{
    const int scale = Fixed > 0 ? Fixed : runtime_scale;
    byte weight[max_factor];
    for (int s = 0; s < scale; ++s)
        weight[s] = static_cast<byte>(calc_cos(scale, full_weight, s));
    const int blocks_per_span = scale < span_cells ? span_cells / (scale > 1 ? scale : 1) : 1;
    const int cells = blocks_per_span < run_cells ? blocks_per_span : run_cells;

    byte top[run_cells + 1], bottom[run_cells + 1], points[span_cells];
    int left[run_cells], right[run_cells];
    for (int y = 0; y < orig->Ysize; ++y) {
        const int below = y + 1 < orig->Ysize ? y + 1 : 0;
        for (int x0 = 0; x0 < orig->Xsize; x0 += cells) {
            const int n = orig->Xsize - x0 < cells ? orig->Xsize - x0 : cells;
            // The run's cells and, after them, the right-hand neighbour of its last one, wrapping.
            const int next = x0 + n < orig->Xsize ? x0 + n : 0;
            get_run_d2byte(orig, y, x0, top, n);
            get_run_d2byte(orig, below, x0, bottom, n);
            top[n] = get_d2byte(orig, y, next);
            bottom[n] = get_d2byte(orig, below, next);
            for (int sy = 0; sy < scale; ++sy) {
                const int iy = weight[sy];
                const int niy = full_weight - iy;
                for (int i = 0; i < n; ++i) {
                    left[i] = top[i] * niy + bottom[i] * iy;
                    right[i] = top[i + 1] * niy + bottom[i + 1] * iy;
                }
                const int row = scale * y + sy;
                if (n * scale <= span_cells) {
                    for (int i = 0; i < n; ++i)
                        for (int sx = 0; sx < scale; ++sx)
                            points[i * scale + sx] = blend(left[i], right[i], weight[sx]);
                    set_run_d2byte(out, row, scale * x0, points, n * scale);
                    continue;
                }
                for (int sx0 = 0; sx0 < scale; sx0 += span_cells) {
                    const int m = scale - sx0 < span_cells ? scale - sx0 : span_cells;
                    for (int k = 0; k < m; ++k)
                        points[k] = blend(left[0], right[0], weight[sx0 + k]);
                    set_run_d2byte(out, row, scale * x0 + sx0, points, m);
                }
            }
        }
    }
}

} // namespace

d2byte *do_ortho_interp(const d2byte *orig, int scale)
{
    // A result that an int cannot describe, by its sides or its cell count, is asked for with
    // a side of -1: a shape the library refuses with its own line, as it does a failed request.
    const long long hgt = static_cast<long long>(scale) * orig->Ysize;
    const long long wid = static_cast<long long>(scale) * orig->Xsize;
    const bool fits = scale >= 0 && hgt <= INT_MAX && wid <= INT_MAX && hgt * wid <= INT_MAX;
    d2byte *result = create_d2byte(fits ? static_cast<int>(hgt) : -1, fits ? static_cast<int>(wid) : -1);
    if (result == nullptr)
        std::exit(EXIT_FAILURE);
    if (result->Tsize == 0)
        return result;
    // The factors of the programs each get loops of their own.
    switch (scale) {
    case 2:
        enlarge<2>(orig, scale, result);
        break;
    case 4:
        enlarge<4>(orig, scale, result);
        break;
    case 8:
        enlarge<8>(orig, scale, result);
        break;
    case 16:
        enlarge<16>(orig, scale, result);
        break;
    case 36:
        enlarge<36>(orig, scale, result);
        break;
    default:
        enlarge<0>(orig, scale, result);
    }
    return result;
}
