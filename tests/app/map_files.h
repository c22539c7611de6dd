// The samples of a file heightmap wrote, read back by each format's own rules: PNG through
// libpng's reading side, PGM by its header and big-endian samples, r16 as little-endian pairs.
#ifndef TESTS_HEIGHTMAP_FILES_H
#define TESTS_HEIGHTMAP_FILES_H

#include <png.h>
#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace files {

struct picture {
    long long Wid = 0, Hgt = 0;
    int Top = 0;      // the largest sample the file can hold
    int Channels = 1; // samples a pixel, one after another: grey, RGB or RGBA
    std::vector<std::uint16_t> Samples;
    bool operator==(const picture &o) const
    {
        return Wid == o.Wid && Hgt == o.Hgt && Top == o.Top && Channels == o.Channels && Samples == o.Samples;
    }
};

inline std::string bytes_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Netpbm's grey map: its magic number and three numbers, with comments from '#' to the end of
// a line anywhere before the last, and one white-space byte before the samples.
inline picture read_pgm_bytes(const std::string &b)
{
    picture p;
    if (b.rfind("P5", 0) != 0)
        return {};
    std::size_t at = 2;
    long long numbers[3] = {};
    for (long long &n : numbers) {
        while (at < b.size() && (std::isspace(static_cast<unsigned char>(b[at])) || b[at] == '#'))
            at = b[at] == '#' ? b.find('\n', at) : at + 1;
        if (at >= b.size() || !std::isdigit(static_cast<unsigned char>(b[at])))
            return {};
        for (n = 0; at < b.size() && std::isdigit(static_cast<unsigned char>(b[at])); ++at)
            n = n * 10 + (b[at] - '0');
    }
    p.Wid = numbers[0];
    p.Hgt = numbers[1];
    p.Top = static_cast<int>(numbers[2]);
    ++at;
    const std::size_t width = p.Top > 255 ? 2 : 1;
    if (b.size() != at + static_cast<std::size_t>(p.Wid * p.Hgt) * width)
        return {};
    for (std::size_t i = at; i < b.size(); i += width) {
        const auto hi = static_cast<unsigned char>(b[i]);
        p.Samples.push_back(
            static_cast<std::uint16_t>(width == 2 ? hi << 8 | static_cast<unsigned char>(b[i + 1]) : hi));
    }
    return p;
}

inline picture read_r16_bytes(const std::string &b, long long side)
{
    picture p;
    if (b.size() != static_cast<std::size_t>(side * side * 2))
        return p;
    p.Wid = p.Hgt = side;
    p.Top = 65535;
    for (std::size_t i = 0; i < b.size(); i += 2)
        p.Samples.push_back(
            static_cast<std::uint16_t>(static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1]) << 8));
    return p;
}

// Grey, RGB and RGBA PNGs of 8 or 16 bits, as heightmap writes them, of any size PNG allows, read
// to their end.
inline picture read_png(const std::string &path)
{
    picture p;
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (in == nullptr)
        return p;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, in);
        png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
        png_read_info(png, info);
        const int depth = png_get_bit_depth(png, info);
        const int type = png_get_color_type(png, info);
        if ((type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_RGB || type == PNG_COLOR_TYPE_RGBA) &&
            (depth == 8 || depth == 16)) {
            p.Wid = png_get_image_width(png, info);
            p.Hgt = png_get_image_height(png, info);
            p.Top = depth == 16 ? 65535 : 255;
            p.Channels = png_get_channels(png, info);
            std::vector<unsigned char> row(static_cast<std::size_t>(p.Wid) * p.Channels * (depth / 8));
            for (long long y = 0; y < p.Hgt; ++y) {
                png_read_row(png, row.data(), nullptr);
                for (long long x = 0; x < p.Wid * p.Channels; ++x)
                    p.Samples.push_back(static_cast<std::uint16_t>(depth == 16 ? row[2 * x] << 8 | row[2 * x + 1]
                                                                               : row[static_cast<std::size_t>(x)]));
            }
            // To the end: a file without its last chunk, or with bytes after it, is no picture.
            png_read_end(png, nullptr);
            if (std::fgetc(in) != EOF)
                p = {};
        }
    } else {
        p = {};
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(in);
    return p;
}

// Whether the bytes are a PNG as its format has it, checked with zlib alone: the signature, each
// chunk's CRC, IHDR first and IEND last with nothing after it, and the IDAT chunks one zlib
// stream that inflates, Adler-32 and all, to exactly rows x (1 + row bytes) bytes.
inline bool is_sound_png(const std::string &b, std::string *why)
{
    const auto u32 = [&b](std::size_t at) {
        return static_cast<std::uint32_t>(
            static_cast<unsigned char>(b[at]) << 24 | static_cast<unsigned char>(b[at + 1]) << 16 |
            static_cast<unsigned char>(b[at + 2]) << 8 | static_cast<unsigned char>(b[at + 3]));
    };
    if (b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return *why = "no signature", false;
    std::string stream, last;
    std::uint64_t expected = 0;
    for (std::size_t at = 8; at < b.size();) {
        if (at + 12 > b.size())
            return *why = "a chunk cut short", false;
        const std::uint32_t n = u32(at);
        if (at + 12 + n > b.size())
            return *why = "a chunk longer than the file", false;
        const std::string type = b.substr(at + 4, 4);
        const auto *typed = reinterpret_cast<const Bytef *>(b.data() + at + 4);
        if (crc32(0, typed, n + 4) != u32(at + 8 + n))
            return *why = type + ": bad CRC", false;
        if (last.empty() && type != "IHDR")
            return *why = "IHDR is not first", false;
        if (type == "IHDR") {
            const std::uint64_t wid = u32(at + 8), hgt = u32(at + 12);
            const unsigned bits = static_cast<unsigned char>(b[at + 16]), type = static_cast<unsigned char>(b[at + 17]);
            const unsigned channels = type == 2 ? 3 : type == 6 ? 4 : 1; // RGB, RGBA or grey
            expected = hgt * (1 + wid * channels * bits / 8);
        }
        if (type == "IDAT")
            stream += b.substr(at + 8, n);
        last = type;
        at += 12 + n;
    }
    if (last != "IEND")
        return *why = "IEND is not last", false;
    std::string raw(static_cast<std::size_t>(expected) + 1, '\0');
    uLongf size = static_cast<uLongf>(raw.size());
    const int r = uncompress(reinterpret_cast<Bytef *>(raw.data()), &size,
                             reinterpret_cast<const Bytef *>(stream.data()), static_cast<uLong>(stream.size()));
    if (r != Z_OK)
        return *why = "the image data does not inflate: " + std::to_string(r), false;
    if (size != expected)
        return *why = "the image data inflates to " + std::to_string(size) + " bytes", false;
    return true;
}

} // namespace files

#endif
