// write_tiff: grey TIFF, 8 or 16 bits a sample with the horizontal predictor, or 32-bit float
// heights with the floating-point one, deflated or under ZStandard, in strips or in tiles of
// 256 x 256 written as the rows come; a GeoTIFF where it is placed on the ground.
//
// The strips (of a fixed number of rows, set by the width alone, so that the file's bytes are
// the same for any thread count) or the tiles are gathered in batches of a few a thread,
// compressed side by side, and written in order: memory stays bounded (tiles hold a band of 256
// rows besides).
#ifndef HEIGHTMAP_WRITE_TIFF_H
#define HEIGHTMAP_WRITE_TIFF_H

#include <cstdint>

struct map_georef; // georef.h

// How the strips are compressed: deflate, which every TIFF reader takes, or ZStandard, which
// libtiff (from 4.0.10) and GDAL read: at the fastest level of each, about 3.5 times as fast,
// for a file a little smaller of float heights and an eighth larger of 16-bit samples.
enum class tiff_codec { deflate, zstd };

// A tile's side in samples, as GDAL makes them by default.
constexpr std::int64_t tiff_tile_side = 256;

// A TIFF of wid x hgt samples (1 to 2^31 - 1 each) being written to the file descriptor fd, which
// stays open and the caller's, in tiles where tiled is set, compressed by codec on up to threads threads (fewer, down
// to the caller alone, when the system gives no more): a file that can seek, as the format's directory follows its
// strips. Little-endian whatever the machine, BigTIFF where the samples alone pass 4 GiB. It holds software and
// description (not null) as its Software and ImageDescription, and where place is not null, GeoTIFF's pixel scale and
// tie point of its top-left corner, pixels as areas, and no coordinate system. Null, with the reason in errno, when it
// cannot be started.
struct tiff_writer;
// Depth 32 holds each value given times unit, base added, rounded to float.
tiff_writer *begin_tiff(int fd, std::int64_t wid, std::int64_t hgt, int depth, tiff_codec codec, bool tiled,
                        double unit, double base, int threads, const char *software, const char *description,
                        const map_georef *place);

// The next n samples, row after row (host order; depth 8 takes the low byte): whole rows or a
// row in parts, held until the row is whole. False, with the reason in errno, when a write or
// memory failed.
bool write_tiff_samples(tiff_writer *tiff, const std::uint16_t *samples, std::int64_t n);

// The same for depth 32: the next n values.
bool write_tiff_values(tiff_writer *tiff, const float *values, std::int64_t n);

// When ok (every row was given), writes the directory; either way releases tiff (a failed
// file is left to the caller to discard). Returns
// whether everything was written, with the reason in errno when not.
bool end_tiff(tiff_writer *tiff, bool ok);

#endif
