/*
 * Writes the P5 header and then bands of rows, each row packed into the caller's buffer and handed
 * to fwrite in one call.
 */
#include "write_pgm.h"

bool write_pgm_header(std::FILE *out, std::int64_t wid, std::int64_t hgt, int top)
{
    return std::fprintf(out, "P5\n%lld %lld\n%d\n", static_cast<long long>(wid), static_cast<long long>(hgt), top) > 0;
}

bool write_pgm_rows(std::FILE *out, const std::uint16_t *rows, int n, std::int64_t wid, int top, unsigned char *buf)
{
    for (int r = 0; r < n; ++r) {
        const std::uint16_t *row = rows + r * wid;
        std::size_t bytes = 0;
        if (top <= 255) {
            // Values do not exceed top, so the low byte is the whole sample.
            for (std::int64_t c = 0; c < wid; ++c)
                buf[bytes++] = static_cast<unsigned char>(row[c]);
        } else {
            // 0x1234 goes out as 0x12, 0x34 whatever the host's byte order, as shifts do not
            // depend on it.
            for (std::int64_t c = 0; c < wid; ++c) {
                buf[bytes++] = static_cast<unsigned char>(row[c] >> 8);
                buf[bytes++] = static_cast<unsigned char>(row[c]);
            }
        }
        if (std::fwrite(buf, 1, bytes, out) != bytes)
            return false;
    }
    return true;
}
