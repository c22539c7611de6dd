// write_png: grey PNG through libpng, 8 or 16 bits a sample, written a row at a time.
#ifndef HEIGHTMAP_WRITE_PNG_H
#define HEIGHTMAP_WRITE_PNG_H

#include <cstdint>
#include <cstdio>

// A PNG being written to out. Null when libpng cannot start one (no memory).
struct png_writer;
png_writer *begin_png(std::FILE *out, std::int64_t wid, std::int64_t hgt, int depth);

// The next n samples, row after row (host order; depth 8 takes the low byte): libpng takes
// whole rows, so a row that comes in parts is gathered first, in a row of the writer's own (as
// is every row at depth 8). False, with the reason in errno, when libpng, memory or a write
// failed.
bool write_png_samples(png_writer *png, const std::uint16_t *samples, std::int64_t n);

// Writes the end of the PNG (when ok, which says every row went out) and releases png.
bool end_png(png_writer *png, bool ok);

#endif
