#include "preview.h"

#include <cmath>
#include <cstdlib>

namespace {

// The preview cell of source cell i of n, of m preview cells: floor(i * m / n).
int scaled(std::int64_t i, std::int64_t n, int m)
{
    return static_cast<int>(static_cast<unsigned __int128>(i) * static_cast<unsigned>(m) /
                            static_cast<std::uint64_t>(n));
}

// How many of n source cells fall in preview cell p of m.
std::int64_t cells_in(int p, std::int64_t n, int m)
{
    // Source cell i falls in p exactly when p * n <= i * m < (p + 1) * n.
    const auto first = [n, m](int q) { return (static_cast<std::int64_t>(q) * n + m - 1) / m; };
    return first(p + 1) - first(p);
}

} // namespace

bool start_preview(map_preview *preview, std::int64_t src_wid, std::int64_t src_hgt, int top, int max_wid, int max_hgt)
{
    // The scale is the smaller of the two fits, and at most 1.
    double scale = 1.0;
    if (src_wid > max_wid)
        scale = static_cast<double>(max_wid) / static_cast<double>(src_wid);
    if (static_cast<double>(src_hgt) * scale > max_hgt)
        scale = static_cast<double>(max_hgt) / static_cast<double>(src_hgt);
    const auto side = [scale](std::int64_t n) {
        const auto m = static_cast<std::int64_t>(static_cast<double>(n) * scale);
        return static_cast<int>(m < 1 ? 1 : m > n ? n : m);
    };
    preview->Wid = side(src_wid);
    preview->Hgt = side(src_hgt);
    preview->SrcWid = src_wid;
    preview->SrcHgt = src_hgt;
    preview->Top = top;
    preview->Sum = static_cast<double *>(
        std::calloc(static_cast<std::size_t>(preview->Wid) * static_cast<std::size_t>(preview->Hgt), sizeof(double)));
    return preview->Sum != nullptr;
}

void add_preview_block(map_preview *preview, const std::uint16_t *samples, std::int64_t first_row, std::int64_t rows,
                       std::int64_t first_col, std::int64_t cols)
{
    const std::int64_t n = preview->SrcWid;
    const int m = preview->Wid;
    for (std::int64_t r = 0; r < rows; ++r) {
        double *sum = preview->Sum +
                      static_cast<std::int64_t>(scaled(first_row + r, preview->SrcHgt, preview->Hgt)) * preview->Wid;
        const std::uint16_t *row = samples + r * cols;
        // Column c falls in preview column p while p * n <= c * m < (p + 1) * n: p steps up as c
        // passes each next boundary, with no division a sample.
        int p = scaled(first_col, n, m);
        std::int64_t next = (static_cast<std::int64_t>(p + 1) * n + m - 1) / m;
        for (std::int64_t c = 0; c < cols; ++c) {
            while (first_col + c >= next) {
                ++p;
                next = (static_cast<std::int64_t>(p + 1) * n + m - 1) / m;
            }
            sum[p] += row[c];
        }
    }
}

double get_preview_mean(const map_preview *preview, int y, int x)
{
    const double count = static_cast<double>(cells_in(y, preview->SrcHgt, preview->Hgt)) *
                         static_cast<double>(cells_in(x, preview->SrcWid, preview->Wid));
    return preview->Sum[static_cast<std::int64_t>(y) * preview->Wid + x] / count / preview->Top;
}

std::uint8_t get_preview_shade(const map_preview *preview, int y, int x, double relief)
{
    const int w = preview->Wid, h = preview->Hgt;
    // Source cells a pixel spans, each way.
    const double kx = static_cast<double>(preview->SrcWid) / w, ky = static_cast<double>(preview->SrcHgt) / h;
    const double gx =
        (get_preview_mean(preview, y, (x + 1) % w) - get_preview_mean(preview, y, (x + w - 1) % w)) * relief / (2 * kx);
    const double gy =
        (get_preview_mean(preview, (y + 1) % h, x) - get_preview_mean(preview, (y + h - 1) % h, x)) * relief / (2 * ky);
    const double lit = (gx + gy + 1.5) / std::sqrt((gx * gx + gy * gy + 1) * 4.25);
    const double here = get_preview_mean(preview, y, x);
    return static_cast<std::uint8_t>(std::lround(255.0 * (lit > 0 ? lit : 0) * (1 + here) / 2));
}

void free_preview(map_preview *preview)
{
    std::free(preview->Sum);
    preview->Sum = nullptr;
}
