/*
 * Sends a map's samples to the writer of one of five formats, behind a single set of calls. A
 * begin call fills the map_sink and opens at most one of its three writer objects; PGM and r16 go
 * straight to the stream instead. The write calls then choose by the stored format or by which
 * writer pointer is set, and end_sink closes and releases. Writers report failure through errno,
 * which is turned into a map_status at once, before another call can change it.
 */
#include "sink.h"

#include "write_exr.h"
#include "write_pgm.h"
#include "write_png.h"
#include "write_r16.h"
#include "write_tiff.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

bool find_format(const char *name, map_format *format)
{
    // One table serves names and extensions alike, so "raw" and "tif" pass as format names too.
    // With no match, *format is left as it was.
    static const struct {
        const char *Name;
        map_format Format;
    } names[] = {{"png", map_format::png}, {"pgm", map_format::pgm},  {"r16", map_format::r16},
                 {"raw", map_format::r16}, {"tif", map_format::tiff}, {"tiff", map_format::tiff},
                 {"exr", map_format::exr}};
    for (const auto &n : names) {
        if (strcasecmp(name, n.Name) == 0) {
            *format = n.Format;
            return true;
        }
    }
    return false;
}

const char map_extension_words[] = ".png, .pgm, .r16 or .raw, .tif or .tiff, .exr";

bool find_path_format(const char *path, map_format *format)
{
    // The dot is sought only from the last slash on, so "maps.png/out" has no extension, while
    // "maps.v2/out.tif" gives "tif".
    const char *base = std::strrchr(path, '/');
    const char *dot = std::strrchr(base != nullptr ? base : path, '.');
    return dot != nullptr && find_format(dot + 1, format);
}

int calc_top_sample(int depth) { return depth == 8 ? 255 : 65535; }

std::int64_t calc_least_file_bytes(map_format format, std::int64_t wid, std::int64_t hgt, int depth)
{
    // Bytes a sample: r16 takes 2 even at depth 8. A 1024 x 1024 map at depth 16 has 2097152
    // bytes, so a PNG of it counts as 2097152 / 1032 = 2032.
    const std::int64_t width = depth == 32 ? 4 : depth == 8 && format != map_format::r16 ? 1 : 2;
    std::int64_t bytes = 0;
    if (__builtin_mul_overflow(wid, hgt, &bytes) || __builtin_mul_overflow(bytes, width, &bytes))
        return INT64_MAX;
    // Deflate packs at most 1032 bytes into one (a smooth map comes near that, noise nowhere).
    return format == map_format::png || format == map_format::tiff || format == map_format::exr ? bytes / 1032 : bytes;
}

namespace {

// The bytes a PGM's or (on a big-endian machine) an r16's samples pass through.
constexpr std::size_t buffer_bytes = std::size_t{64} << 10;

// The status of a writer's result: its errno when it failed.
map_status written(bool ok) { return ok ? make_status(map_fault::none) : system_status(errno); }

map_status begin_any(map_sink *sink, map_format format, std::FILE *out, std::int64_t wid, std::int64_t hgt, int depth,
                     int channels, bool derived, int threads, const map_about *about)
{
    const map_about none = {nullptr, nullptr, nullptr, 1, 0, tiff_codec::deflate, false};
    const map_about &says = about != nullptr ? *about : none;
    sink->Format = format;
    sink->Out = out;
    sink->Wid = wid;
    sink->Top = calc_top_sample(format == map_format::r16 ? 16 : depth);
    // Cleared before the first step that can fail, so that end_sink can follow a failed begin.
    sink->Png = nullptr;
    sink->Tiff = nullptr;
    sink->Exr = nullptr;
    sink->Buf = nullptr;
    if (format == map_format::pgm || (format == map_format::r16 && r16_needs_buffer)) {
        sink->Buf = static_cast<unsigned char *>(std::malloc(buffer_bytes));
        if (sink->Buf == nullptr)
            return make_status(map_fault::no_memory);
    }
    switch (format) {
    case map_format::png:
        // The depth comes from Top, so a depth of 32 makes a 16-bit PNG.
        sink->Png = begin_png(out, wid, hgt, sink->Top == 255 ? 8 : 16, channels, derived, threads, says.Software,
                              says.Description);
        return written(sink->Png != nullptr);
    case map_format::pgm:
        return written(write_pgm_header(out, wid, hgt, sink->Top, says.Software, says.Description));
    case map_format::tiff:
        sink->Tiff = begin_tiff(fileno(out), wid, hgt, depth, says.Codec, says.Tiled, says.Unit, says.Base, threads,
                                says.Software, says.Description, says.Place);
        return written(sink->Tiff != nullptr);
    case map_format::exr:
        // The EXR writer takes the descriptor and writes at offsets with pwrite, past the stream's
        // own buffer. It takes no depth, as its samples are floats in any case.
        sink->Exr = begin_exr(fileno(out), wid, hgt, says.Unit, says.Base, threads, says.Software, says.Description);
        return written(sink->Exr != nullptr);
    case map_format::r16:
        break;
    }
    return make_status(map_fault::none);
}

} // namespace

map_status begin_sink(map_sink *sink, map_format format, std::FILE *out, std::int64_t wid, std::int64_t hgt, int depth,
                      int threads, const map_about *about)
{
    return begin_any(sink, format, out, wid, hgt, depth, 1, false, threads, about);
}

// Of the formats, PNG alone is passed channels and the derived flag; the others ignore both.
map_status begin_derived_sink(map_sink *sink, map_format format, std::FILE *out, std::int64_t wid, std::int64_t hgt,
                              int depth, int channels, int threads, const map_about *about)
{
    return begin_any(sink, format, out, wid, hgt, depth, channels, true, threads, about);
}

// Here n counts samples, not pixels: a row of 100 RGB pixels is 300.
map_status write_sink_samples(map_sink *sink, const std::uint16_t *samples, std::int64_t n)
{
    switch (sink->Format) {
    case map_format::png:
        return written(write_png_samples(sink->Png, samples, n));
    case map_format::pgm:
        return written(write_pgm_samples(sink->Out, samples, n, sink->Top, sink->Buf, buffer_bytes));
    case map_format::tiff:
        return written(write_tiff_samples(sink->Tiff, samples, n));
    case map_format::exr:
        // Set by hand because written() reads the reason from errno.
        errno = EINVAL; // it holds heights
        return written(false);
    case map_format::r16:
        break;
    }
    return written(write_r16_samples(sink->Out, samples, n, sink->Buf, buffer_bytes));
}

map_status write_sink_values(map_sink *sink, const float *values, std::int64_t n)
{
    if (sink->Exr != nullptr)
        return written(write_exr_values(sink->Exr, values, n));
    // Neither float writer is open, so the sink is a PNG, PGM or r16, which take integer samples
    // only.
    if (sink->Tiff == nullptr) {
        errno = EINVAL;
        return written(false);
    }
    return written(write_tiff_values(sink->Tiff, values, n));
}

map_status end_sink(map_sink *sink, bool finish)
{
    // Each end call stands before the test of finish, so an abandoned writer is still released and
    // its false result ignored. At most one pointer is set, so stopping at a failure skips no
    // other writer.
    const bool ok = (sink->Png == nullptr || end_png(sink->Png, finish) || !finish) &&
                    (sink->Tiff == nullptr || end_tiff(sink->Tiff, finish) || !finish) &&
                    (sink->Exr == nullptr || end_exr(sink->Exr, finish) || !finish);
    // Taken before the free below, which might change errno.
    const map_status s = written(ok);
    // With the pointers null, a second end_sink finds nothing to release.
    sink->Png = nullptr;
    sink->Tiff = nullptr;
    sink->Exr = nullptr;
    std::free(sink->Buf);
    sink->Buf = nullptr;
    return s;
}
