// read_map: a user's height map from a file: a grey PNG of 8 or 16 bits, a binary PGM of any
// largest value, r16 (16-bit samples, least significant byte first, no header), a TIFF of one
// channel (GeoTIFF too) or an OpenEXR file of one.
#ifndef HEIGHTMAP_READ_MAP_H
#define HEIGHTMAP_READ_MAP_H

#include "geotiff_tags.h"
#include "status.h"

#include <cstdint>

// Samples of 0..65535, row-major; 8-bit ones scaled by 257, a PGM's by 65535 / its largest value
// (rounded), so that the brightest is 65535 whatever the file's depth.
//
// A file of heights (a TIFF of floats or signed integers, an EXR) gives them quantised to the
// 16-bit range: its lowest height becomes 0, its highest 65535, a cell without a height (NaN, or
// the file's GDAL no-data value) 0, and each sample s stands for Base + s * Unit of the file's
// own units. Heights is false for a file of samples, whose scale is the user's to say.
//
// A GeoTIFF says where it lies: its top-left corner (OriginX, OriginY) and a cell's width, with
// Degrees set when its coordinates are geographic, and in Keys what they are.
struct map_image {
    std::int64_t Wid, Hgt;
    std::uint16_t *Samples; // malloc'd; the caller frees it
    bool Heights, Placed, Degrees;
    double Base, Unit;
    double OriginX, OriginY, CellSize;
    geo_keys Keys;
};

// Reads the file at path, opened once. A PNG, PGM, TIFF or EXR is known by its first bytes;
// anything else is taken as r16 when r16 is set (it is, when the name ends in .r16 or .raw), of
// side x side samples when side is above 0, else of the side whose square its size is. Returns
// success, or why not (status.h: system for the system's reasons, the file faults for a file
// that is none of these, holds what is no map or is cut short, no_memory or beyond_memory);
// image is then empty.
map_status read_map_file(const char *path, bool r16, std::int64_t side, map_image *image);

#endif
