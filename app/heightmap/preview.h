// preview: a picture scaled down to fit a screen, averaged from the rows as they are made.
#ifndef HEIGHTMAP_PREVIEW_H
#define HEIGHTMAP_PREVIEW_H

#include <cstdint>

// A Wid x Hgt grey picture of a SrcWid x SrcHgt picture of samples 0..Top: each of its pixels
// is the mean of the samples of the source's cells that fall in it (each source cell falls in
// exactly one; with the same size, the preview is the picture itself).
struct map_preview {
    int Wid, Hgt;
    std::int64_t SrcWid, SrcHgt;
    int Top;
    double *Sum; // Wid x Hgt sums
};

// The largest preview of the same shape that fits in max_wid x max_hgt, never larger than the
// source. False when the heap refuses it; release it with free_preview either way.
bool start_preview(map_preview *preview, std::int64_t src_wid, std::int64_t src_hgt, int top, int max_wid, int max_hgt);

// A block of the source: rows x cols samples (row after row, cols a row) from row first_row,
// column first_col.
void add_preview_block(map_preview *preview, const std::uint16_t *samples, std::int64_t first_row, std::int64_t rows,
                       std::int64_t first_col, std::int64_t cols);

// The mean of pixel (y, x)'s samples over Top: 0 to 1.
double get_preview_mean(const map_preview *preview, int y, int x);

// Pixel (y, x) shaded as relief lit from the north-west, where erosion shows: with h its mean
// (get_preview_mean), z = h * relief cell widths, and gx, gy the steps of z towards the east and the south
// between its neighbours (wrapping at the sides, as the map does) per source cell,
// shade = max(0, (gx + gy + 1.5) / sqrt((gx^2 + gy^2 + 1) * 4.25)) (Lambert's law, the light
// at (-1, -1, 1.5)), darker the lower the land: round(255 * shade * (1 + h) / 2).
std::uint8_t get_preview_shade(const map_preview *preview, int y, int x, double relief);

void free_preview(map_preview *preview);

#endif
