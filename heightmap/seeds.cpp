#include "seeds.h"

#include <Random123/philox.h>

namespace {

using philox = r123::Philox4x32;

// 2^-24: a 24-bit integer times it is exact in a float.
constexpr float fraction_unit = 1.0f / 16777216.0f;

philox::ctr_type draw_group(std::uint64_t seed, int layer, std::int64_t row, std::int64_t group)
{
    const philox::key_type key = {{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)}};
    const philox::ctr_type ctr = {
        {static_cast<std::uint32_t>(group), static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(layer), 0}};
    return philox()(ctr, key);
}

float to_fraction(std::uint32_t word) { return static_cast<float>(word >> 8) * fraction_unit; }

} // namespace

void fill_seed_row(std::uint64_t seed, int layer, std::int64_t row, std::int64_t col0, int n, std::int64_t side,
                   float *u)
{
    std::int64_t col = col0 % side;
    for (int i = 0; i < n;) {
        const philox::ctr_type words = draw_group(seed, layer, row, col / 4);
        // The rest of this group of four, up to the end of the row, where the columns wrap to 0.
        for (std::int64_t q = col % 4; q < 4 && i < n && col < side; ++q, ++col)
            u[i++] = to_fraction(words[static_cast<std::size_t>(q)]);
        if (col == side)
            col = 0;
    }
}
