// geotiff_tags: the tags of GeoTIFF (and GDAL's no-data tag) that libtiff reads and writes only
// once it knows them, for the TIFF writer and the map reader alike, and a file's GeoKeys, which
// name its coordinate system. Registered and copied here rather than through libgeotiff, which
// loads PROJ and its network libraries into every run for what is a few arrays.
#ifndef HEIGHTMAP_GEOTIFF_TAGS_H
#define HEIGHTMAP_GEOTIFF_TAGS_H

#include <cstdint>
#include <string>
#include <vector>

typedef struct tiff TIFF; // tiffio.h

constexpr std::uint32_t model_pixel_scale_tag = 33550, model_tiepoint_tag = 33922, geo_key_directory_tag = 34735,
                        geo_double_params_tag = 34736, geo_ascii_params_tag = 34737, gdal_nodata_tag = 42113;

// GeoKeys the reader and the writer use, and their values.
constexpr std::uint16_t model_type_key = 1024, raster_type_key = 1025, geographic_type_key = 2048,
                        projected_type_key = 3072;
constexpr std::uint16_t model_projected = 1, model_geographic = 2, raster_pixel_is_point = 2;

// Adds the tags to libtiff's tag extender, which is the process's: once, whoever calls first
// (thread-safe); before any TIFF that holds them is opened.
void know_geotiff_tags();

// A GeoTIFF's keys as it holds them: the key directory (its header, then four numbers a key)
// and the doubles and text its keys point into. Empty when a file has none.
struct geo_keys {
    std::vector<std::uint16_t> Directory;
    std::vector<double> Doubles;
    std::string Ascii;
};

// The keys of the open file tif, where it has a directory whose every key lies within what it
// holds; else none (a file's coordinate system is kept only when it can be read whole).
geo_keys read_geo_keys(TIFF *tif);

// The EPSG code by which keys name their coordinate system (ProjectedCSTypeGeoKey for a
// projected model, GeographicTypeGeoKey for a geographic one), or 0 when they name none: no
// keys, or a system of their own (32767). Reads no further than the directory holds.
int find_epsg_code(const geo_keys &keys);

// Sets tif's keys: those of keys (or none, when it is empty) with the raster type set to
// PixelIsArea, as the writer's tie point is a corner. Whether libtiff took them.
bool write_geo_keys(TIFF *tif, const geo_keys &keys);

#endif
