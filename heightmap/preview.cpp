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
    preview->Column = static_cast<int *>(std::malloc(static_cast<std::size_t>(src_wid) * sizeof(int)));
    if (preview->Sum == nullptr || preview->Column == nullptr)
        return false;
    for (std::int64_t c = 0; c < src_wid; ++c)
        preview->Column[c] = scaled(c, src_wid, preview->Wid);
    return true;
}

void add_preview_rows(map_preview *preview, const std::uint16_t *rows, std::int64_t first_row, int n)
{
    for (int r = 0; r < n; ++r) {
        double *sum = preview->Sum +
                      static_cast<std::int64_t>(scaled(first_row + r, preview->SrcHgt, preview->Hgt)) * preview->Wid;
        const std::uint16_t *row = rows + r * preview->SrcWid;
        for (std::int64_t c = 0; c < preview->SrcWid; ++c)
            sum[preview->Column[c]] += row[c];
    }
}

std::uint8_t get_preview_grey(const map_preview *preview, int y, int x)
{
    const double count = static_cast<double>(cells_in(y, preview->SrcHgt, preview->Hgt)) *
                         static_cast<double>(cells_in(x, preview->SrcWid, preview->Wid));
    const double mean = preview->Sum[static_cast<std::int64_t>(y) * preview->Wid + x] / count;
    return static_cast<std::uint8_t>(std::lround(mean * 255.0 / preview->Top));
}

void free_preview(map_preview *preview)
{
    std::free(preview->Sum);
    std::free(preview->Column);
    preview->Sum = nullptr;
    preview->Column = nullptr;
}
