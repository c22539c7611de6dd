// hillshade IN.pgm OUT.pgm RELIEF: a 16-bit PGM height map (whose full range stands for RELIEF
// cell widths) lit from the north-west at 45 degrees, tiled 2 x 2 so that its seams cross in
// the middle, as an 8-bit PGM. For the README's pictures (scripts/pictures).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: hillshade IN.pgm OUT.pgm RELIEF\n");
        return 2;
    }
    std::FILE *in = std::fopen(argv[1], "rb");
    long w = 0, h = 0;
    int top = 0;
    if (in == nullptr || std::fscanf(in, "P5 %ld %ld %d", &w, &h, &top) != 3 || top != 65535 || std::fgetc(in) == EOF) {
        std::fprintf(stderr, "hillshade: %s: not a 16-bit binary PGM\n", argv[1]);
        return 1;
    }
    const double relief = std::atof(argv[3]);
    std::vector<double> z(static_cast<std::size_t>(w * h));
    for (double &v : z) {
        const int hi = std::fgetc(in), lo = std::fgetc(in);
        v = (hi * 256 + lo) / 65535.0 * relief;
    }
    std::fclose(in);
    const auto at = [&](long y, long x) { return z[static_cast<std::size_t>(((y + h) % h) * w + (x + w) % w)]; };
    const double lx = -1, ly = -1, lz = std::sqrt(2.0), ln = std::sqrt(lx * lx + ly * ly + lz * lz);
    std::FILE *out = std::fopen(argv[2], "wb");
    std::fprintf(out, "P5\n%ld %ld\n255\n", 2 * w, 2 * h);
    for (long y = 0; y < 2 * h; ++y)
        for (long x = 0; x < 2 * w; ++x) {
            const double gx = (at(y, x + 1) - at(y, x - 1)) / 2, gy = (at(y + 1, x) - at(y - 1, x)) / 2;
            const double lit = (-gx * lx - gy * ly + lz) / (ln * std::sqrt(gx * gx + gy * gy + 1));
            std::fputc(static_cast<int>(std::lround(255 * (lit > 0 ? lit : 0))), out);
        }
    return std::fclose(out) == 0 ? 0 : 1;
}
