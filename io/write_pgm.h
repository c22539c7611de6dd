// write_pgm: binary PGM (P5), the Netpbm grey map.
#ifndef HEIGHTMAP_WRITE_PGM_H
#define HEIGHTMAP_WRITE_PGM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The header of a P5 map of wid x hgt samples whose largest value is top (255: one byte a
// sample; 65535: two, most significant first, as the format has them), with a comment line
// "# Software: ..." and one "# Description: ..." for each of software and description given
// (not null), their line breaks made spaces, so that the comments stay comments.
bool write_pgm_header(std::FILE *out, std::int64_t wid, std::int64_t hgt, int top, const char *software,
                      const char *description);

// The next n samples (values 0..top, host order), through buf (size bytes, at least 2), a
// buffer's worth at a time. False when a write failed; errno says why.
bool write_pgm_samples(std::FILE *out, const std::uint16_t *samples, std::int64_t n, int top, unsigned char *buf,
                       std::size_t size);

#endif
