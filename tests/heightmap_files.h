// The samples of a file heightmap wrote, read back by each format's own rules: PNG through
// libpng's reading side, PGM by its header and big-endian samples, r16 as little-endian pairs.
#ifndef TESTS_HEIGHTMAP_FILES_H
#define TESTS_HEIGHTMAP_FILES_H

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace files {

struct picture {
    long long Wid = 0, Hgt = 0;
    int Top = 0; // the largest sample the file can hold
    std::vector<std::uint16_t> Samples;
    bool operator==(const picture &o) const
    {
        return Wid == o.Wid && Hgt == o.Hgt && Top == o.Top && Samples == o.Samples;
    }
};

inline std::string bytes_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline picture read_pgm_bytes(const std::string &b)
{
    picture p;
    int consumed = 0;
    if (std::sscanf(b.c_str(), "P5 %lld %lld %d%n", &p.Wid, &p.Hgt, &p.Top, &consumed) != 3)
        return {};
    const std::size_t at = static_cast<std::size_t>(consumed) + 1, width = p.Top > 255 ? 2 : 1;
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

// Greyscale PNGs only, as heightmap writes them, of any size PNG allows, read to their end.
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
        if (png_get_color_type(png, info) == PNG_COLOR_TYPE_GRAY && (depth == 8 || depth == 16)) {
            p.Wid = png_get_image_width(png, info);
            p.Hgt = png_get_image_height(png, info);
            p.Top = depth == 16 ? 65535 : 255;
            std::vector<unsigned char> row(static_cast<std::size_t>(p.Wid) * (depth / 8));
            for (long long y = 0; y < p.Hgt; ++y) {
                png_read_row(png, row.data(), nullptr);
                for (long long x = 0; x < p.Wid; ++x)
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

} // namespace files

#endif
