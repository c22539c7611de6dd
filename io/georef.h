// georef: where a map file lies on the ground, in the small text files GIS tools read beside
// it: a world file for PNG and PGM (and GDAL's auxiliary file for their coordinate system, which
// a world file has no room for), an ENVI header for r16 (which GDAL needs to open raw samples at
// all, and which holds the position and the coordinate system itself).
#ifndef HEIGHTMAP_GEOREF_H
#define HEIGHTMAP_GEOREF_H

#include "geotiff_tags.h"
#include "sink.h"

#include <cstdint>
#include <string>

// A file of Cols x Rows samples that starts at row Row0, column Col0 of a picture whose top-left
// corner lies at (OriginX, OriginY), a cell being CellSize wide (in the units of the ground's
// coordinates), north up: row numbers grow southwards, against the coordinates. Keys, where not
// null, name the coordinate system for a GeoTIFF, and Wkt (ESRI's WKT 1), where not null, for an
// ENVI header and GDAL's auxiliary file; a world file holds none.
struct map_georef {
    double OriginX, OriginY, CellSize;
    std::int64_t Row0, Col0, Rows, Cols;
    const geo_keys *Keys;
    const char *Wkt;
};

// Whether c is a cell's width the files can say: above 0, up to max_cell_size.
constexpr double max_cell_size = 1e9;
constexpr bool is_cell_size(double c) { return c > 0 && c <= max_cell_size; }

// The name of the file that places the map file `path` of this format: the path with its
// extension (if its last part has one) replaced by .pgw for PNG, .wld for PGM (the one name
// GDAL's PNM driver reads) and .hdr for r16.
std::string find_georef_path(const char *path, map_format format);

// That file's text: for PNG and PGM the six lines of a world file (the cell's size along x, two
// rotations of 0, the negated size along y, and the centre of the top-left sample); for r16 an
// ENVI header of little-endian 16-bit samples whose map info puts the file's top-left corner
// at its place, with description as its description and where->Wkt as its coordinate system
// string. Numbers in the fewest digits that read
// back as the same double, whatever the locale.
std::string make_georef_text(const map_georef *where, map_format format, const char *description);

// Where the map file `path` has GDAL's auxiliary file, which GDAL reads beside any file it opens
// (`path` and .aux.xml), and its text: a PAM dataset of one element, the coordinate system wkt
// (as GDAL takes ESRI's WKT 1 too), its axes east and north.
std::string find_aux_path(const char *path);
std::string make_aux_text(const char *wkt);

#endif
