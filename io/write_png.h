// write_png: grey, RGB or RGBA PNG, 8 or 16 bits a sample, its rows deflated in parallel.
//
// The rows go, each with the Up filter, into chunks of a fixed number of rows (set by the
// width alone, so that the file's bytes are the same for any thread count). Threads deflate
// the chunks with zlib, each ended by a flush to a byte boundary but the last, and the writer
// puts them out in order as IDAT chunks of one zlib stream, whose Adler-32 it joins from the
// chunks' own. Memory stays bounded: at most twice as many chunks as threads are held.
#ifndef HEIGHTMAP_WRITE_PNG_H
#define HEIGHTMAP_WRITE_PNG_H

#include <cstdint>
#include <cstdio>

// A PNG of wid x hgt pixels (1 to 2^31 - 1 each) of channels samples each (1 grey, 3 RGB, 4
// RGBA) being written to out, its header written, deflated on up to threads threads (fewer,
// down to the caller alone, when the system gives no more). With runs, deflate matches runs of
// a byte alone (zlib's Z_RLE): for the smooth maps derived from heights, smaller and two to
// three times faster than its full search, which the heights' own files keep. Before the samples it says what made it
// where software or description is given (not null): a Software text of Latin-1, and a Description text of UTF-8 (an
// iTXt chunk). Null, with the reason in errno, when the header cannot be written or memory is short.
struct png_writer;
png_writer *begin_png(std::FILE *out, std::int64_t wid, std::int64_t hgt, int depth, int channels, bool runs,
                      int threads, const char *software, const char *description);

// The next n samples, row after row, a pixel's channels one after another (host order; depth 8
// takes the low byte). False, with the reason in errno, when memory or a write failed.
bool write_png_samples(png_writer *png, const std::uint16_t *samples, std::int64_t n);

// When ok (every row was given), waits for the last chunks and writes them and the end of the
// PNG; either way, stops the threads and releases png. Returns whether everything was written,
// with the reason in errno when not.
bool end_png(png_writer *png, bool ok);

#endif
