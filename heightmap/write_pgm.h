// write_pgm: binary PGM (P5), the Netpbm grey map.
#ifndef HEIGHTMAP_WRITE_PGM_H
#define HEIGHTMAP_WRITE_PGM_H

#include <cstdint>
#include <cstdio>

// The header of a P5 map of wid x hgt samples whose largest value is top (255: one byte a
// sample; 65535: two, most significant first, as the format has them).
bool write_pgm_header(std::FILE *out, std::int64_t wid, std::int64_t hgt, int top);

// n rows of wid samples each (values 0..top, host order), through buf (2 * wid bytes).
bool write_pgm_rows(std::FILE *out, const std::uint16_t *rows, int n, std::int64_t wid, int top, unsigned char *buf);

#endif
