#include "write_tiff.h"

#include "georef.h"

#include <tiffio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

struct tiff_writer {
    TIFF *Tif;
    std::int64_t Wid, Hgt, Row; // Row: the next row to write
    int Depth;
    unsigned char *Line; // the row being gathered, in the file's bytes
    std::int64_t Have;   // samples of it so far
};

namespace {

// Strips of about this many bytes: small enough to stream, large enough for deflate.
constexpr std::int64_t strip_bytes = std::int64_t{1} << 16;

void release(tiff_writer *t)
{
    if (t->Tif != nullptr)
        TIFFClose(t->Tif);
    std::free(t->Line);
    std::free(t);
}

// GeoTIFF's three tags (pixel scale, tie point, key directory), which libtiff writes once they
// are known to it. Written here rather than through libgeotiff, which loads PROJ and its
// network libraries into every run for what is three arrays.
constexpr ttag_t model_pixel_scale = 33550, model_tiepoint = 33922, geo_key_directory = 34735;
const TIFFFieldInfo geotiff_fields[] = {
    {model_pixel_scale, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("ModelPixelScaleTag")},
    {model_tiepoint, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, const_cast<char *>("ModelTiepointTag")},
    {geo_key_directory, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1, const_cast<char *>("GeoKeyDirectoryTag")},
};
TIFFExtendProc earlier_extender = nullptr;

void add_geotiff_fields(TIFF *tif)
{
    TIFFMergeFieldInfo(tif, geotiff_fields, sizeof geotiff_fields / sizeof geotiff_fields[0]);
    if (earlier_extender != nullptr)
        earlier_extender(tif);
}

// The pixel scale and the tie point of the file's top-left corner, and one key: pixels are
// areas (no coordinate system is named).
bool place_tiff(TIFF *tif, const map_georef &w)
{
    const double scale[3] = {w.CellSize, w.CellSize, 0};
    const double tie[6] = {0,
                           0,
                           0,
                           w.OriginX + static_cast<double>(w.Col0) * w.CellSize,
                           w.OriginY - static_cast<double>(w.Row0) * w.CellSize,
                           0};
    // Version 1.1.0, one key: GTRasterTypeGeoKey (1025), in place, RasterPixelIsArea (1).
    const std::uint16_t keys[8] = {1, 1, 0, 1, 1025, 0, 1, 1};
    return TIFFSetField(tif, model_pixel_scale, 3, scale) == 1 && TIFFSetField(tif, model_tiepoint, 6, tie) == 1 &&
           TIFFSetField(tif, geo_key_directory, 8, keys) == 1;
}

} // namespace

tiff_writer *begin_tiff(int fd, std::int64_t wid, std::int64_t hgt, int depth, const char *software,
                        const char *description, const map_georef *place)
{
    if (wid < 1 || hgt < 1 || wid > 0x7fffffff || hgt > 0x7fffffff) {
        errno = EINVAL;
        return nullptr;
    }
    auto *t = static_cast<tiff_writer *>(std::calloc(1, sizeof(tiff_writer)));
    const std::int64_t line = wid * (depth / 8);
    if (t == nullptr ||
        (t->Line = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(line)))) == nullptr) {
        if (t != nullptr)
            release(t);
        errno = ENOMEM;
        return nullptr;
    }
    t->Wid = wid;
    t->Hgt = hgt;
    t->Depth = depth;
    // libtiff's tag extender is the process's: GeoTIFF's fields are added to it once.
    static const bool extended = [] {
        earlier_extender = TIFFSetTagExtender(add_geotiff_fields);
        return true;
    }();
    (void)extended;
    // libtiff closes what it opens: a copy of the descriptor, so that the caller's stays.
    const int own = dup(fd);
    const bool big = line > (std::int64_t{4} << 30) / hgt;
    t->Tif = own >= 0 ? TIFFFdOpen(own, "map", big ? "wl8" : "wl") : nullptr;
    if (t->Tif == nullptr) {
        const int reason = own < 0 ? errno : EIO;
        if (own >= 0)
            close(own);
        release(t);
        errno = reason;
        return nullptr;
    }
    TIFF *tif = t->Tif;
    const std::int64_t rows = strip_bytes / line < 1 ? 1 : strip_bytes / line;
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(wid)) == 1 &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(hgt)) == 1 &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(depth)) == 1 &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(1)) == 1 &&
              TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, static_cast<std::uint16_t>(SAMPLEFORMAT_UINT)) == 1 &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(PHOTOMETRIC_MINISBLACK)) == 1 &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG)) == 1 &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<std::uint16_t>(COMPRESSION_ADOBE_DEFLATE)) == 1 &&
              TIFFSetField(tif, TIFFTAG_PREDICTOR, static_cast<std::uint16_t>(PREDICTOR_HORIZONTAL)) == 1 &&
              // Deflate's fastest level: 4.6 times as fast as its default for a 4096^2 map, for a
              // file 1.6 % larger (libtiff deflates on the writing thread alone).
              TIFFSetField(tif, TIFFTAG_ZIPQUALITY, 1) == 1 &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(rows < hgt ? rows : hgt)) == 1;
    ok = ok && (software == nullptr || TIFFSetField(tif, TIFFTAG_SOFTWARE, software) == 1);
    ok = ok && (description == nullptr || TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description) == 1);
    ok = ok && (place == nullptr || place_tiff(tif, *place));
    if (!ok) {
        release(t);
        errno = EINVAL;
        return nullptr;
    }
    return t;
}

bool write_tiff_samples(tiff_writer *t, const std::uint16_t *samples, std::int64_t n)
{
    for (std::int64_t i = 0; i < n;) {
        const std::int64_t take = t->Wid - t->Have < n - i ? t->Wid - t->Have : n - i;
        // In host order: libtiff puts them in the file's.
        if (t->Depth == 8)
            for (std::int64_t k = 0; k < take; ++k)
                t->Line[t->Have + k] = static_cast<unsigned char>(samples[i + k]);
        else
            std::memcpy(t->Line + 2 * t->Have, samples + i, static_cast<std::size_t>(take) * 2);
        t->Have += take;
        i += take;
        if (t->Have < t->Wid)
            continue;
        errno = 0;
        if (t->Row >= t->Hgt || TIFFWriteScanline(t->Tif, t->Line, static_cast<std::uint32_t>(t->Row), 0) != 1) {
            errno = errno != 0 ? errno : EIO;
            return false;
        }
        ++t->Row;
        t->Have = 0;
    }
    return true;
}

bool end_tiff(tiff_writer *t, bool ok)
{
    errno = 0;
    ok = ok && t->Row == t->Hgt && TIFFFlush(t->Tif) == 1; // the directory, after the strips
    const int reason = errno != 0 ? errno : EIO;
    release(t);
    errno = ok ? 0 : reason;
    return ok;
}
