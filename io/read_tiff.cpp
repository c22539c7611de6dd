// A map from a TIFF, through libtiff: one channel of unsigned 8- or 16-bit samples, or of heights
// (signed 16- or 32-bit integers, 32- or 64-bit floats), in strips or tiles, under any of the
// compressions GIS tools write; and where a GeoTIFF lies.
#include "geotiff_tags.h"
#include "mapdef.h"
#include "read_parts.h"

#include <tiffio.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

struct tiff_reading {
    char Why[128]; // libtiff's last complaint: the one that stopped it (some earlier ones do not)
};

int on_tiff_error(TIFF *, void *user, const char *, const char *format, va_list args)
{
    auto *r = static_cast<tiff_reading *>(user);
    std::vsnprintf(r->Why, sizeof r->Why, format, args);
    return 1;
}
int on_tiff_warning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

map_status tiff_fault(const tiff_reading &r, const char *otherwise)
{
    map_status s = fault(map_fault::unreadable_tiff);
    copy_words(s.Text, sizeof s.Text, r.Why[0] != '\0' ? r.Why : otherwise);
    return s;
}

// The kinds of sample read: the first two are samples, the rest heights.
enum class tiff_kind { u8, u16, i16, i32, f32, f64 };

double value_at(tiff_kind k, const unsigned char *p)
{
    switch (k) {
    case tiff_kind::u8:
        return *p;
    case tiff_kind::u16: {
        std::uint16_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    case tiff_kind::i16: {
        std::int16_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    case tiff_kind::i32: {
        std::int32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    case tiff_kind::f32: {
        float v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    case tiff_kind::f64:
        break;
    }
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// How many raw bytes one stored byte can become at most under compression c; 0 for one not read.
// Deflate reaches 1032; a 12-bit LZW code stands for at most 4094 bytes; a PackBits pair for
// 128; a ZStandard block of one repeated byte, 4 bytes for 128 KiB.
std::int64_t most_expansion(std::uint16_t c)
{
    switch (c) {
    case COMPRESSION_NONE:
        return 1;
    case COMPRESSION_PACKBITS:
        return 64;
    case COMPRESSION_LZW:
        return 2730;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return 1032;
    case COMPRESSION_ZSTD:
        return 32768;
    default:
        return 0;
    }
}

// The file's layout: chunks (strips, or tiles) of ChunkWid x ChunkHgt samples, Across a row of
// them, each decoded into Bytes.
struct tiff_layout {
    bool Tiled;
    std::int64_t Wid, Hgt, ChunkWid, ChunkHgt, Across, Chunks, Bytes;
    int SampleBytes;
    tiff_kind Kind;
};

// Each chunk of the file, decoded into buf, given to visit(x0, y0, cols, rows, data, stride) for
// its part within the image (stride: bytes from a row to the next). A failed decode stops it.
template <class Visit>
map_status each_chunk(TIFF *tif, const tiff_layout &l, unsigned char *buf, const tiff_reading &r, Visit visit)
{
    for (std::int64_t c = 0; c < l.Chunks; ++c) {
        const std::int64_t x0 = c % l.Across * l.ChunkWid, y0 = c / l.Across * l.ChunkHgt;
        const tmsize_t got = l.Tiled ? TIFFReadEncodedTile(tif, static_cast<std::uint32_t>(c), buf, l.Bytes)
                                     : TIFFReadEncodedStrip(tif, static_cast<std::uint32_t>(c), buf, l.Bytes);
        const std::int64_t cols = l.Wid - x0 < l.ChunkWid ? l.Wid - x0 : l.ChunkWid;
        const std::int64_t rows = l.Hgt - y0 < l.ChunkHgt ? l.Hgt - y0 : l.ChunkHgt;
        const std::int64_t stride = l.ChunkWid * l.SampleBytes;
        // A strip may end early where the image does; never before its last row.
        if (got < 0 || got < (rows - 1) * stride + cols * l.SampleBytes)
            return tiff_fault(r, "a strip or tile does not decode");
        visit(x0, y0, cols, rows, buf, stride);
    }
    return fault(map_fault::none);
}

// The layout, kind and size checks of the open file, before any memory is taken for it.
map_status find_layout(TIFF *tif, std::int64_t file_bytes, const tiff_reading &r, tiff_layout *l)
{
    std::uint32_t wid = 0, hgt = 0;
    std::uint16_t channels = 1, bits = 1, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK,
                  orientation = ORIENTATION_TOPLEFT, compression = COMPRESSION_NONE;
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &wid) != 1 || TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &hgt) != 1)
        return tiff_fault(r, "it has no width or height");
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &channels);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    if (channels != 1)
        return not_a_map("a TIFF of %d channels", channels);
    if (photometric != PHOTOMETRIC_MINISBLACK)
        return not_a_map("a TIFF of colour, a palette or inverted grey (photometric %d)", photometric);
    if (orientation != ORIENTATION_TOPLEFT)
        return not_a_map("a TIFF whose rows start elsewhere than at its top left (orientation %d)", orientation);
    const struct {
        std::uint16_t Format, Bits;
        tiff_kind Kind;
    } kinds[] = {{SAMPLEFORMAT_UINT, 8, tiff_kind::u8},     {SAMPLEFORMAT_UINT, 16, tiff_kind::u16},
                 {SAMPLEFORMAT_INT, 16, tiff_kind::i16},    {SAMPLEFORMAT_INT, 32, tiff_kind::i32},
                 {SAMPLEFORMAT_IEEEFP, 32, tiff_kind::f32}, {SAMPLEFORMAT_IEEEFP, 64, tiff_kind::f64}};
    bool known = false;
    for (const auto &k : kinds)
        if (k.Format == format && k.Bits == bits) {
            l->Kind = k.Kind;
            known = true;
        }
    if (!known)
        return not_a_map("a TIFF of %d-bit samples of format %d", bits, format);
    const std::int64_t expansion = most_expansion(compression);
    if (expansion == 0)
        return not_a_map("a TIFF of a compression not read here (%d)", compression);
    // The sides first, so that the counts below stay far inside 64 bits.
    if (wid < 1 || hgt < 1 || wid > max_map_size || hgt > max_map_size)
        return fault(map_fault::bad_sides, {wid, hgt, max_map_size});
    l->Wid = wid;
    l->Hgt = hgt;
    l->SampleBytes = bits / 8;
    l->Tiled = TIFFIsTiled(tif) != 0;
    if (l->Tiled) {
        std::uint32_t tw = 0, th = 0;
        if (TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) != 1 || TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) != 1 ||
            tw == 0 || th == 0)
            return tiff_fault(r, "tiles of no size");
        l->ChunkWid = tw;
        l->ChunkHgt = th;
        l->Bytes = TIFFTileSize64(tif) > 0 ? static_cast<std::int64_t>(TIFFTileSize64(tif)) : 0;
    } else {
        std::uint32_t rows = hgt;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
        l->ChunkWid = wid;
        l->ChunkHgt = rows < 1 ? 1 : rows > hgt ? hgt : rows;
        l->Bytes = TIFFStripSize64(tif) > 0 ? static_cast<std::int64_t>(TIFFStripSize64(tif)) : 0;
    }
    l->Across = (l->Wid + l->ChunkWid - 1) / l->ChunkWid;
    const std::int64_t down = (l->Hgt + l->ChunkHgt - 1) / l->ChunkHgt;
    l->Chunks = l->Across * down;
    const std::int64_t listed = l->Tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    // (Tiles of up to 2^32 samples a side: their product is taken in 128 bits.)
    if (static_cast<unsigned __int128>(l->Bytes) < static_cast<unsigned __int128>(l->ChunkWid) *
                                                       static_cast<unsigned __int128>(l->ChunkHgt) *
                                                       static_cast<unsigned __int128>(l->SampleBytes) ||
        listed < l->Chunks)
        return tiff_fault(r, "its strips or tiles do not cover it");
    // The file's claim against the bytes it holds, before the samples' memory is taken: no chunk
    // decodes to more than the compression's most from its stored bytes, nor from more than the
    // file holds, and all of them from no more than the file holds (chunks may share bytes).
    std::uint64_t *stored = nullptr;
    if (TIFFGetField(tif, l->Tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &stored) != 1 ||
        stored == nullptr)
        return tiff_fault(r, "it lists no bytes for its strips or tiles");
    unsigned __int128 held = 0, most = 0;
    for (std::int64_t c = 0; c < l->Chunks; ++c) {
        const std::uint64_t b =
            stored[c] < static_cast<std::uint64_t>(file_bytes) ? stored[c] : static_cast<std::uint64_t>(file_bytes);
        held += b;
        most = b > most ? b : most;
    }
    const unsigned __int128 claimed = static_cast<unsigned __int128>(l->Wid) * static_cast<unsigned __int128>(l->Hgt) *
                                      static_cast<unsigned __int128>(l->SampleBytes);
    // The same for one chunk, whose buffer is taken whole: a tile may claim far more than the
    // image it lies over.
    if (held > static_cast<unsigned __int128>(file_bytes))
        held = static_cast<unsigned __int128>(file_bytes);
    if (claimed > held * static_cast<unsigned __int128>(expansion) ||
        static_cast<unsigned __int128>(l->Bytes) > most * static_cast<unsigned __int128>(expansion))
        return fault(map_fault::claims_too_much, {l->Wid, l->Hgt, file_bytes});
    return check_room(l->Wid, l->Hgt, l->Bytes);
}

// Where a GeoTIFF lies: its pixel scale and the tie point of a pixel; north up and square.
map_status find_place(TIFF *tif, map_image *image)
{
    std::uint16_t scales = 0, ties = 0, keys = 0;
    const double *scale = nullptr, *tie = nullptr;
    const std::uint16_t *key = nullptr;
    if (TIFFGetField(tif, model_pixel_scale_tag, &scales, &scale) != 1 || scales < 2 ||
        TIFFGetField(tif, model_tiepoint_tag, &ties, &tie) != 1 || ties < 6)
        return fault(map_fault::none);
    bool point = false;
    if (TIFFGetField(tif, geo_key_directory_tag, &keys, &key) == 1 && keys >= 4)
        for (std::int64_t k = 0; k < key[3] && 4 + 4 * k + 3 < keys; ++k) {
            const std::uint16_t *e = key + 4 + 4 * k;
            if (e[1] != 0) // held elsewhere than in place: no key read here is
                continue;
            point = point || (e[0] == raster_type_key && e[3] == raster_pixel_is_point);
            image->Degrees = image->Degrees || (e[0] == model_type_key && e[3] == model_geographic);
        }
    const double sx = scale[0], sy = scale[1];
    if (!(sx > 0) || !(sx <= 1e9) || !(sy == sx || (sy > 0 && (sy - sx < sx * 1e-9 && sx - sy < sx * 1e-9)))) {
        map_status s = fault(map_fault::odd_cells);
        s.X[0] = sx;
        s.X[1] = sy;
        return s;
    }
    // The tie point is pixel (tie[0], tie[1]) at (tie[3], tie[4]): its corner, or its centre.
    image->Placed = true;
    image->Keys = read_geo_keys(tif);
    image->CellSize = sx;
    image->OriginX = tie[3] - tie[0] * sx - (point ? sx / 2 : 0);
    image->OriginY = tie[4] + tie[1] * sx + (point ? sx / 2 : 0);
    return fault(map_fault::none);
}

map_status read_open_tiff(TIFF *tif, std::int64_t file_bytes, const tiff_reading &r, map_image *image)
{
    tiff_layout l = {};
    map_status s = find_layout(tif, file_bytes, r, &l);
    if (!failed(s))
        s = find_place(tif, image);
    if (failed(s))
        return s;
    height_range range = {};
    if (const char *nodata = nullptr; TIFFGetField(tif, gdal_nodata_tag, &nodata) == 1 && nodata != nullptr) {
        const char *end = nodata + std::strlen(nodata);
        while (nodata < end && *nodata == ' ')
            ++nodata;
        range.HasNoData = std::from_chars(nodata, end, range.NoData).ec == std::errc{};
    }
    // (find_layout let through chunks of at least one sample.)
    auto *buf = l.Bytes > 0 ? static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(l.Bytes))) : nullptr;
    image->Samples = buf != nullptr ? make_samples(l.Wid, l.Hgt) : nullptr;
    if (image->Samples == nullptr) {
        std::free(buf);
        return fault(map_fault::no_memory);
    }
    image->Wid = l.Wid;
    image->Hgt = l.Hgt;
    const int bytes = l.SampleBytes;
    const tiff_kind kind = l.Kind;
    if (kind == tiff_kind::u8 || kind == tiff_kind::u16) {
        s = each_chunk(tif, l, buf, r,
                       [&](std::int64_t x0, std::int64_t y0, std::int64_t cols, std::int64_t rows,
                           const unsigned char *data, std::int64_t stride) {
                           for (std::int64_t y = 0; y < rows; ++y)
                               for (std::int64_t x = 0; x < cols; ++x) {
                                   const double v = value_at(kind, data + y * stride + x * bytes);
                                   image->Samples[(y0 + y) * l.Wid + x0 + x] =
                                       static_cast<std::uint16_t>(kind == tiff_kind::u8 ? v * 257 : v);
                               }
                       });
    } else {
        // Heights: their range first, then each quantised within it.
        s = each_chunk(tif, l, buf, r,
                       [&](std::int64_t, std::int64_t, std::int64_t cols, std::int64_t rows, const unsigned char *data,
                           std::int64_t stride) {
                           for (std::int64_t y = 0; y < rows; ++y)
                               for (std::int64_t x = 0; x < cols; ++x)
                                   note_height(&range, value_at(kind, data + y * stride + x * bytes));
                       });
        if (!failed(s))
            s = check_heights(range, l.Wid, l.Hgt);
        if (!failed(s))
            s = each_chunk(tif, l, buf, r,
                           [&](std::int64_t x0, std::int64_t y0, std::int64_t cols, std::int64_t rows,
                               const unsigned char *data, std::int64_t stride) {
                               for (std::int64_t y = 0; y < rows; ++y)
                                   for (std::int64_t x = 0; x < cols; ++x)
                                       image->Samples[(y0 + y) * l.Wid + x0 + x] =
                                           quantise(range, value_at(kind, data + y * stride + x * bytes));
                           });
        set_height_scale(range, image);
    }
    std::free(buf);
    return s;
}

} // namespace

map_status read_tiff(int fd, std::int64_t bytes, map_image *image)
{
    know_geotiff_tags();
    tiff_reading r = {};
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (options == nullptr)
        return fault(map_fault::no_memory);
    TIFFOpenOptionsSetErrorHandlerExtR(options, on_tiff_error, &r);
    TIFFOpenOptionsSetWarningHandlerExtR(options, on_tiff_warning, &r);
    // No one allocation of libtiff's above what a map's chunk could need: a hostile directory
    // is refused rather than believed.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t{1} << 30);
    // libtiff closes what it opens: a copy of the descriptor, so that the caller's stays. Read
    // with no memory map, whose pages would fault if the file shrank.
    const int own = dup(fd);
    if (own < 0) {
        TIFFOpenOptionsFree(options);
        return system_status(errno);
    }
    TIFF *tif = lseek(own, 0, SEEK_SET) == 0 ? TIFFFdOpenExt(own, "input", "rm", options) : nullptr;
    TIFFOpenOptionsFree(options);
    if (tif == nullptr) {
        close(own);
        return tiff_fault(r, "its header does not read");
    }
    const map_status s = read_open_tiff(tif, bytes, r, image);
    TIFFClose(tif);
    return s;
}
