// geotiff_tags: the tags of GeoTIFF (and GDAL's no-data tag) that libtiff reads and writes only
// once it knows them, for the TIFF writer and the map reader alike. Registered here rather than
// through libgeotiff, which loads PROJ and its network libraries into every run for what is a
// few arrays.
#ifndef HEIGHTMAP_GEOTIFF_TAGS_H
#define HEIGHTMAP_GEOTIFF_TAGS_H

#include <cstdint>

constexpr std::uint32_t model_pixel_scale_tag = 33550, model_tiepoint_tag = 33922, geo_key_directory_tag = 34735,
                        gdal_nodata_tag = 42113;

// GeoKeys the reader and the writer use, and their values.
constexpr std::uint16_t model_type_key = 1024, raster_type_key = 1025;
constexpr std::uint16_t model_geographic = 2, raster_pixel_is_point = 2;

// Adds the tags to libtiff's tag extender, which is the process's: once, whoever calls first
// (thread-safe); before any TIFF that holds them is opened.
void know_geotiff_tags();

#endif
