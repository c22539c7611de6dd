/*
 * Teaches libtiff the GeoTIFF tags and carries a file's GeoKeys from one TIFF to another.
 * know_geotiff_tags has to run before a TIFF is opened, since libtiff calls the extender as it
 * sets up each handle. read_geo_keys then copies the directory, doubles and text out of libtiff's
 * memory, so the result outlives the handle. It checks the directory once, and write_geo_keys
 * relies on that check, while find_epsg_code bounds its own reads.
 */
#include "geotiff_tags.h"

#include <tiffio.h>

namespace {

// The arrays' lengths are the files' to say (TIFF_VARIABLE: passed with a 16-bit count); the
// no-data value is a string.
const TIFFFieldInfo geotiff_fields[] = {
    {model_pixel_scale_tag, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("ModelPixelScaleTag")},
    {model_tiepoint_tag, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("ModelTiepointTag")},
    {geo_key_directory_tag, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1, const_cast<char *>("GeoKeyDirectoryTag")},
    {geo_double_params_tag, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("GeoDoubleParamsTag")},
    {geo_ascii_params_tag, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char *>("GeoAsciiParamsTag")},
    {gdal_nodata_tag, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char *>("GDALNoDataValue")},
};
TIFFExtendProc earlier_extender = nullptr;

void add_geotiff_fields(TIFF *tif)
{
    TIFFMergeFieldInfo(tif, geotiff_fields, sizeof geotiff_fields / sizeof geotiff_fields[0]);
    // libtiff holds a single extender, so one installed earlier is called from here, or its tags
    // would be lost.
    if (earlier_extender != nullptr)
        earlier_extender(tif);
}

} // namespace

void know_geotiff_tags()
{
    // The static's initialiser runs once. A second registration would get add_geotiff_fields back
    // as the earlier extender, which would then call itself without end.
    static const bool extended = [] {
        earlier_extender = TIFFSetTagExtender(add_geotiff_fields);
        return true;
    }();
    (void)extended;
}

geo_keys read_geo_keys(TIFF *tif)
{
    geo_keys k;
    std::uint16_t n = 0, doubles = 0;
    const std::uint16_t *directory = nullptr;
    const double *values = nullptr;
    const char *text = nullptr;
    if (TIFFGetField(tif, geo_key_directory_tag, &n, &directory) != 1 || directory == nullptr || n < 4)
        return k;
    if (TIFFGetField(tif, geo_double_params_tag, &doubles, &values) == 1 && values != nullptr)
        k.Doubles.assign(values, values + doubles);
    if (TIFFGetField(tif, geo_ascii_params_tag, &text) == 1 && text != nullptr)
        k.Ascii = text;
    // Room for the raster type's key too, within a 16-bit count.
    const std::size_t keys = directory[3];
    // The second test leaves room for one added key: 16381 keys need at most 8 + 65524 = 65532
    // numbers, while 16382 would need 65536.
    if (4 + 4 * keys > n || 8 + 4 * keys > 0xffff)
        return {};
    for (std::size_t i = 0; i < keys; ++i) {
        const std::uint16_t *e = directory + 4 + 4 * i;
        const std::size_t count = e[2], at = e[3];
        // A key holds its one value in place (location 0) or points to a range: offset 3 with
        // count 2 needs at least 5 doubles.
        const bool held = (e[1] == 0 && count == 1) ||
                          (e[1] == geo_double_params_tag && at + count <= k.Doubles.size()) ||
                          (e[1] == geo_ascii_params_tag && at + count <= k.Ascii.size());
        if (!held)
            return {};
    }
    k.Directory.assign(directory, directory + 4 + 4 * keys);
    return k;
}

int find_epsg_code(const geo_keys &keys)
{
    // The keys the directory says it has, as far as it holds them.
    const std::size_t held = keys.Directory.size() >= 4 ? (keys.Directory.size() - 4) / 4 : 0;
    // The smaller count wins: a directory of 12 numbers that claims 5 keys is read for (12 - 4) /
    // 4 = 2.
    const std::size_t n = held > 0 && keys.Directory[3] < held ? keys.Directory[3] : held;
    int model = 0, geographic = 0, projected = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t *e = keys.Directory.data() + 4 + 4 * i;
        if (e[1] != 0)
            continue;
        model = e[0] == model_type_key ? e[3] : model;
        geographic = e[0] == geographic_type_key ? e[3] : geographic;
        projected = e[0] == projected_type_key ? e[3] : projected;
    }
    const int code = model == model_projected ? projected : model == model_geographic ? geographic : 0;
    return code >= 1 && code < 32767 ? code : 0;
}

bool write_geo_keys(TIFF *tif, const geo_keys &keys)
{
    // Version 1.1.0, and the keys in order of their numbers, the raster type among them.
    std::vector<std::uint16_t> d = {1, 1, 0, 0};
    bool typed = false;
    const std::size_t n = keys.Directory.size() >= 4 ? keys.Directory[3] : 0;
    // One turn past the last key, with e null, adds the raster type when every key sorts below it
    // or there are none. Keys 1024 and 3072 come out as 1024, 1025, 3072.
    for (std::size_t i = 0; i <= n; ++i) {
        const std::uint16_t *e = i < n ? keys.Directory.data() + 4 + 4 * i : nullptr;
        if (!typed && (e == nullptr || e[0] >= raster_type_key)) {
            d.insert(d.end(), {raster_type_key, 0, 1, 1});
            typed = true;
        }
        // The file's own raster type is dropped, as its replacement is already in. Other entries
        // keep their offsets, which hold because the doubles and text are written unchanged.
        if (e != nullptr && e[0] != raster_type_key)
            d.insert(d.end(), e, e + 4);
    }
    d[3] = static_cast<std::uint16_t>((d.size() - 4) / 4);
    bool ok = TIFFSetField(tif, geo_key_directory_tag, static_cast<std::uint16_t>(d.size()), d.data()) == 1;
    if (ok && !keys.Doubles.empty())
        ok = TIFFSetField(tif, geo_double_params_tag, static_cast<std::uint16_t>(keys.Doubles.size()),
                          keys.Doubles.data()) == 1;
    if (ok && !keys.Ascii.empty())
        ok = TIFFSetField(tif, geo_ascii_params_tag, keys.Ascii.c_str()) == 1;
    return ok;
}
