#include "seeds.h"

#include <Random123/philox.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Cells made at once where the processor allows: eight groups of four.
constexpr int batch_cells = 32;

#if defined(__x86_64__)
// Philox's rounds need 32 x 32 -> 64 bit products with every lane kept in place, which no
// portable vector type gives: hence the processor's own operations.

// The high and low words of the 64-bit products a * m, lane by lane: the even lanes' products
// and the odd lanes' (shifted down) are made apart and woven together again.
__attribute__((target("avx2"))) inline void multiply_wide(__m256i a, __m256i m, __m256i *hi, __m256i *lo)
{
    const __m256i even = _mm256_mul_epu32(a, m), odd = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), m);
    *lo = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xaa);
    *hi = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xaa);
}

// The 32 cells of the eight groups from group on, as draw_group and to_fraction make them one
// by one: Philox4x32-10's rounds on eight counters at once, its words then put in column order.
__attribute__((target("avx2"))) void draw_eight_groups(std::uint64_t seed, int layer, std::int64_t row,
                                                       std::int64_t group, float *u)
{
    __m256i c0 =
        _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(group)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    __m256i c1 = _mm256_set1_epi32(static_cast<int>(row)), c2 = _mm256_set1_epi32(layer), c3 = _mm256_setzero_si256();
    auto k0 = static_cast<std::uint32_t>(seed), k1 = static_cast<std::uint32_t>(seed >> 32);
    const __m256i m0 = _mm256_set1_epi32(static_cast<int>(0xD2511F53u)),
                  m1 = _mm256_set1_epi32(static_cast<int>(0xCD9E8D57u));
    for (int round = 0; round < 10; ++round) {
        __m256i hi0, lo0, hi1, lo1;
        multiply_wide(c0, m0, &hi0, &lo0);
        multiply_wide(c2, m1, &hi1, &lo1);
        c0 = _mm256_xor_si256(_mm256_xor_si256(hi1, c1), _mm256_set1_epi32(static_cast<int>(k0)));
        c1 = lo1;
        c2 = _mm256_xor_si256(_mm256_xor_si256(hi0, c3), _mm256_set1_epi32(static_cast<int>(k1)));
        c3 = lo0;
        k0 += 0x9E3779B9u;
        k1 += 0xBB67AE85u;
    }
    const __m256 unit = _mm256_set1_ps(fraction_unit);
    const __m256 f0 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(c0, 8)), unit);
    const __m256 f1 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(c1, 8)), unit);
    const __m256 f2 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(c2, 8)), unit);
    const __m256 f3 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(c3, 8)), unit);
    // Word w of counter k goes to cell 4k + w.
    const __m256 t0 = _mm256_unpacklo_ps(f0, f1), t1 = _mm256_unpackhi_ps(f0, f1);
    const __m256 t2 = _mm256_unpacklo_ps(f2, f3), t3 = _mm256_unpackhi_ps(f2, f3);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xee);
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xee);
    _mm256_storeu_ps(u, _mm256_permute2f128_ps(s0, s1, 0x20));
    _mm256_storeu_ps(u + 8, _mm256_permute2f128_ps(s2, s3, 0x20));
    _mm256_storeu_ps(u + 16, _mm256_permute2f128_ps(s0, s1, 0x31));
    _mm256_storeu_ps(u + 24, _mm256_permute2f128_ps(s2, s3, 0x31));
}

// The batch_cells cells from column col of a row into u, when the processor has AVX2 and they
// are whole groups before the side (room is what u holds); false, with nothing made, otherwise.
bool draw_batch(std::uint64_t seed, int layer, std::int64_t row, std::int64_t col, int room, std::int64_t side,
                float *u)
{
    if (!__builtin_cpu_supports("avx2") || col % 4 != 0 || room < batch_cells || side - col < batch_cells)
        return false;
    draw_eight_groups(seed, layer, row, col / 4, u);
    return true;
}
#else
bool draw_batch(std::uint64_t, int, std::int64_t, std::int64_t, int, std::int64_t, float *) { return false; }
#endif

} // namespace

void fill_seed_row(std::uint64_t seed, int layer, std::int64_t row, std::int64_t col0, int n, std::int64_t side,
                   float *u)
{
    std::int64_t col = col0 % side;
    for (int i = 0; i < n;) {
        if (draw_batch(seed, layer, row, col, n - i, side, u + i)) {
            i += batch_cells;
            col += batch_cells;
        } else {
            const philox::ctr_type words = draw_group(seed, layer, row, col / 4);
            // The rest of this group of four, up to the end of the row, where the columns wrap to 0.
            for (std::int64_t q = col % 4; q < 4 && i < n && col < side; ++q, ++col)
                u[i++] = to_fraction(words[static_cast<std::size_t>(q)]);
        }
        if (col == side)
            col = 0;
    }
}
