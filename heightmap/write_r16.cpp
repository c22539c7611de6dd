#include "write_r16.h"

bool write_r16_rows(std::FILE *out, const std::uint16_t *rows, int n, std::int64_t wid, unsigned char *buf)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The samples already lie in memory as the file has them: the whole band goes out at once.
    (void)buf;
    const auto samples = static_cast<std::size_t>(n * wid);
    return std::fwrite(rows, 2, samples, out) == samples;
#else
    const auto bytes = static_cast<std::size_t>(2 * wid);
    for (int r = 0; r < n; ++r) {
        const std::uint16_t *row = rows + r * wid;
        for (std::int64_t c = 0; c < wid; ++c) {
            buf[2 * c] = static_cast<unsigned char>(row[c]);
            buf[2 * c + 1] = static_cast<unsigned char>(row[c] >> 8);
        }
        if (std::fwrite(buf, 1, bytes, out) != bytes)
            return false;
    }
    return true;
#endif
}
