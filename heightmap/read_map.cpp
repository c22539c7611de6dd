/*
 * Reads a height map from a regular file into 16-bit samples in host order. read_map_file opens
 * the file, tells PNG and PGM by their first bytes, and hands the stream to the reader of that
 * format; r16 has no signature, so the caller has to ask for it. Failures go through refuse, which
 * leaves a message in why, and read_map_file alone then frees the samples, so the readers return
 * without cleaning them up.
 */
#include "read_map.h"

#include "mapdef.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Returns false whatever the message, so that a failing reader can fill why and return in one
// statement. The attribute lets the compiler check the arguments against the format.
__attribute__((format(printf, 3, 4))) bool refuse(char *why, std::size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, size, format, args);
    va_end(args);
    return false;
}

// Room for wid x hgt samples, both sides from 1 to max_map_size; null when none is to be had.
std::uint16_t *make_samples(std::int64_t wid, std::int64_t hgt)
{
    if (wid < 1 || hgt < 1 || wid > max_map_size || hgt > max_map_size)
        return nullptr;
    // The product is formed in 128 bits, so the comparison sees the true count of bytes, not one
    // that has wrapped.
    unsigned __int128 bytes = static_cast<unsigned __int128>(wid) * static_cast<unsigned __int128>(hgt) * 2;
    if (bytes > SIZE_MAX / 2)
        return nullptr;
    return static_cast<std::uint16_t *>(std::malloc(static_cast<std::size_t>(bytes)));
}

// ---- PNG, through libpng's reading side

struct png_reading {
    std::FILE *In;
    int Errno;      // a failed read's reason
    char Why[128];  // libpng's own words for what is wrong
    jmp_buf *Abort; // where the error handler returns to
};

// libpng requires that this not return. The message is copied first, since its text need not
// outlive the jump to read_png_image.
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
    // A short read without a stream error is a file cut off: Errno stays 0, and read_png_image
    // reports this message instead of a system one.
    if (std::fread(data, 1, length, r->In) != length) {
        if (std::ferror(r->In))
            r->Errno = errno != 0 ? errno : EIO;
        png_error(png, "the file ends before its image does");
    }
}

// The image, in a frame of its own: only plain values live here, so the jump skips no
// destructor, and what changes after the jump point lives in *image and *rows.
bool read_png_image(png_structp png, png_infop info, png_reading *r, map_image *image, png_bytep **rows, char *why,
                    std::size_t size)
{
    // An error in a libpng call below comes back here with setjmp nonzero. A set Errno means that
    // reading failed, not that the PNG's content is wrong.
    if (setjmp(png_jmpbuf(png))) {
        if (r->Errno != 0)
            return refuse(why, size, "%s", std::strerror(r->Errno));
        return refuse(why, size, "not a readable PNG: %s", r->Why);
    }
    png_set_read_fn(png, r, read_png_data);
    // Any size PNG allows; the memory is checked below.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    const int type = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
    if (type != PNG_COLOR_TYPE_GRAY)
        return refuse(why, size, "a PNG with colour or alpha: give a grey one of 8 or 16 bits");
    if (depth != 8 && depth != 16)
        return refuse(why, size, "a grey PNG of %d bits: give one of 8 or 16", depth);
    const std::int64_t wid = png_get_image_width(png, info), hgt = png_get_image_height(png, info);
    image->Samples = make_samples(wid, hgt);
    *rows = static_cast<png_bytep *>(std::malloc(static_cast<std::size_t>(hgt) * sizeof(png_bytep)));
    if (image->Samples == nullptr || *rows == nullptr)
        return refuse(why, size, "%lld x %lld samples do not fit in memory", static_cast<long long>(wid),
                      static_cast<long long>(hgt));
    image->Wid = wid;
    image->Hgt = hgt;
    // Every depth is read as 16 bits (8-bit v as 257 v), in host order, whatever the interlace.
    png_set_expand_16(png);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // PNG stores the most significant byte first, so a little-endian host needs the two bytes of
    // each sample exchanged.
    png_set_swap(png);
#endif
    png_set_interlace_handling(png);
    // Puts the transforms asked for above into effect, so it has to come after them and before the
    // first row is read.
    png_read_update_info(png, info);
    for (std::int64_t y = 0; y < hgt; ++y)
        (*rows)[y] = reinterpret_cast<png_bytep>(image->Samples + y * wid);
    png_read_image(png, *rows);
    // Reads on to the end chunk, so a file cut off after its image data is refused too.
    png_read_end(png, nullptr);
    return true;
}

bool read_png(std::FILE *in, map_image *image, char *why, std::size_t size)
{
    png_reading r = {in, 0, {}, nullptr};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, on_png_error, on_png_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    png_bytep *rows = nullptr;
    const bool ok = info != nullptr ? read_png_image(png, info, &r, image, &rows, why, size)
                                    : refuse(why, size, "%s", std::strerror(ENOMEM));
    // Both outcomes pass here. The row pointers are freed in this frame because a jump out of
    // libpng would skip a free placed after png_read_image.
    png_destroy_read_struct(&png, &info, nullptr);
    std::free(rows);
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
        // Stops before v can overflow: at most 2^40 goes on, and ten times that plus 9 is far
        // inside 64 bits.
        if (v > (1LL << 40))
            return -1;
        v = v * 10 + (c - '0');
    }
    // One white-space character ends the number (after the largest value, the samples begin).
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f')
        return -1;
    return v;
}

bool read_pgm(std::FILE *in, map_image *image, char *why, std::size_t size)
{
    // The declarators are evaluated in order, so the three reads take width, height and largest
    // value as the header has them.
    const long long wid = read_header_number(in), hgt = read_header_number(in), top = read_header_number(in);
    if (wid < 1 || hgt < 1 || top < 1 || top > 65535)
        return refuse(why, size,
                      "not a binary PGM: its header is not P5, a width, a height and a largest value "
                      "from 1 to 65535");
    image->Samples = make_samples(wid, hgt);
    if (image->Samples == nullptr)
        return refuse(why, size, "%lld x %lld samples do not fit in memory", wid, hgt);
    image->Wid = wid;
    image->Hgt = hgt;
    const bool wide = top > 255;
    const long long n = wid * hgt;
    for (long long i = 0; i < n; ++i) {
        const int hi = std::fgetc(in), lo = wide ? std::fgetc(in) : 0;
        if (hi == EOF || lo == EOF) {
            if (std::ferror(in))
                return refuse(why, size, "%s", std::strerror(errno != 0 ? errno : EIO));
            return refuse(why, size, "the file ends after %lld of its %lld x %lld samples", i, wid, hgt);
        }
        const long long v = wide ? hi << 8 | lo : hi;
        if (v > top)
            return refuse(why, size, "sample %lld is %lld, above the largest value %lld", i, v, top);
        // Stretches 0..top onto 0..65535, rounded to nearest: with top 100, sample 50 gives
        // (3276750 + 50) / 100 = 32768. A top of 65535 leaves the value as it is.
        image->Samples[i] = static_cast<std::uint16_t>((v * 65535 + top / 2) / top);
    }
    return true;
}

// ---- r16

bool read_r16(std::FILE *in, std::int64_t bytes, std::int64_t side, map_image *image, char *why, std::size_t size)
{
    if (side <= 0) {
        // With no side given, the largest one whose square fits is sought: 32 bytes stop at 4, and
        // 2 * 4 * 4 matches; 30 bytes stop at 3, and 18 does not match, so the file is refused.
        side = 1;
        while (2 * (side + 1) * (side + 1) <= bytes)
            ++side;
        if (bytes == 0 || 2 * side * side != bytes)
            return refuse(why, size, "%lld bytes are no square of 16-bit samples: give --size",
                          static_cast<long long>(bytes));
    } else if (2 * side * side != bytes) {
        return refuse(why, size, "%lld bytes, and a %lld x %lld r16 map has %lld", static_cast<long long>(bytes),
                      static_cast<long long>(side), static_cast<long long>(side),
                      2 * static_cast<long long>(side) * side);
    }
    image->Samples = make_samples(side, side);
    if (image->Samples == nullptr)
        return refuse(why, size, "%lld x %lld samples do not fit in memory", static_cast<long long>(side),
                      static_cast<long long>(side));
    image->Wid = image->Hgt = side;
    auto *b = reinterpret_cast<unsigned char *>(image->Samples);
    if (std::fread(b, 1, static_cast<std::size_t>(bytes), in) != static_cast<std::size_t>(bytes))
        return refuse(why, size, "%s", std::strerror(std::ferror(in) && errno != 0 ? errno : EIO));
    // The file has the low byte first. Converting in place works because sample i covers exactly
    // bytes 2i and 2i + 1, both read before it is stored.
    for (std::int64_t i = 0; i < side * side; ++i)
        image->Samples[i] = static_cast<std::uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
    return true;
}

} // namespace

// On success the caller owns image->Samples, which came from malloc; on failure *image is empty
// and why holds the reason. r16 counts only when neither signature matches, and a side of 0 or
// less is worked out from the file's length.
bool read_map_file(const char *path, bool r16, std::int64_t side, map_image *image, char *why, std::size_t size)
{
    *image = {};
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return refuse(why, size, "%s", std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // close may change errno, so the reason is kept first.
        const int reason = errno;
        close(fd);
        return refuse(why, size, "%s", std::strerror(reason));
    }
    // A map is read from a file of a known size: a device or a pipe may never end.
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return refuse(why, size, "%s", S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
    }
    std::FILE *in = fdopen(fd, "rb");
    if (in == nullptr) {
        const int reason = errno;
        close(fd);
        return refuse(why, size, "%s", std::strerror(reason));
    }
    unsigned char head[8] = {};
    const std::size_t got = std::fread(head, 1, sizeof head, in);
    bool ok;
    // Each reader gets the stream where it expects it: libpng checks the signature itself and
    // starts at 0, while the PGM header is read from just behind its P5.
    if (got == 8 && png_sig_cmp(head, 0, 8) == 0) {
        ok = std::fseek(in, 0, SEEK_SET) == 0 ? read_png(in, image, why, size)
                                              : refuse(why, size, "%s", std::strerror(errno));
    } else if (got >= 3 && head[0] == 'P' && head[1] == '5') {
        ok = std::fseek(in, 2, SEEK_SET) == 0 ? read_pgm(in, image, why, size)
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
        // Samples may be null or half filled here; the reset at the top makes this free valid even
        // when no reader got as far as allocating.
        std::free(image->Samples);
        *image = {};
    }
    return ok;
}
