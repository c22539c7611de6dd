// crs: a coordinate system named by its EPSG code, as PROJ's database knows it, for the files
// that can name one: a GeoTIFF's keys and an ENVI header's text. PROJ is loaded at the first
// lookup, so that a run without --crs never loads it (nor its database and network libraries).
#ifndef HEIGHTMAP_CRS_H
#define HEIGHTMAP_CRS_H

#include "geotiff_tags.h"

#include <cstddef>
#include <string>

struct map_crs {
    geo_keys Keys;   // the model type and the coordinate system's code
    std::string Wkt; // ESRI's WKT 1, as ENVI headers hold it
};

// Looks up EPSG code, which must name a projected or a geographic 2-D coordinate system. False,
// with the line to print in why: code_unknown set when the database does not know it as either
// (the user's to mend), clear when PROJ or its database cannot be had.
bool find_crs(int code, map_crs *crs, bool *code_unknown, char *why, std::size_t size);

#endif
