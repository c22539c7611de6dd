#include "seeds.h"

#include <Random123/philox.h>

#include <cstddef>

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

// Philox4x32-10's rounds on Sets sets of eight counters, {c0, c1, layer, 0} lane by lane, its
// words made fractions as to_fraction makes them: word w of lane k of set s into
// u[32s + 4k + w]. The sets' rounds are interleaved, so that one's multiplications run while
// another's wait for theirs.
template <int Sets> __attribute__((target("avx2"))) inline void
draw_sets(std::uint64_t seed, int layer, const __m256i *first, const __m256i *second, float *u)
{
    __m256i c0[Sets], c1[Sets], c2[Sets], c3[Sets];
    for (int s = 0; s < Sets; ++s) {
        c0[s] = first[s];
        c1[s] = second[s];
        c2[s] = _mm256_set1_epi32(layer);
        c3[s] = _mm256_setzero_si256();
    }
    auto k0 = static_cast<std::uint32_t>(seed), k1 = static_cast<std::uint32_t>(seed >> 32);
    const __m256i m0 = _mm256_set1_epi32(static_cast<int>(0xD2511F53u)),
                  m1 = _mm256_set1_epi32(static_cast<int>(0xCD9E8D57u));
    for (int round = 0; round < 10; ++round) {
        for (int s = 0; s < Sets; ++s) {
            __m256i hi0, lo0, hi1, lo1;
            multiply_wide(c0[s], m0, &hi0, &lo0);
            multiply_wide(c2[s], m1, &hi1, &lo1);
            c0[s] = _mm256_xor_si256(_mm256_xor_si256(hi1, c1[s]), _mm256_set1_epi32(static_cast<int>(k0)));
            c1[s] = lo1;
            c2[s] = _mm256_xor_si256(_mm256_xor_si256(hi0, c3[s]), _mm256_set1_epi32(static_cast<int>(k1)));
            c3[s] = lo0;
        }
        k0 += 0x9E3779B9u;
        k1 += 0xBB67AE85u;
    }
    const __m256 unit = _mm256_set1_ps(fraction_unit);
    for (int s = 0; s < Sets; ++s, u += 32) {
        const __m256 f0 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(c0[s], 8)), unit);
        const __m256 f1 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(c1[s], 8)), unit);
        const __m256 f2 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(c2[s], 8)), unit);
        const __m256 f3 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(c3[s], 8)), unit);
        const __m256 t0 = _mm256_unpacklo_ps(f0, f1), t1 = _mm256_unpackhi_ps(f0, f1);
        const __m256 t2 = _mm256_unpacklo_ps(f2, f3), t3 = _mm256_unpackhi_ps(f2, f3);
        const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xee);
        const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xee);
        _mm256_storeu_ps(u, _mm256_permute2f128_ps(s0, s1, 0x20));
        _mm256_storeu_ps(u + 8, _mm256_permute2f128_ps(s2, s3, 0x20));
        _mm256_storeu_ps(u + 16, _mm256_permute2f128_ps(s0, s1, 0x31));
        _mm256_storeu_ps(u + 24, _mm256_permute2f128_ps(s2, s3, 0x31));
    }
}

// The 32 * Sets cells of the 8 * Sets groups of a row from group on, in column order.
template <int Sets> __attribute__((target("avx2"))) void draw_groups(std::uint64_t seed, int layer, std::int64_t row,
                                                                     std::int64_t group, float *u)
{
    __m256i groups[Sets], rows[Sets];
    for (int s = 0; s < Sets; ++s) {
        groups[s] = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(group + std::int64_t{8} * s)),
                                     _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        rows[s] = _mm256_set1_epi32(static_cast<int>(row));
    }
    draw_sets<Sets>(seed, layer, groups, rows, u);
}

// The group's four cells in each of seed_rows_at_once rows, row k's in u[4k .. 4k + 3].
__attribute__((target("avx2"))) void draw_group_in_rows(std::uint64_t seed, int layer, const std::int64_t *rows,
                                                        std::int64_t group, float *u)
{
    static_assert(seed_rows_at_once % 8 == 0, "the rows fill whole sets of eight lanes");
    constexpr int sets = seed_rows_at_once / 8;
    __m256i groups[sets], at[sets];
    for (std::ptrdiff_t s = 0; s < sets; ++s) {
        const std::int64_t *r = rows + 8 * s;
        groups[s] = _mm256_set1_epi32(static_cast<int>(group));
        at[s] = _mm256_setr_epi32(static_cast<int>(r[0]), static_cast<int>(r[1]), static_cast<int>(r[2]),
                                  static_cast<int>(r[3]), static_cast<int>(r[4]), static_cast<int>(r[5]),
                                  static_cast<int>(r[6]), static_cast<int>(r[7]));
    }
    draw_sets<sets>(seed, layer, groups, at, u);
}

bool has_avx2() { return __builtin_cpu_supports("avx2"); }

// The cells from column col of a row into u, batch_cells or four times as many (whose rounds
// interleave, so that a long row draws faster), when the processor has AVX2 and they are whole
// groups before the side (room is what u holds): how many, or 0, with nothing made, otherwise.
int draw_batch(std::uint64_t seed, int layer, std::int64_t row, std::int64_t col, int room, std::int64_t side, float *u)
{
    if (!has_avx2() || col % 4 != 0)
        return 0;
    constexpr int long_batch = 4 * batch_cells;
    if (room >= long_batch && side - col >= long_batch) {
        draw_groups<4>(seed, layer, row, col / 4, u);
        return long_batch;
    }
    if (room < batch_cells || side - col < batch_cells)
        return 0;
    draw_groups<1>(seed, layer, row, col / 4, u);
    return batch_cells;
}
#else
int draw_batch(std::uint64_t, int, std::int64_t, std::int64_t, int, std::int64_t, float *) { return 0; }
bool has_avx2() { return false; }
void draw_group_in_rows(std::uint64_t, int, const std::int64_t *, std::int64_t, float *) {}
#endif

} // namespace

void fill_seed_row(std::uint64_t seed, int layer, std::int64_t row, std::int64_t col0, int n, std::int64_t side,
                   float *u)
{
    std::int64_t col = col0 % side;
    for (int i = 0; i < n;) {
        if (const int drawn = draw_batch(seed, layer, row, col, n - i, side, u + i)) {
            i += drawn;
            col += drawn;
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

void fill_seed_rows(std::uint64_t seed, int layer, std::int64_t row0, std::int64_t col0, int n, std::int64_t side,
                    float *u)
{
    // Stepped with a wrap rather than divided for each row and column: a narrow window calls
    // this every few rows.
    std::int64_t at[seed_rows_at_once];
    for (std::int64_t r = 0, row = row0 % side; r < seed_rows_at_once; ++r, row = row + 1 < side ? row + 1 : 0)
        at[r] = row;
    if (!has_avx2()) {
        for (int r = 0; r < seed_rows_at_once; ++r)
            fill_seed_row(seed, layer, at[r], col0, n, side, u + static_cast<std::ptrdiff_t>(r) * n);
        return;
    }
    // A group's words for all the rows at once, drawn again only where the next column is in
    // another group.
    float words[4 * seed_rows_at_once];
    std::int64_t drawn = -1;
    for (std::int64_t i = 0, col = col0 % side; i < n; ++i, col = col + 1 < side ? col + 1 : 0) {
        if (col / 4 != drawn) {
            drawn = col / 4;
            draw_group_in_rows(seed, layer, at, drawn, words);
        }
        for (int r = 0; r < seed_rows_at_once; ++r)
            u[static_cast<std::ptrdiff_t>(r) * n + i] = words[static_cast<std::ptrdiff_t>(4) * r + col % 4];
    }
}
