// heightmap's map computed straight from its definition, in double precision, one cell at a
// time: the seeds from Philox4x32-10 at the counter and key the definition names, the weights
// from libm's cos, the layers' shares from pow. Shares no code with the program.
#ifndef TESTS_MAP_REFERENCE_H
#define TESTS_MAP_REFERENCE_H

#include <Random123/philox.h>

#include <cmath>
#include <cstdint>

namespace reference {

struct map_params {
    std::int64_t N, C;
    int K;
    double P;
    std::uint64_t S;
};

inline double seed_cell(std::uint64_t s, int layer, std::int64_t row, std::int64_t col)
{
    using philox = r123::Philox4x32;
    const philox::key_type key = {{static_cast<std::uint32_t>(s & 0xffffffffu), static_cast<std::uint32_t>(s >> 32)}};
    const philox::ctr_type ctr = {
        {static_cast<std::uint32_t>(col / 4), static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(layer), 0}};
    return static_cast<double>(philox()(ctr, key)[static_cast<std::size_t>(col % 4)] >> 8) / 16777216.0;
}

// H(y, x) in [0, 1]; y and x are taken modulo N.
inline double height(const map_params &m, std::int64_t y, std::int64_t x)
{
    y %= m.N;
    x %= m.N;
    const double pi = std::acos(-1.0);
    double sum = 0.0, shares = 0.0;
    for (int i = 0; i < m.K; ++i) {
        const std::int64_t side = m.C << i, f = m.N / side;
        const std::int64_t j = y / f, k = x / f, j1 = (j + 1) % side, k1 = (k + 1) % side;
        const double wy = (1 - std::cos(pi * static_cast<double>(y % f) / static_cast<double>(f))) / 2;
        const double wx = (1 - std::cos(pi * static_cast<double>(x % f) / static_cast<double>(f))) / 2;
        const double l = (1 - wy) * (1 - wx) * seed_cell(m.S, i, j, k) + (1 - wy) * wx * seed_cell(m.S, i, j, k1) +
                         wy * (1 - wx) * seed_cell(m.S, i, j1, k) + wy * wx * seed_cell(m.S, i, j1, k1);
        sum += std::pow(m.P, i) * l;
        shares += std::pow(m.P, i);
    }
    return sum / shares;
}

} // namespace reference

#endif
