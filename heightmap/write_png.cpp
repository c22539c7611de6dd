#include "write_png.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

struct png_writer {
    png_structp Png;
    png_infop Info;
    std::FILE *Out;
    std::int64_t Wid;
    int Depth;
    int Errno;          // the reason of what failed, kept from libpng's own calls
    unsigned char *Row; // a row being gathered, made when first needed
    std::int64_t Col;   // the samples of it given so far
};

namespace {

// libpng reports an error by calling this and expects it not to return: every function of
// this module that calls libpng has set the jump point first. Only plain values live in
// those frames, so the jump skips no destructor.
// A failure of libpng's own, once the sizes are in its limits, is its memory running out.
void on_png_error(png_structp png, png_const_charp message)
{
    auto *w = static_cast<png_writer *>(png_get_error_ptr(png));
    if (w->Errno == 0)
        w->Errno = strcasestr(message, "memory") != nullptr ? ENOMEM : EINVAL;
    std::longjmp(png_jmpbuf(png), 1);
}
void on_png_warning(png_structp, png_const_charp) {}

void write_data(png_structp png, png_bytep data, png_size_t length)
{
    auto *w = static_cast<png_writer *>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, length, w->Out) != length) {
        w->Errno = errno;
        png_error(png, "write error");
    }
}

void flush_data(png_structp png)
{
    auto *w = static_cast<png_writer *>(png_get_io_ptr(png));
    if (std::fflush(w->Out) != 0) {
        w->Errno = errno;
        png_error(png, "write error");
    }
}

bool failed(const png_writer *w)
{
    errno = w->Errno;
    return false;
}

void release(png_writer *w)
{
    png_destroy_write_struct(&w->Png, &w->Info);
    std::free(w->Row);
    std::free(w);
}

} // namespace

namespace {

// The header, in a frame of its own: nothing in it changes after the jump point is set.
bool write_header(png_writer *w, std::int64_t hgt)
{
    if (setjmp(png_jmpbuf(w->Png)))
        return failed(w);
    png_set_write_fn(w->Png, w, write_data, flush_data);
    // PNG's own limit, not libpng's default of a million a side.
    png_set_user_limits(w->Png, 0x7fffffff, 0x7fffffff);
    // Measured on 2048^2 maps: the low bytes of 16-bit heights are close to noise, so zlib's
    // level 6 and the five filters tried on every row make a file 3 % smaller in 4 to 5 times
    // the time of level 1 with the one filter that predicts from the row above.
    png_set_filter(w->Png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_compression_level(w->Png, 1);
    png_set_IHDR(w->Png, w->Info, static_cast<png_uint_32>(w->Wid), static_cast<png_uint_32>(hgt), w->Depth,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(w->Png, w->Info);
    // PNG keeps its 16-bit samples most significant byte first; the rows come in host order.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (w->Depth == 16)
        png_set_swap(w->Png);
#endif
    return true;
}

} // namespace

png_writer *begin_png(std::FILE *out, std::int64_t wid, std::int64_t hgt, int depth)
{
    auto *w = static_cast<png_writer *>(std::calloc(1, sizeof(png_writer)));
    if (w == nullptr)
        return nullptr;
    w->Out = out;
    w->Wid = wid;
    w->Depth = depth;
    w->Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, w, on_png_error, on_png_warning);
    w->Info = w->Png != nullptr ? png_create_info_struct(w->Png) : nullptr;
    if (w->Info == nullptr) {
        release(w);
        errno = ENOMEM;
        return nullptr;
    }
    if (!write_header(w, hgt)) {
        const int reason = errno;
        release(w);
        errno = reason;
        return nullptr;
    }
    return w;
}

namespace {

// The rows to libpng, in a frame of its own: nothing in the frame of the jump point changes
// after it is set.
void put_samples(png_writer *w, const std::uint16_t *samples, std::int64_t n)
{
    const auto bytes = static_cast<std::size_t>(w->Wid * (w->Depth / 8));
    while (n > 0) {
        // A whole 16-bit row goes to libpng as it is.
        if (w->Depth == 16 && w->Col == 0 && n >= w->Wid) {
            png_write_row(w->Png, reinterpret_cast<png_const_bytep>(samples));
            samples += w->Wid;
            n -= w->Wid;
            continue;
        }
        if (w->Row == nullptr && (w->Row = static_cast<unsigned char *>(std::malloc(bytes))) == nullptr) {
            w->Errno = ENOMEM;
            png_error(w->Png, "out of memory");
        }
        const std::int64_t take = n < w->Wid - w->Col ? n : w->Wid - w->Col;
        if (w->Depth == 16)
            std::memcpy(w->Row + 2 * w->Col, samples, static_cast<std::size_t>(2 * take));
        else
            for (std::int64_t c = 0; c < take; ++c)
                w->Row[w->Col + c] = static_cast<unsigned char>(samples[c]);
        w->Col += take;
        samples += take;
        n -= take;
        if (w->Col == w->Wid) {
            png_write_row(w->Png, w->Row);
            w->Col = 0;
        }
    }
}

} // namespace

bool write_png_samples(png_writer *w, const std::uint16_t *samples, std::int64_t n)
{
    if (setjmp(png_jmpbuf(w->Png)))
        return failed(w);
    put_samples(w, samples, n);
    return true;
}

bool end_png(png_writer *w, bool ok)
{
    if (setjmp(png_jmpbuf(w->Png))) {
        failed(w);
        release(w);
        return false;
    }
    if (ok)
        png_write_end(w->Png, nullptr);
    release(w);
    return ok;
}
