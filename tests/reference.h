// Independent computations of what the system must produce, for the tests to compare with:
// each follows the definition directly, cell by cell, with nothing shared with the code
// under test but the weight curve (which its own tests hold to the published tables).
#ifndef TESTS_REFERENCE_H
#define TESTS_REFERENCE_H

#include "cosmap.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace reference {

using Rows = std::vector<std::vector<int>>;

// The next dims x dims seed cells from rand: units digit from the first draw of a cell,
// tens digit from the second. Appends each value's echo, "%d ", to echo.
inline Rows draw_seeds(int dims, std::string *echo)
{
    Rows rows(dims, std::vector<int>(dims));
    for (auto &row : rows) {
        for (int &v : row) {
            const int units = std::rand() % 10;
            const int tens = std::rand() % 10;
            v = units + 10 * tens;
            *echo += std::to_string(v) + " ";
        }
    }
    return rows;
}

// The blend as it is defined: for every result cell, its block's four corners (wrapping
// at the last row and column), each weighted by its row and column weights, summed and
// rounded down once.
inline Rows enlarge(const Rows &src, int scale)
{
    const int oy = static_cast<int>(src.size());
    const int ox = oy > 0 ? static_cast<int>(src[0].size()) : 0;
    Rows out(static_cast<std::size_t>(scale) * oy, std::vector<int>(static_cast<std::size_t>(scale) * ox));
    for (int r = 0; r < scale * oy; ++r) {
        for (int c = 0; c < scale * ox; ++c) {
            const int y = r / scale, x = c / scale;
            const int iy = static_cast<int>(calc_cos(scale, 16, r % scale));
            const int ix = static_cast<int>(calc_cos(scale, 16, c % scale));
            const int nw = src[y][x], ne = src[y][(x + 1) % ox];
            const int sw = src[(y + 1) % oy][x], se = src[(y + 1) % oy][(x + 1) % ox];
            out[r][c] = (nw * (16 - iy) * (16 - ix) + ne * (16 - iy) * ix + sw * iy * (16 - ix) + se * iy * ix) / 256;
        }
    }
    return out;
}

struct Program {
    std::string Out; // standard output up to the display's messages
    Rows Map;        // the map handed to the display
};

// octavize from the start of the unseeded sequence (glibc's is seed 1).
inline Program octavize()
{
    Program p;
    std::srand(1);
    Rows layer[4];
    const int sides[4] = {16, 32, 64, 128};
    for (int i = 0; i < 4; ++i)
        layer[i] = enlarge(draw_seeds(sides[i], &p.Out), 256 / sides[i]);
    p.Map = Rows(256, std::vector<int>(256));
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            p.Map[y][x] =
                ((layer[0][y][x] + layer[1][y][x] / 2 + layer[2][y][x] / 4 + layer[3][y][x] / 8 + 11) % 256) / 2;
    return p;
}

inline Program smoothmap()
{
    Program p;
    std::srand(1);
    const Rows seeds = draw_seeds(10, &p.Out);
    p.Out += "Interpolating.\nDrawing.\n";
    p.Map = enlarge(seeds, 36);
    return p;
}

// v times the double nearest 2.55, formed exactly and truncated, modulo 256: the double is
// an integer mantissa times a power of two, so the product is exact in 64 bits.
inline int grey(int v)
{
    int exponent = 0;
    const double fraction = std::frexp(2.55, &exponent);
    const std::uint64_t mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const std::uint64_t product = static_cast<std::uint64_t>(v) * mantissa; // v * 2.55 * 2^(53 - exponent)
    return static_cast<int>((product >> (53 - exponent)) % 256);
}

// A grey level as a 5-6-5 pixel, the format of a 16-bit window.
inline std::uint16_t pixel565(int g)
{
    return static_cast<std::uint16_t>(((g >> 3) << 11) | ((g >> 2) << 5) | (g >> 3));
}

} // namespace reference

#endif
