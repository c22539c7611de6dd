// write_exr: an OpenEXR file of float heights, one channel (Y), ZIP compressed in blocks of 16
// rows, written as the rows come. Written with OpenEXR's core library, which needs no more
// than zlib; its blocks are deflated with libdeflate.
#ifndef HEIGHTMAP_WRITE_EXR_H
#define HEIGHTMAP_WRITE_EXR_H

#include <cstdint>

// An EXR of wid x hgt heights (wid at most max_exr_width, hgt at most 2^31 - 1) being written
// to the file descriptor fd, which stays open and the caller's, its blocks encoded in batches
// of a few a thread side by side, on up to threads threads, and written in order (the same
// bytes on any number of threads): a file that can seek, as the table of where each block lies
// comes first and is filled at the end. Each value given is
// multiplied by unit, base added, and rounded to float. The header holds software and description (not
// null) as its "software" and "comments" attributes. Null, with the reason in errno, when it
// cannot be started.
constexpr std::int64_t max_exr_width = 0x7fffffff / 4; // the library counts a row's bytes in 32 bits
struct exr_writer;
exr_writer *begin_exr(int fd, std::int64_t wid, std::int64_t hgt, double unit, double base, int threads,
                      const char *software, const char *description);

// The next n values, row after row: whole rows or a row in parts. False, with the reason in
// errno, when a write or memory failed.
bool write_exr_values(exr_writer *exr, const float *values, std::int64_t n);

// When ok (every row was given), writes the rest and the table of blocks; either way releases
// exr (a failed file is left to the caller to discard). Returns whether everything was written,
// with the reason in errno when not.
bool end_exr(exr_writer *exr, bool ok);

#endif
