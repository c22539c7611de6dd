// read_map: a user's height map from a file, as heightmap's writers write them: a grey PNG of
// 8 or 16 bits, a binary PGM of any largest value, or r16 (16-bit samples, least significant
// byte first, no header).
#ifndef HEIGHTMAP_READ_MAP_H
#define HEIGHTMAP_READ_MAP_H

#include "status.h"

#include <cstdint>

// Samples of 0..65535, row-major; 8-bit ones scaled by 257, a PGM's by 65535 / its largest value
// (rounded), so that the brightest is 65535 whatever the file's depth.
struct map_image {
    std::int64_t Wid, Hgt;
    std::uint16_t *Samples; // malloc'd; the caller frees it
};

// Reads the file at path, opened once. A PNG or PGM is known by its first bytes; anything else
// is taken as r16 when r16 is set (it is, when the name ends in .r16 or .raw), of side x side
// samples when side is above 0, else of the side whose square its size is. Returns success, or
// why not (status.h: system for the system's reasons, the file faults for a file that is none
// of these or is cut short, no_memory or beyond_memory); image is then empty.
map_status read_map_file(const char *path, bool r16, std::int64_t side, map_image *image);

#endif
