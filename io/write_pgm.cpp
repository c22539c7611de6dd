/*
 * Puts a grey map on the caller's stream as a text header followed by binary samples. The header
 * goes out once, then the samples in as many calls as the caller likes, since nothing is kept
 * between them. Both need the same top, which settles how many bytes a sample takes.
 */
#include "write_pgm.h"

namespace {

bool put_comment(std::FILE *out, const char *name, const char *text)
{
    if (text == nullptr)
        return true;
    if (std::fprintf(out, "# %s: ", name) < 0)
        return false;
    for (const char *c = text; *c != '\0'; ++c)
        if (std::putc(*c == '\n' || *c == '\r' ? ' ' : *c, out) == EOF)
            return false;
    return std::putc('\n', out) != EOF;
}

} // namespace

bool write_pgm_header(std::FILE *out, std::int64_t wid, std::int64_t hgt, int top, const char *software,
                      const char *description)
{
    // The newline after top ends the header, so the first sample byte must follow it directly.
    return std::fputs("P5\n", out) != EOF && put_comment(out, "Software", software) &&
           put_comment(out, "Description", description) &&
           std::fprintf(out, "%lld %lld\n%d\n", static_cast<long long>(wid), static_cast<long long>(hgt), top) > 0;
}

bool write_pgm_samples(std::FILE *out, const std::uint16_t *samples, std::int64_t n, int top, unsigned char *buf,
                       std::size_t size)
{
    const std::size_t width = top <= 255 ? 1 : 2;
    // Whole samples only: 5 bytes at width 2 give chunks of 2 samples. A size below width would
    // give 0, and the loop would never advance.
    const auto chunk = static_cast<std::int64_t>(size / width);
    for (std::int64_t done = 0; done < n; done += chunk) {
        const std::int64_t count = n - done < chunk ? n - done : chunk;
        const std::uint16_t *s = samples + done;
        std::size_t bytes = 0;
        if (width == 1) {
            for (std::int64_t i = 0; i < count; ++i)
                buf[bytes++] = static_cast<unsigned char>(s[i]);
        } else {
            for (std::int64_t i = 0; i < count; ++i) {
                buf[bytes++] = static_cast<unsigned char>(s[i] >> 8);
                buf[bytes++] = static_cast<unsigned char>(s[i]);
            }
        }
        if (std::fwrite(buf, 1, bytes, out) != bytes)
            return false;
    }
    return true;
}
