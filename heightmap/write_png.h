// write_png: grey PNG through libpng, 8 or 16 bits a sample, written a row at a time.
#ifndef HEIGHTMAP_WRITE_PNG_H
#define HEIGHTMAP_WRITE_PNG_H

#include <cstdint>
#include <cstdio>

// A PNG being written to out. Null when libpng cannot start one (no memory).
struct png_writer;
png_writer *begin_png(std::FILE *out, std::int64_t wid, std::int64_t hgt, int depth);

// n rows of wid samples each (host order; depth 8 takes the low byte), through buf (2 * wid
// bytes). False when libpng or a write failed; errno then tells why when a write failed.
bool write_png_rows(png_writer *png, const std::uint16_t *rows, int n, unsigned char *buf);

// Writes the end of the PNG (when ok, which says every row went out) and releases png.
bool end_png(png_writer *png, bool ok);

#endif
