// The floor of a small map's run: a program that does nothing but write a 256 x 256 16-bit
// grey PNG with libpng (level 1, the Up filter, as heightmap's), its samples a plain ramp.
// heightmap_bench times a whole run of heightmap beside whole runs of this.
#include <png.h>

#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    std::FILE *out = std::fopen(argv[1], "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (out == nullptr || info == nullptr || setjmp(png_jmpbuf(png)))
        return 1;
    png_init_io(png, out);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, 256, 256, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    std::vector<unsigned char> row(512);
    for (int y = 0; y < 256; ++y) {
        for (std::size_t x = 0; x < 256; ++x) {
            row[2 * x] = static_cast<unsigned char>(x + static_cast<std::size_t>(y));
            row[2 * x + 1] = static_cast<unsigned char>(x * static_cast<std::size_t>(y));
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(out) == 0 ? 0 : 1;
}
