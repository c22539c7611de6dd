#include "read_map.h"

#include "mapdef.h"
#include "memory.h"

#include <png.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

__attribute__((format(printf, 3, 4))) bool refuse(char *why, std::size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, size, format, args);
    va_end(args);
    return false;
}

// Whether wid x hgt samples may be held: both sides from 1 to max_map_size, and their bytes
// within the memory this process may use. False, with the reason in why.
bool check_room(std::int64_t wid, std::int64_t hgt, char *why, std::size_t size)
{
    if (wid < 1 || hgt < 1 || wid > max_map_size || hgt > max_map_size)
        return refuse(why, size, "%lld x %lld samples: a side from 1 to %lld is needed", static_cast<long long>(wid),
                      static_cast<long long>(hgt), static_cast<long long>(max_map_size));
    const map_status s = check_memory(static_cast<unsigned __int128>(wid) * static_cast<unsigned __int128>(hgt) * 2);
    if (!failed(s))
        return true;
    char need[160];
    word_map_status(&s, nullptr, nullptr, need, sizeof need);
    return refuse(why, size, "%lld x %lld samples take %s", static_cast<long long>(wid), static_cast<long long>(hgt),
                  need);
}

// Room for wid x hgt samples, which check_room has let through; null when the heap refuses it.
std::uint16_t *make_samples(std::int64_t wid, std::int64_t hgt)
{
    return static_cast<std::uint16_t *>(std::malloc(static_cast<std::size_t>(wid) * static_cast<std::size_t>(hgt) * 2));
}

// ---- PNG, through libpng's reading side

struct png_reading {
    std::FILE *In;
    std::int64_t FileBytes; // the file's size, against which the header's claims are judged
    int Errno;              // a failed read's reason
    char Why[128];          // libpng's own words for what is wrong
};

void on_png_error(png_structp png, png_const_charp message)
{
    auto *r = static_cast<png_reading *>(png_get_error_ptr(png));
    std::snprintf(r->Why, sizeof r->Why, "%s", message);
    std::longjmp(png_jmpbuf(png), 1);
}
void on_png_warning(png_structp, png_const_charp) {}

void read_png_data(png_structp png, png_bytep data, png_size_t length)
{
    auto *r = static_cast<png_reading *>(png_get_io_ptr(png));
    if (std::fread(data, 1, length, r->In) != length) {
        if (std::ferror(r->In))
            r->Errno = errno != 0 ? errno : EIO;
        png_error(png, "the file ends before its image does");
    }
}

// Deflate packs at most 1032 bytes into one (runs of 258 bytes in two bits, and more), so a
// file that claims more pixel bytes than that many times its size cannot hold them.
constexpr std::int64_t deflate_ratio = 1032;

// The image, in a frame of its own: only plain values live here, so the jump skips no
// destructor, and what changes after the jump point lives in *image. Rows are read straight
// into the samples, a row at a time (and a pass at a time when interlaced), with no table of
// row pointers and no buffer of the whole image besides them.
bool read_png_image(png_structp png, png_infop info, png_reading *r, map_image *image, char *why, std::size_t size)
{
    if (setjmp(png_jmpbuf(png))) {
        if (r->Errno != 0)
            return refuse(why, size, "%s", std::strerror(r->Errno));
        return refuse(why, size, "not a readable PNG: %s", r->Why);
    }
    png_set_read_fn(png, r, read_png_data);
    // Any size PNG allows; the file's size and the memory are checked below.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    const int type = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
    if (type != PNG_COLOR_TYPE_GRAY && type != PNG_COLOR_TYPE_GRAY_ALPHA)
        return refuse(why, size, "a PNG in colour (RGB or a palette): give a grey one");
    const std::int64_t wid = png_get_image_width(png, info), hgt = png_get_image_height(png, info);
    const int channels = type == PNG_COLOR_TYPE_GRAY ? 1 : 2;
    const unsigned __int128 pixel_bytes =
        (static_cast<unsigned __int128>(wid) * static_cast<unsigned __int128>(channels * depth) + 7) / 8 *
        static_cast<unsigned __int128>(hgt);
    if (pixel_bytes / deflate_ratio > static_cast<unsigned __int128>(r->FileBytes))
        return refuse(why, size, "its header claims %lld x %lld samples, more than %lld bytes can hold",
                      static_cast<long long>(wid), static_cast<long long>(hgt), static_cast<long long>(r->FileBytes));
    if (!check_room(wid, hgt, why, size))
        return false;
    // The heights are the grey samples alone: an alpha channel, or a tRNS chunk's transparent
    // grey, says nothing about them. Grey of 1, 2 or 4 bits is widened to 8 (1 becomes 255).
    if (type == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_strip_alpha(png);
    if (depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (depth == 16)
        png_set_swap(png);
#endif
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t sample_bytes = depth == 16 ? 2 : 1;
    if (png_get_channels(png, info) != 1 || png_get_rowbytes(png, info) != static_cast<std::size_t>(wid) * sample_bytes)
        return refuse(why, size, "a PNG whose rows do not read as %lld grey samples", static_cast<long long>(wid));
    image->Samples = make_samples(wid, hgt);
    if (image->Samples == nullptr)
        return refuse(why, size, "%s", std::strerror(ENOMEM));
    image->Wid = wid;
    image->Hgt = hgt;
    for (int pass = 0; pass < passes; ++pass)
        for (std::int64_t y = 0; y < hgt; ++y)
            png_read_row(png, reinterpret_cast<png_bytep>(image->Samples + y * wid), nullptr);
    png_read_end(png, nullptr);
    // 8-bit rows were read into the first half of their place; widened in place from the
    // end, so that each byte is read before its place is written (v becomes 257 v).
    if (sample_bytes == 1)
        for (std::int64_t y = 0; y < hgt; ++y) {
            std::uint16_t *row = image->Samples + y * wid;
            const auto *bytes = reinterpret_cast<const unsigned char *>(row);
            for (std::int64_t x = wid - 1; x >= 0; --x)
                row[x] = static_cast<std::uint16_t>(bytes[x] * 257);
        }
    return true;
}

bool read_png(std::FILE *in, std::int64_t bytes, map_image *image, char *why, std::size_t size)
{
    png_reading r = {in, bytes, 0, {}};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_png_error, on_png_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    const bool ok = info != nullptr ? read_png_image(png, info, &r, image, why, size)
                                    : refuse(why, size, "%s", std::strerror(ENOMEM));
    png_destroy_read_struct(&png, &info, nullptr);
    return ok;
}

// ---- PGM

// The next whole number of a PGM header, after white space and comments. -1 when there is none.
long long read_header_number(std::FILE *in)
{
    int c = std::fgetc(in);
    for (;;) {
        if (c == '#')
            while (c != EOF && c != '\n')
                c = std::fgetc(in);
        else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
            c = std::fgetc(in);
        else
            break;
    }
    if (c < '0' || c > '9')
        return -1;
    long long v = 0;
    for (; c >= '0' && c <= '9'; c = std::fgetc(in)) {
        if (v > (1LL << 40))
            return -1;
        v = v * 10 + (c - '0');
    }
    // One white-space character ends the number (after the largest value, the samples begin).
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f')
        return -1;
    return v;
}

// Why a read of the samples stopped after `done` of them: the system's reason, or the end.
bool refuse_short(std::FILE *in, long long done, long long wid, long long hgt, char *why, std::size_t size)
{
    if (std::ferror(in))
        return refuse(why, size, "%s", std::strerror(errno != 0 ? errno : EIO));
    return refuse(why, size, "the file ends after %lld of its %lld x %lld samples", done, wid, hgt);
}

bool read_pgm(std::FILE *in, std::int64_t bytes, map_image *image, char *why, std::size_t size)
{
    const long long wid = read_header_number(in), hgt = read_header_number(in), top = read_header_number(in);
    if (wid < 1 || hgt < 1 || top < 1 || top > 65535)
        return refuse(why, size,
                      "not a binary PGM: its header is not P5, a width, a height and a largest value "
                      "from 1 to 65535");
    // The header's claim against what the file holds, before any memory is taken for it.
    const bool wide = top > 255;
    const long long header = std::ftell(in);
    const long long held = header >= 0 && header <= bytes ? (bytes - header) / (wide ? 2 : 1) : 0;
    if (static_cast<unsigned __int128>(held) <
        static_cast<unsigned __int128>(wid) * static_cast<unsigned __int128>(hgt))
        return refuse(why, size, "the file ends after %lld of its %lld x %lld samples", held, wid, hgt);
    if (!check_room(wid, hgt, why, size))
        return false;
    image->Samples = make_samples(wid, hgt);
    if (image->Samples == nullptr)
        return refuse(why, size, "%s", std::strerror(ENOMEM));
    image->Wid = wid;
    image->Hgt = hgt;
    const long long n = wid * hgt;
    for (long long i = 0; i < n; ++i) {
        const int hi = std::fgetc(in), lo = wide ? std::fgetc(in) : 0;
        if (hi == EOF || lo == EOF)
            return refuse_short(in, i, wid, hgt, why, size);
        const long long v = wide ? hi << 8 | lo : hi;
        if (v > top)
            return refuse(why, size, "sample %lld is %lld, above the largest value %lld", i, v, top);
        image->Samples[i] = static_cast<std::uint16_t>((v * 65535 + top / 2) / top);
    }
    return true;
}

// ---- r16

// The whole square root of n: the largest s with s * s <= n.
std::uint64_t whole_root(std::uint64_t n)
{
    auto s = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
    while (s > 0 && static_cast<unsigned __int128>(s) * s > n)
        --s;
    while (static_cast<unsigned __int128>(s + 1) * (s + 1) <= n)
        ++s;
    return s;
}

bool read_r16(std::FILE *in, std::int64_t bytes, std::int64_t side, map_image *image, char *why, std::size_t size)
{
    const auto n = static_cast<std::uint64_t>(bytes);
    if (side <= 0) {
        const std::uint64_t s = n % 2 == 0 ? whole_root(n / 2) : 0;
        if (s == 0 || 2 * static_cast<unsigned __int128>(s) * s != n)
            return refuse(why, size, "%llu bytes are no square of 16-bit samples: give --size",
                          static_cast<unsigned long long>(n));
        side = static_cast<std::int64_t>(s);
    } else if (2 * static_cast<unsigned __int128>(side) * static_cast<unsigned __int128>(side) != n) {
        return refuse(why, size, "%llu bytes, and a %lld x %lld r16 map has %lld", static_cast<unsigned long long>(n),
                      static_cast<long long>(side), static_cast<long long>(side),
                      2 * static_cast<long long>(side) * side);
    }
    if (!check_room(side, side, why, size))
        return false;
    image->Samples = make_samples(side, side);
    if (image->Samples == nullptr)
        return refuse(why, size, "%s", std::strerror(ENOMEM));
    image->Wid = image->Hgt = side;
    auto *b = reinterpret_cast<unsigned char *>(image->Samples);
    const std::size_t got = std::fread(b, 1, n, in);
    if (got != n) {
        if (std::ferror(in))
            return refuse(why, size, "%s", std::strerror(errno != 0 ? errno : EIO));
        return refuse(why, size, "the file ended after %zu of its %llu bytes: it shrank while it was read", got,
                      static_cast<unsigned long long>(n));
    }
    for (std::int64_t i = 0; i < side * side; ++i)
        image->Samples[i] = static_cast<std::uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
    return true;
}

} // namespace

bool read_map_file(const char *path, bool r16, std::int64_t side, map_image *image, char *why, std::size_t size)
{
    *image = {};
    // Without blocking: opening a FIFO for reading waits for a writer that may never come. What
    // was opened is judged below, and only a regular file is read, which never blocks.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return refuse(why, size, "%s", std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int reason = errno;
        close(fd);
        return refuse(why, size, "%s", std::strerror(reason));
    }
    // A map is read from a file of a known size: a device or a pipe may never end.
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return refuse(why, size, "%s", S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE *in = fdopen(fd, "rb");
    if (in == nullptr) {
        const int reason = errno;
        close(fd);
        return refuse(why, size, "%s", std::strerror(reason));
    }
    unsigned char head[8] = {};
    const std::size_t got = std::fread(head, 1, sizeof head, in);
    bool ok;
    if (got == 8 && png_sig_cmp(head, 0, 8) == 0) {
        ok = std::fseek(in, 0, SEEK_SET) == 0 ? read_png(in, st.st_size, image, why, size)
                                              : refuse(why, size, "%s", std::strerror(errno));
    } else if (got >= 3 && head[0] == 'P' && head[1] == '5') {
        ok = std::fseek(in, 2, SEEK_SET) == 0 ? read_pgm(in, st.st_size, image, why, size)
                                              : refuse(why, size, "%s", std::strerror(errno));
    } else if (r16) {
        ok = std::fseek(in, 0, SEEK_SET) == 0 ? read_r16(in, st.st_size, side, image, why, size)
                                              : refuse(why, size, "%s", std::strerror(errno));
    } else if (got == 0 && !std::ferror(in)) {
        ok = refuse(why, size, "the file is empty");
    } else {
        ok = refuse(why, size, "neither a PNG nor a binary PGM (r16 samples go in a file named .r16 or .raw)");
    }
    std::fclose(in);
    if (!ok) {
        std::free(image->Samples);
        *image = {};
    }
    return ok;
}
