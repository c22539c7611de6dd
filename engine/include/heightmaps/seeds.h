// seeds: the seed cells of heightmap's layers, from a counter-based generator.
#ifndef HEIGHTMAP_SEEDS_H
#define HEIGHTMAP_SEEDS_H

#include <cstdint>

// The seed cell (row, col) of layer `layer` for the map seed `seed` is word col % 4 of
// Philox4x32-10 (Random123) at the counter {col / 4, row, layer, 0} under the key
// {seed & 0xffffffff, seed >> 32}, its top 24 bits taken as a fraction: u = (word >> 8) / 2^24,
// in [0, 1). Every cell is a pure function of its four coordinates, so any part of any layer
// can be made by itself, and every platform, compiler and build gives the same bits (the
// value is exact in a float).
//
// The n cells of one seed row from column col0 on, each column taken modulo side (side >= 1,
// col0 >= 0), into u[0..n-1], one generator call per four (eight calls at once, in AVX2 lanes,
// where the processor has it).
void fill_seed_row(std::uint64_t seed, int layer, std::int64_t row, std::int64_t col0, int n, std::int64_t side,
                   float *u);

// The same cells for seed_rows_at_once rows from row0 on (each taken modulo side, row0 >= 0),
// row r's n into u[r * n .. r * n + n - 1]: for a narrow window, whose rows are its cells.
// Where the processor has AVX2, each group of four is drawn for all the rows at once.
constexpr int seed_rows_at_once = 16;
void fill_seed_rows(std::uint64_t seed, int layer, std::int64_t row0, std::int64_t col0, int n, std::int64_t side,
                    float *u);

#endif
