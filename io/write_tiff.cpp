#include "write_tiff.h"

#include "float_heights.h"
#include "georef.h"
#include "geotiff_tags.h"
#include "side_by_side.h"

#include <libdeflate.h>
#include <tiffio.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// One strip or tile of a batch: its rows as they came, then predicted, in the file's bytes; and
// compressed.
struct tiff_strip {
    unsigned char *Raw;
    std::size_t RawBytes;
    unsigned char *Packed;
    std::size_t PackedBytes;
    bool Failed;
    bool Encoded; // its rows are in the file's bytes
    bool Left;    // by a thread that had no memory for its work, for the writer's own
};

struct tiff_writer {
    TIFF *Tif;
    std::int64_t Wid, Hgt, Row; // Row: the row being gathered
    int Depth, Threads;
    tiff_codec Codec;
    double Unit, Base;            // depth 32: the ground units a value stands for, and 0's height
    std::int64_t Line, ChunkRows; // bytes a row of the map, rows a strip or a tile
    std::int64_t ChunkLine;       // bytes a row of a strip or a tile
    std::int64_t Have;            // samples of the row being gathered so far
    std::int64_t First;           // the batch's first strip or tile
    int Batch, Filled;            // strips or tiles a batch holds, and those it holds now
    bool BatchOk;                 // every strip or tile of the batch so far written
    int BatchErrno;               // and else why not
    tiff_strip *Strips;           // the batch's strips or tiles
    // Tiled: the tiles across, and the band of rows of a row of tiles being gathered (a tile's
    // rows high), of which BandRows hold rows of the map.
    bool Tiled;
    std::int64_t Across, BandRows;
    unsigned char *Band;
    std::size_t PackedCap;
    // A compressor for each thread, of the codec's: the writer's own, taken at the start so
    // that it can always finish alone, and the others', each taken by its first batch and kept
    // for the rest (made and freed for every batch, they were a tenth of a float map's time, in
    // the kernel).
    libdeflate_compressor **Deflaters;
    ZSTD_CCtx **Zstds;
};

namespace {

// Strips of about this many bytes: small enough to stream, large enough to compress well. Their
// rows, and so the file's bytes, depend on the width alone, not on the threads.
constexpr std::int64_t strip_bytes = std::int64_t{1} << 16;
// Deflate's fastest level: 4.6 times as fast as its default for a 4096^2 map, for a file 1.6 %
// larger. ZStandard's level 1, its fastest standard one: about 3.5 times as fast as that (its
// negative levels lose more in size than they gain in time on 16-bit samples).
constexpr int deflate_level = 1;
constexpr int zstd_level = 1;

void release(tiff_writer *t)
{
    if (t->Tif != nullptr)
        TIFFClose(t->Tif);
    for (int i = 0; t->Strips != nullptr && i < t->Batch; ++i) {
        std::free(t->Strips[i].Raw);
        std::free(t->Strips[i].Packed);
    }
    std::free(t->Strips);
    std::free(t->Band);
    for (int i = 0; t->Deflaters != nullptr && i < t->Threads; ++i)
        libdeflate_free_compressor(t->Deflaters[i]);
    for (int i = 0; t->Zstds != nullptr && i < t->Threads; ++i)
        ZSTD_freeCCtx(t->Zstds[i]);
    std::free(t->Deflaters);
    std::free(t->Zstds);
    std::free(t);
}

// A strip's rows, as gathered (8-bit samples, 16-bit ones in host order, or floats in host
// order), into the file's bytes with the predictor, in place. The horizontal predictor: each
// sample but a row's first as its difference from the one before, modulo 2^depth,
// little-endian. For floats, each as place_height makes it, rounded to float, and then the floating-point
// predictor: a row's bytes put in planes, each float's most significant byte in the first, and
// each byte but the row's first less the one before. As TIFF readers undo them. False when
// memory for the planes is short.
bool encode_rows(unsigned char *raw, std::size_t bytes, std::int64_t line, int depth, double unit, double base)
{
    if (depth == 32) {
        // Zeroed, as the static analysis cannot see that the planes fill the row.
        auto *planes = static_cast<unsigned char *>(std::calloc(static_cast<std::size_t>(line), 1));
        if (planes == nullptr)
            return false;
        const std::int64_t n = line / 4;
        for (unsigned char *row = raw; row < raw + bytes; row += line) {
            for (std::int64_t c = 0; c < n; ++c) {
                float v = 0;
                std::memcpy(&v, row + 4 * c, 4);
                const auto height = static_cast<float>(place_height(v, unit, base));
                std::uint32_t bits = 0;
                std::memcpy(&bits, &height, 4);
                for (int b = 0; b < 4; ++b)
                    planes[b * n + c] = static_cast<unsigned char>(bits >> (24 - 8 * b));
            }
            row[0] = planes[0];
            for (std::int64_t k = 1; k < line; ++k)
                row[k] = static_cast<unsigned char>(planes[k] - planes[k - 1]);
        }
        std::free(planes);
        return true;
    }
    for (unsigned char *row = raw; row < raw + bytes; row += line)
        if (depth == 8) {
            for (std::int64_t c = line - 1; c > 0; --c)
                row[c] = static_cast<unsigned char>(row[c] - row[c - 1]);
        } else {
            // From the row's end, so that each sample is read before it is written over.
            for (std::int64_t c = line / 2 - 1; c >= 0; --c) {
                std::uint16_t v = 0, before = 0;
                std::memcpy(&v, row + 2 * c, 2);
                if (c > 0)
                    std::memcpy(&before, row + 2 * c - 2, 2);
                const auto d = static_cast<std::uint16_t>(v - before);
                row[2 * c] = static_cast<unsigned char>(d);
                row[2 * c + 1] = static_cast<unsigned char>(d >> 8);
            }
        }
    return true;
}

// Thread worker's compressor, taken at its first use: a deflater or a ZStandard context set to
// its level. False when memory is short.
bool take_compressor(tiff_writer *t, int worker)
{
    if (t->Codec == tiff_codec::deflate) {
        libdeflate_compressor *&z = t->Deflaters[worker];
        z = z != nullptr ? z : libdeflate_alloc_compressor(deflate_level);
        return z != nullptr;
    }
    ZSTD_CCtx *&z = t->Zstds[worker];
    if (z == nullptr && (z = ZSTD_createCCtx()) != nullptr &&
        ZSTD_isError(ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, zstd_level)) != 0) {
        ZSTD_freeCCtx(z);
        z = nullptr;
    }
    return z != nullptr;
}

// Tile column k of the band into raw, a tile's rows of a tile's width: what lies beyond the
// map's right edge or below its last row is zeros, as TIFF's tiles are whole.
void cut_tile(const tiff_writer *t, std::int64_t k, unsigned char *raw)
{
    const std::int64_t from = k * t->ChunkLine;
    const std::int64_t bytes = t->Line - from < t->ChunkLine ? t->Line - from : t->ChunkLine;
    for (std::int64_t r = 0; r < t->ChunkRows; ++r) {
        unsigned char *row = raw + r * t->ChunkLine;
        const std::int64_t kept = r < t->BandRows ? bytes : 0;
        if (kept > 0)
            std::memcpy(row, t->Band + r * t->Line + from, static_cast<std::size_t>(kept));
        std::memset(row + kept, 0, static_cast<std::size_t>(t->ChunkLine - kept));
    }
}

// Strip or tile i of the batch encoded and compressed by thread worker, as the format has it: a
// zlib stream of its own for deflate, a frame of its own for ZStandard.
void pack_strip(void *context, int i, int worker)
{
    auto *t = static_cast<tiff_writer *>(context);
    tiff_strip *s = &t->Strips[i];
    s->PackedBytes = 0;
    s->Failed = true;
    // A thread short of memory for its compressor, the predictor's planes or ZStandard's working
    // memory leaves the strip to the writer, whose compressor holds its memory from the start;
    // the rows it encoded stay encoded.
    s->Left = worker != 0;
    if (!take_compressor(t, worker))
        return;
    if (!s->Encoded && t->Tiled)
        cut_tile(t, (t->First + i) % t->Across, s->Raw);
    s->Encoded = s->Encoded || encode_rows(s->Raw, s->RawBytes, t->ChunkLine, t->Depth, t->Unit, t->Base);
    if (!s->Encoded)
        return;
    if (t->Codec == tiff_codec::deflate) {
        s->PackedBytes = libdeflate_zlib_compress(t->Deflaters[worker], s->Raw, s->RawBytes, s->Packed, t->PackedCap);
    } else {
        const std::size_t n = ZSTD_compress2(t->Zstds[worker], s->Packed, t->PackedCap, s->Raw, s->RawBytes);
        if (ZSTD_isError(n) != 0 && ZSTD_getErrorCode(n) == ZSTD_error_memory_allocation)
            return;
        s->PackedBytes = ZSTD_isError(n) != 0 ? 0 : n;
    }
    s->Left = false;
    s->Failed = s->PackedBytes == 0;
}

// Strip or tile i of the batch, compressed, written on the writer's own thread, after those
// before it (one another thread left, compressed here first); none once one has failed, whose
// reason errno keeps.
void write_strip(void *context, int i)
{
    auto *t = static_cast<tiff_writer *>(context);
    const tiff_strip &s = t->Strips[i];
    if (!t->BatchOk)
        return;
    if (s.Left)
        pack_strip(t, i, 0);
    const auto at = static_cast<std::uint32_t>(t->First + i);
    const auto bytes = static_cast<tmsize_t>(s.PackedBytes);
    errno = 0;
    t->BatchOk = !s.Failed && (t->Tiled ? TIFFWriteRawTile(t->Tif, at, s.Packed, bytes)
                                        : TIFFWriteRawStrip(t->Tif, at, s.Packed, bytes)) == bytes;
    if (!t->BatchOk)
        t->BatchErrno = s.Failed ? ENOMEM : errno != 0 ? errno : EIO;
}

// Compresses the batch's strips or tiles side by side on the writer's threads, and writes each
// in order as soon as it is.
bool write_batch(tiff_writer *t)
{
    t->BatchOk = true;
    run_side_by_side(t->Filled, t->Threads, pack_strip, write_strip, t);
    t->First += t->Filled;
    t->Filled = 0;
    if (!t->BatchOk)
        errno = t->BatchErrno;
    return t->BatchOk;
}

// The pixel scale and the tie point of the file's top-left corner, and the keys: pixels are
// areas, in the coordinate system w names (none where it names none).
bool place_tiff(TIFF *tif, const map_georef &w)
{
    const double scale[3] = {w.CellSize, w.CellSize, 0};
    const double tie[6] = {0,
                           0,
                           0,
                           w.OriginX + static_cast<double>(w.Col0) * w.CellSize,
                           w.OriginY - static_cast<double>(w.Row0) * w.CellSize,
                           0};
    return TIFFSetField(tif, model_pixel_scale_tag, 3, scale) == 1 &&
           TIFFSetField(tif, model_tiepoint_tag, 6, tie) == 1 &&
           write_geo_keys(tif, w.Keys != nullptr ? *w.Keys : geo_keys{});
}

} // namespace

tiff_writer *begin_tiff(int fd, std::int64_t wid, std::int64_t hgt, int depth, tiff_codec codec, bool tiled,
                        double unit, double base, int threads, const char *software, const char *description,
                        const map_georef *place)
{
    if (wid < 1 || hgt < 1 || wid > 0x7fffffff || hgt > 0x7fffffff || threads < 1) {
        errno = EINVAL;
        return nullptr;
    }
    auto *t = static_cast<tiff_writer *>(std::calloc(1, sizeof(tiff_writer)));
    if (t == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    t->Wid = wid;
    t->Hgt = hgt;
    t->Depth = depth;
    t->Codec = codec;
    t->Unit = unit;
    t->Base = base;
    t->Threads = threads;
    t->Line = wid * (depth / 8);
    t->Tiled = tiled;
    t->Across = tiled ? (wid + tiff_tile_side - 1) / tiff_tile_side : 1;
    t->ChunkLine = tiled ? tiff_tile_side * (depth / 8) : t->Line;
    t->ChunkRows = tiled                         ? tiff_tile_side
                   : strip_bytes / t->Line < 1   ? 1
                   : strip_bytes / t->Line < hgt ? strip_bytes / t->Line
                                                 : hgt;
    const std::int64_t raw = t->ChunkRows * t->ChunkLine;
    // A strip's or a tile's rows, and as much again compressed; a tile's band besides. The
    // tiles of a batch lie in one band.
    t->Batch = count_batch(2 * raw, tiled ? t->Across : (hgt + t->ChunkRows - 1) / t->ChunkRows, threads);
    if (tiled && (t->Band = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(t->ChunkRows) *
                                                                     static_cast<std::size_t>(t->Line)))) == nullptr) {
        release(t);
        errno = ENOMEM;
        return nullptr;
    }
    t->Deflaters =
        static_cast<libdeflate_compressor **>(std::calloc(static_cast<std::size_t>(threads), sizeof(void *)));
    t->Zstds = static_cast<ZSTD_CCtx **>(std::calloc(static_cast<std::size_t>(threads), sizeof(void *)));
    const bool mine = t->Deflaters != nullptr && t->Zstds != nullptr && take_compressor(t, 0);
    t->PackedCap = !mine ? 0
                   : codec == tiff_codec::deflate
                       ? libdeflate_zlib_compress_bound(t->Deflaters[0], static_cast<std::size_t>(raw))
                       : ZSTD_compressBound(static_cast<std::size_t>(raw));
    t->Strips = static_cast<tiff_strip *>(std::calloc(static_cast<std::size_t>(t->Batch), sizeof(tiff_strip)));
    bool have = mine && t->Strips != nullptr;
    for (int i = 0; have && i < t->Batch; ++i)
        have =
            (t->Strips[i].Raw = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(raw)))) != nullptr &&
            (t->Strips[i].Packed = static_cast<unsigned char *>(std::malloc(t->PackedCap))) != nullptr;
    // ZStandard takes its working memory at its first use: the writer's own context takes it
    // now, on a strip of zeros, so that it can always finish alone.
    if (have && codec == tiff_codec::zstd) {
        // (A batch holds one strip at least.)
        const tiff_strip &first = t->Strips[0];
        have = first.Raw != nullptr && first.Packed != nullptr;
        if (have)
            std::memset(first.Raw, 0, static_cast<std::size_t>(raw));
        have = have && ZSTD_isError(ZSTD_compress2(t->Zstds[0], first.Packed, t->PackedCap, first.Raw,
                                                   static_cast<std::size_t>(raw))) == 0;
    }
    if (!have) {
        release(t);
        errno = ENOMEM;
        return nullptr;
    }
    know_geotiff_tags();
    // libtiff closes what it opens: a copy of the descriptor, so that the caller's stays.
    const int own = dup(fd);
    // (Tiles count their padding too.)
    const std::int64_t rows = tiled ? (hgt + tiff_tile_side - 1) / tiff_tile_side * tiff_tile_side : hgt;
    const bool big = t->Across * t->ChunkLine > (std::int64_t{4} << 30) / rows;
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
    // The strips are compressed here, with the predictor applied here, and written raw: libtiff
    // would compress them one at a time on the writing thread.
    bool ok =
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(wid)) == 1 &&
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(hgt)) == 1 &&
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(depth)) == 1 &&
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(1)) == 1 &&
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT,
                     static_cast<std::uint16_t>(depth == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT)) == 1 &&
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(PHOTOMETRIC_MINISBLACK)) == 1 &&
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG)) == 1 &&
        TIFFSetField(tif, TIFFTAG_COMPRESSION,
                     static_cast<std::uint16_t>(codec == tiff_codec::deflate ? COMPRESSION_ADOBE_DEFLATE
                                                                             : COMPRESSION_ZSTD)) == 1 &&
        TIFFSetField(tif, TIFFTAG_PREDICTOR,
                     static_cast<std::uint16_t>(depth == 32 ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL)) == 1 &&
        (tiled ? TIFFSetField(tif, TIFFTAG_TILEWIDTH, static_cast<std::uint32_t>(tiff_tile_side)) == 1 &&
                     TIFFSetField(tif, TIFFTAG_TILELENGTH, static_cast<std::uint32_t>(tiff_tile_side)) == 1
               : TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(t->ChunkRows)) == 1);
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

namespace {

// The next n samples or values (one of them null) as write_tiff_samples and write_tiff_values
// take them.
bool gather(tiff_writer *t, const std::uint16_t *samples, const float *values, std::int64_t n)
{
    if ((values != nullptr) == (samples != nullptr) || (values != nullptr) != (t->Depth == 32)) {
        errno = EINVAL;
        return false;
    }
    for (std::int64_t i = 0; i < n;) {
        if (t->Row >= t->Hgt) {
            errno = EINVAL;
            return false;
        }
        // Into the strip's place for the row as they come (or the band's, which the threads cut
        // into tiles): the threads that compress it put them in the file's bytes (encode_rows).
        tiff_strip &s = t->Strips[t->Filled];
        unsigned char *to = (t->Tiled ? t->Band : s.Raw) + (t->Row % t->ChunkRows) * t->Line;
        const std::int64_t take = t->Wid - t->Have < n - i ? t->Wid - t->Have : n - i;
        if (values != nullptr)
            std::memcpy(to + 4 * t->Have, values + i, static_cast<std::size_t>(take) * 4);
        else if (t->Depth == 8)
            for (std::int64_t k = 0; k < take; ++k)
                to[t->Have + k] = static_cast<unsigned char>(samples[i + k]);
        else
            std::memcpy(to + 2 * t->Have, samples + i, static_cast<std::size_t>(take) * 2);
        t->Have += take;
        i += take;
        if (t->Have < t->Wid)
            continue;
        t->Have = 0;
        ++t->Row;
        if (t->Row % t->ChunkRows != 0 && t->Row != t->Hgt)
            continue;
        if (t->Tiled) {
            // The band's row of tiles, whole tiles each, in batches.
            t->BandRows = (t->Row - 1) % t->ChunkRows + 1;
            for (std::int64_t k = 0; k < t->Across; ++k) {
                t->Strips[t->Filled].RawBytes = static_cast<std::size_t>(t->ChunkRows * t->ChunkLine);
                t->Strips[t->Filled].Encoded = false;
                if (++t->Filled == t->Batch || k == t->Across - 1)
                    if (!write_batch(t))
                        return false;
            }
            continue;
        }
        s.RawBytes = static_cast<std::size_t>((t->Row - 1) % t->ChunkRows + 1) * static_cast<std::size_t>(t->Line);
        s.Encoded = false;
        if (++t->Filled == t->Batch || t->Row == t->Hgt)
            if (!write_batch(t))
                return false;
    }
    return true;
}

} // namespace

bool write_tiff_samples(tiff_writer *t, const std::uint16_t *samples, std::int64_t n)
{
    return gather(t, samples, nullptr, n);
}

bool write_tiff_values(tiff_writer *t, const float *values, std::int64_t n) { return gather(t, nullptr, values, n); }

bool end_tiff(tiff_writer *t, bool ok)
{
    errno = 0;
    ok = ok && t->Row == t->Hgt && TIFFFlush(t->Tif) == 1; // the directory, after the strips
    const int reason = errno != 0 ? errno : EIO;
    release(t);
    errno = ok ? 0 : reason;
    return ok;
}
