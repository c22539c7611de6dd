// write_r16: headerless 16-bit samples, least significant byte first, as Unity and Unreal read
// a .r16 or .raw height map.
#ifndef HEIGHTMAP_WRITE_R16_H
#define HEIGHTMAP_WRITE_R16_H

#include <cstdint>
#include <cstdio>

// n rows of wid samples each (host order), through buf (2 * wid bytes).
bool write_r16_rows(std::FILE *out, const std::uint16_t *rows, int n, std::int64_t wid, unsigned char *buf);

#endif
