// sink: the file formats heightmap writes, and a map's samples on their way into one.
#ifndef HEIGHTMAP_SINK_H
#define HEIGHTMAP_SINK_H

#include "status.h"
#include "write_tiff.h"

#include <cstdint>
#include <cstdio>

enum class map_format { png, pgm, r16, tiff, exr };

struct map_georef; // georef.h

// The format of a --format name ("png", "pgm", "r16", "tiff", "exr") or of a path's extension
// (.png, .pgm, .r16 or .raw, .tif or .tiff, .exr, in any case). False when it names none.
bool find_format(const char *name, map_format *format);
// Those extensions in words, for a message: ".png, .pgm, .r16 or .raw, .tif or .tiff, .exr".
extern const char map_extension_words[];
bool find_path_format(const char *path, map_format *format);

// The largest sample of depth bits (8, 16 or 32): 255 or 65535 (float heights are made from
// 16-bit samples' values).
int calc_top_sample(int depth);

// The fewest bytes a file of wid x hgt samples of depth bits (32: floats) takes: its samples' bytes for r16
// and PGM, and for PNG, TIFF and EXR the least deflate can make of them (INT64_MAX when that
// overflows).
std::int64_t calc_least_file_bytes(map_format format, std::int64_t wid, std::int64_t hgt, int depth);

// A map being written: a header, then its samples in order, then its end.
struct png_writer;
struct tiff_writer;
struct exr_writer;
struct map_sink {
    map_format Format;
    std::FILE *Out;
    std::int64_t Wid;
    int Top;            // the largest sample: 255 or 65535
    png_writer *Png;    // for a PNG
    tiff_writer *Tiff;  // for a TIFF
    exr_writer *Exr;    // for an EXR
    unsigned char *Buf; // samples' bytes on their way out, for the formats that need it
};

// What a file says of itself, where its format has room (PNG's texts, PGM's comments, TIFF's
// tags; r16 has none): the program and its version ("heightmap 1.2.0"), a line of UTF-8 saying
// how it was made and what its samples stand for, and where it lies on the ground (a TIFF's
// GeoTIFF tags; the other formats take a file beside them, georef.h). Any may be null. A float
// file's heights are Base plus its values times Unit, in ground units.
struct map_about {
    const char *Software;
    const char *Description;
    const map_georef *Place;
    double Unit, Base;
    tiff_codec Codec; // a TIFF's compression
    bool Tiled;       // a TIFF in tiles rather than strips
};

// Starts a map of wid x hgt samples of depth bits (8 or 16; r16 is always 16; 32, float
// heights, for a TIFF, and always for an EXR) on out, saying
// about (which may be null) in its header; a PNG is deflated on up to threads threads; a TIFF
// and an EXR need out to be a file that can seek (an EXR holds no place). Fails
// (status.h: system, with the errno, or no_memory) when the header cannot be written or memory
// is short; end_sink releases what it took either way. PGM and r16 take a fixed buffer at
// most, whatever the width; PNG, rows.
map_status begin_sink(map_sink *sink, map_format format, std::FILE *out, std::int64_t wid, std::int64_t hgt, int depth,
                      int threads, const map_about *about);

// The same for a map derived from heights (a slope, normals, weights): of channels samples a
// pixel (1; or 3, RGB, and 4, RGBA, for a PNG alone), which write_sink_samples takes one after
// another; a PNG's deflate matches runs alone (write_png.h), the heights' own keeping its bytes.
map_status begin_derived_sink(map_sink *sink, map_format format, std::FILE *out, std::int64_t wid, std::int64_t hgt,
                              int depth, int channels, int threads, const map_about *about);

// The next n samples, row after row (host order): whole rows, or a row in several parts. Fails
// (system, with the errno) when a write failed.
map_status write_sink_samples(map_sink *sink, const std::uint16_t *samples, std::int64_t n);

// The same for a map of float heights: the next n values.
map_status write_sink_values(map_sink *sink, const float *values, std::int64_t n);

// Finishes the file when finish is set (every sample was given) and releases what begin_sink
// took; the stream stays open. Fails (system) when the end could not be written.
map_status end_sink(map_sink *sink, bool finish);

#endif
