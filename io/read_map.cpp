#include "read_map.h"

#include "mapdef.h"
#include "memory.h"
#include "read_parts.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

map_status fault(map_fault f, std::initializer_list<std::int64_t> numbers)
{
    map_status s = make_status(f);
    std::copy(numbers.begin(), numbers.end(), s.N);
    return s;
}

map_status not_a_map(const char *format, ...)
{
    map_status s = make_status(map_fault::not_a_map);
    va_list args;
    va_start(args, format);
    std::vsnprintf(s.Text, sizeof s.Text, format, args);
    va_end(args);
    return s;
}

void copy_words(char *text, std::size_t size, const char *words)
{
    std::size_t i = 0;
    for (; i + 1 < size && words[i] != '\0'; ++i)
        text[i] = words[i] >= ' ' && words[i] < 0x7f ? words[i] : '?';
    if (size > 0)
        text[i] = '\0';
}

map_status check_room(std::int64_t wid, std::int64_t hgt, std::int64_t extra)
{
    if (wid < 1 || hgt < 1 || wid > max_map_size || hgt > max_map_size)
        return fault(map_fault::bad_sides, {wid, hgt, max_map_size});
    map_status s = check_memory(static_cast<unsigned __int128>(wid) * static_cast<unsigned __int128>(hgt) * 2 +
                                static_cast<unsigned __int128>(extra));
    s.N[0] = wid;
    s.N[1] = hgt;
    s.N[2] = 2; // of samples
    return s;
}

std::uint16_t *make_samples(std::int64_t wid, std::int64_t hgt)
{
    if (wid < 1 || hgt < 1)
        return nullptr;
    return static_cast<std::uint16_t *>(std::malloc(static_cast<std::size_t>(wid) * static_cast<std::size_t>(hgt) * 2));
}

namespace {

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
map_status read_png_image(png_structp png, png_infop info, png_reading *r, map_image *image)
{
    if (setjmp(png_jmpbuf(png))) {
        if (r->Errno != 0)
            return system_status(r->Errno);
        map_status s = fault(map_fault::unreadable_png);
        copy_words(s.Text, sizeof s.Text, r->Why);
        return s;
    }
    png_set_read_fn(png, r, read_png_data);
    // Any size PNG allows; the file's size and the memory are checked below.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    const int type = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
    if (type != PNG_COLOR_TYPE_GRAY && type != PNG_COLOR_TYPE_GRAY_ALPHA)
        return fault(map_fault::colour_png);
    const std::int64_t wid = png_get_image_width(png, info), hgt = png_get_image_height(png, info);
    const int channels = type == PNG_COLOR_TYPE_GRAY ? 1 : 2;
    const unsigned __int128 pixel_bytes =
        (static_cast<unsigned __int128>(wid) * static_cast<unsigned __int128>(channels * depth) + 7) / 8 *
        static_cast<unsigned __int128>(hgt);
    if (pixel_bytes / deflate_ratio > static_cast<unsigned __int128>(r->FileBytes))
        return fault(map_fault::claims_too_much, {wid, hgt, r->FileBytes});
    const map_status room = check_room(wid, hgt);
    if (failed(room))
        return room;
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
        return fault(map_fault::png_rows, {wid});
    image->Samples = make_samples(wid, hgt);
    if (image->Samples == nullptr)
        return fault(map_fault::no_memory);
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
    return fault(map_fault::none);
}

map_status read_png(std::FILE *in, std::int64_t bytes, map_image *image)
{
    png_reading r = {in, bytes, 0, {}};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_png_error, on_png_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    const map_status s = info != nullptr ? read_png_image(png, info, &r, image) : fault(map_fault::no_memory);
    png_destroy_read_struct(&png, &info, nullptr);
    return s;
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
map_status short_fault(std::FILE *in, long long done, long long wid, long long hgt)
{
    if (std::ferror(in))
        return system_status(errno);
    return fault(map_fault::cut_short, {done, wid, hgt});
}

map_status read_pgm(std::FILE *in, std::int64_t bytes, map_image *image)
{
    const long long wid = read_header_number(in), hgt = read_header_number(in), top = read_header_number(in);
    if (wid < 1 || hgt < 1 || top < 1 || top > 65535)
        return fault(map_fault::pgm_header);
    // The header's claim against what the file holds, before any memory is taken for it.
    const bool wide = top > 255;
    const long long header = std::ftell(in);
    const long long held = header >= 0 && header <= bytes ? (bytes - header) / (wide ? 2 : 1) : 0;
    if (static_cast<unsigned __int128>(held) <
        static_cast<unsigned __int128>(wid) * static_cast<unsigned __int128>(hgt))
        return fault(map_fault::cut_short, {held, wid, hgt});
    const map_status room = check_room(wid, hgt);
    if (failed(room))
        return room;
    image->Samples = make_samples(wid, hgt);
    if (image->Samples == nullptr)
        return fault(map_fault::no_memory);
    image->Wid = wid;
    image->Hgt = hgt;
    const long long n = wid * hgt;
    for (long long i = 0; i < n; ++i) {
        const int hi = std::fgetc(in), lo = wide ? std::fgetc(in) : 0;
        if (hi == EOF || lo == EOF)
            return short_fault(in, i, wid, hgt);
        const long long v = wide ? hi << 8 | lo : hi;
        if (v > top)
            return fault(map_fault::sample_above, {i, v, top});
        image->Samples[i] = static_cast<std::uint16_t>((v * 65535 + top / 2) / top);
    }
    return fault(map_fault::none);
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

map_status read_r16(std::FILE *in, std::int64_t bytes, std::int64_t side, map_image *image)
{
    const auto n = static_cast<std::uint64_t>(bytes);
    if (side <= 0) {
        const std::uint64_t s = n % 2 == 0 ? whole_root(n / 2) : 0;
        if (s == 0 || 2 * static_cast<unsigned __int128>(s) * s != n)
            return fault(map_fault::no_square, {bytes});
        side = static_cast<std::int64_t>(s);
    } else if (2 * static_cast<unsigned __int128>(side) * static_cast<unsigned __int128>(side) != n) {
        const unsigned __int128 has = 2 * static_cast<unsigned __int128>(side) * static_cast<unsigned __int128>(side);
        return fault(map_fault::wrong_bytes, {bytes, side, has > INT64_MAX ? -1 : static_cast<std::int64_t>(has)});
    }
    const map_status room = check_room(side, side);
    if (failed(room))
        return room;
    image->Samples = make_samples(side, side);
    if (image->Samples == nullptr)
        return fault(map_fault::no_memory);
    image->Wid = image->Hgt = side;
    auto *b = reinterpret_cast<unsigned char *>(image->Samples);
    const std::size_t got = std::fread(b, 1, n, in);
    if (got != n) {
        if (std::ferror(in))
            return system_status(errno);
        return fault(map_fault::shrank, {static_cast<std::int64_t>(got), bytes});
    }
    for (std::int64_t i = 0; i < side * side; ++i)
        image->Samples[i] = static_cast<std::uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
    return fault(map_fault::none);
}

} // namespace

map_status read_map_file(const char *path, bool r16, std::int64_t side, map_image *image)
{
    *image = {};
    // Without blocking: opening a FIFO for reading waits for a writer that may never come. What
    // was opened is judged below, and only a regular file is read, which never blocks.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return system_status(errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int reason = errno;
        close(fd);
        return system_status(reason);
    }
    // A map is read from a file of a known size: a device or a pipe may never end.
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return S_ISDIR(st.st_mode) ? system_status(EISDIR) : fault(map_fault::not_regular);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE *in = fdopen(fd, "rb");
    if (in == nullptr) {
        const int reason = errno;
        close(fd);
        return system_status(reason);
    }
    unsigned char head[8] = {};
    const std::size_t got = std::fread(head, 1, sizeof head, in);
    map_status s;
    if (got == 8 && png_sig_cmp(head, 0, 8) == 0)
        s = std::fseek(in, 0, SEEK_SET) == 0 ? read_png(in, st.st_size, image) : system_status(errno);
    else if (got >= 3 && head[0] == 'P' && head[1] == '5')
        s = std::fseek(in, 2, SEEK_SET) == 0 ? read_pgm(in, st.st_size, image) : system_status(errno);
    else if (got >= 4 && ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
                          (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43))))
        s = read_tiff(fileno(in), st.st_size, image);
    else if (got >= 4 && head[0] == 0x76 && head[1] == 0x2f && head[2] == 0x31 && head[3] == 0x01)
        s = read_exr(fileno(in), st.st_size, image);
    else if (r16)
        s = std::fseek(in, 0, SEEK_SET) == 0 ? read_r16(in, st.st_size, side, image) : system_status(errno);
    else if (got == 0 && !std::ferror(in))
        s = fault(map_fault::empty_file);
    else
        s = fault(map_fault::unknown_kind);
    std::fclose(in);
    if (failed(s)) {
        std::free(image->Samples);
        *image = {};
    }
    return s;
}
