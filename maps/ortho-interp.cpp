#include "ortho-interp.h"

#include "cosmap.h"

#include <cstdlib>

namespace {

constexpr int full_weight = 16;

// Factors up to this take their weights from a table worked out once per call (calc_cos
// depends on its arguments alone, so the table gives what a call per cell would) and
// blend a run of source cells at a time. Larger factors, which no program uses, blend
// cell by cell with calc_cos for every weight.
constexpr int max_tabled_scale = 64;
constexpr int run_cells = 64;

struct Corners {
    int Nw[run_cells], Ne[run_cells], Sw[run_cells], Se[run_cells];
};

// Reads the corners of source cells x0 .. x0+n-1 of row y, wrapping at the last row and column.
void read_corners(const d2byte *orig, int y, int x0, int n, Corners *c)
{
    const int below = y + 1 < orig->Ysize ? y + 1 : 0;
    for (int i = 0; i < n; ++i) {
        const int x = x0 + i;
        const int right = x + 1 < orig->Xsize ? x + 1 : 0;
        c->Nw[i] = get_d2byte(orig, y, x);
        c->Ne[i] = get_d2byte(orig, y, right);
        c->Sw[i] = get_d2byte(orig, below, x);
        c->Se[i] = get_d2byte(orig, below, right);
    }
}

// The blend of one cell: nw*niy*nix + ne*niy*ix + sw*iy*nix + se*iy*ix gathered by column
// weight, which is the same integer sum, rounded down once.
inline byte blend(int left_column, int right_column, int ix)
{
    return static_cast<byte>((left_column * (full_weight - ix) + right_column * ix) >> 8);
}

// Both enlargements take the records by value: copies that never leave the call, which no
// byte stored into the result can reach, so the compiler keeps their fields in registers
// across the checked accesses. The copies name the maps' own storage.
//
// A Fixed factor above 0 stands for scale, so that the compiler can unroll and vectorise
// the loops over the sub-columns; 0 takes the factor as it comes.
template <int Fixed> void enlarge_tabled(const d2byte orig, int runtime_scale, d2byte out)
{
    const int scale = Fixed > 0 ? Fixed : runtime_scale;
    int weight[max_tabled_scale];
    for (int s = 0; s < scale; ++s)
        weight[s] = static_cast<int>(calc_cos(scale, full_weight, s));

    Corners c;
    int left[run_cells], right[run_cells];
    byte points[run_cells * max_tabled_scale];
    for (int y = 0; y < orig.Ysize; ++y) {
        for (int x0 = 0; x0 < orig.Xsize; x0 += run_cells) {
            const int n = orig.Xsize - x0 < run_cells ? orig.Xsize - x0 : run_cells;
            read_corners(&orig, y, x0, n, &c);
            for (int sy = 0; sy < scale; ++sy) {
                const int iy = weight[sy];
                const int niy = full_weight - iy;
                for (int i = 0; i < n; ++i) {
                    left[i] = c.Nw[i] * niy + c.Sw[i] * iy;
                    right[i] = c.Ne[i] * niy + c.Se[i] * iy;
                }
                // The arithmetic of the whole sub-row first, where the compiler can vectorise it,
                // then its checked stores.
                for (int i = 0; i < n; ++i)
                    for (int sx = 0; sx < scale; ++sx)
                        points[i * scale + sx] = blend(left[i], right[i], weight[sx]);
                const int row = scale * y + sy;
                for (int k = 0; k < n * scale; ++k)
                    set_d2byte(&out, row, scale * x0 + k, points[k]);
            }
        }
    }
}

void enlarge_plain(const d2byte orig, int scale, d2byte out)
{
    Corners c;
    for (int y = 0; y < orig.Ysize; ++y) {
        for (int x = 0; x < orig.Xsize; ++x) {
            read_corners(&orig, y, x, 1, &c);
            for (int sy = 0; sy < scale; ++sy) {
                const int iy = static_cast<int>(calc_cos(scale, full_weight, sy));
                const int niy = full_weight - iy;
                for (int sx = 0; sx < scale; ++sx) {
                    const int ix = static_cast<int>(calc_cos(scale, full_weight, sx));
                    const byte point = blend(c.Nw[0] * niy + c.Sw[0] * iy, c.Ne[0] * niy + c.Se[0] * iy, ix);
                    set_d2byte(&out, scale * y + sy, scale * x + sx, point);
                }
            }
        }
    }
}

} // namespace

d2byte *do_ortho_interp(const d2byte *orig, int scale)
{
    d2byte *result = create_d2byte(scale * orig->Ysize, scale * orig->Xsize);
    if (result == nullptr)
        std::exit(EXIT_FAILURE);
    // The factors of the programs each get loops of their own.
    switch (scale) {
    case 2:
        enlarge_tabled<2>(*orig, scale, *result);
        break;
    case 4:
        enlarge_tabled<4>(*orig, scale, *result);
        break;
    case 8:
        enlarge_tabled<8>(*orig, scale, *result);
        break;
    case 16:
        enlarge_tabled<16>(*orig, scale, *result);
        break;
    case 36:
        enlarge_tabled<36>(*orig, scale, *result);
        break;
    default:
        if (scale <= max_tabled_scale)
            enlarge_tabled<0>(*orig, scale, *result);
        else
            enlarge_plain(*orig, scale, *result);
    }
    return result;
}
