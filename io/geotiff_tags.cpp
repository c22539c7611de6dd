#include "geotiff_tags.h"

#include <tiffio.h>

namespace {

// The arrays' lengths are the files' to say (TIFF_VARIABLE: passed with a 16-bit count); the
// no-data value is a string.
const TIFFFieldInfo geotiff_fields[] = {
    {model_pixel_scale_tag, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("ModelPixelScaleTag")},
    {model_tiepoint_tag, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("ModelTiepointTag")},
    {geo_key_directory_tag, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1, const_cast<char *>("GeoKeyDirectoryTag")},
    {gdal_nodata_tag, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char *>("GDALNoDataValue")},
};
TIFFExtendProc earlier_extender = nullptr;

void add_geotiff_fields(TIFF *tif)
{
    TIFFMergeFieldInfo(tif, geotiff_fields, sizeof geotiff_fields / sizeof geotiff_fields[0]);
    if (earlier_extender != nullptr)
        earlier_extender(tif);
}

} // namespace

void know_geotiff_tags()
{
    static const bool extended = [] {
        earlier_extender = TIFFSetTagExtender(add_geotiff_fields);
        return true;
    }();
    (void)extended;
}
