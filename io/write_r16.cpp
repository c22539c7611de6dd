/*
 * Writes 16-bit samples low byte first, straight from memory where the host already stores them
 * so, otherwise split into bytes through the caller's buffer.
 */
#include "write_r16.h"

bool write_r16_samples(std::FILE *out, const std::uint16_t *samples, std::int64_t n, unsigned char *buf,
                       std::size_t size)
{
    if (!r16_needs_buffer) {
        const auto count = static_cast<std::size_t>(n);
        return std::fwrite(samples, 2, count, out) == count;
    }
    // An odd last byte stays unused: size 7 gives chunks of 3, so 8 samples go out as 3, 3 and 2.
    const auto chunk = static_cast<std::int64_t>(size / 2);
    for (std::int64_t done = 0; done < n; done += chunk) {
        const std::int64_t count = n - done < chunk ? n - done : chunk;
        for (std::int64_t i = 0; i < count; ++i) {
            buf[2 * i] = static_cast<unsigned char>(samples[done + i]);
            buf[2 * i + 1] = static_cast<unsigned char>(samples[done + i] >> 8);
        }
        const auto bytes = static_cast<std::size_t>(2 * count);
        if (std::fwrite(buf, 1, bytes, out) != bytes)
            return false;
    }
    return true;
}
