// Drives the array library with any shape and any sequence of stores and fetches, and
// checks every result against a plain model of the grid.
#include "array2d.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <vector>

namespace {

// Grids past this many elements are skipped unless no heap could hold them: between the
// two, whether the memory is there depends on the machine, not on the library.
constexpr long long small_grid = 1 << 16;
constexpr long long beyond_any_heap = 1LL << 40;

int pick_side(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegral<std::uint8_t>() % 4) {
    case 0:
        return in.PickValueInArray({-1, INT_MIN, INT_MAX, 46341, 1 << 20});
    case 1:
        return in.ConsumeIntegral<int>();
    default:
        return in.ConsumeIntegralInRange(0, 40);
    }
}

int pick_coordinate(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegral<std::uint8_t>() % 3) {
    case 0:
        return in.ConsumeIntegral<int>();
    default:
        return in.ConsumeIntegralInRange(-45, 45);
    }
}

template <typename Grid> void check_shape(const Grid *grid, int hgt, int wid)
{
    if (grid->Xsize != wid || grid->Ysize != hgt || grid->Tsize != static_cast<long long>(hgt) * wid)
        __builtin_trap();
}

// Stores and fetches, single ones and, for byte grids, runs, each checked against the model:
// a run is its single accesses in turn.
template <typename Elem, typename Grid, typename Set, typename Get>
void exercise(FuzzedDataProvider &in, Grid *grid, Set set, Get get)
{
    const long long count = grid->Tsize;
    std::vector<Elem> model(static_cast<std::size_t>(count));
    std::vector<bool> stored(static_cast<std::size_t>(count));
    constexpr bool runs = std::is_same_v<Grid, d2byte>;
    while (in.remaining_bytes() > 0) {
        const int op = in.ConsumeIntegralInRange(0, runs ? 3 : 1);
        const bool store = op % 2 == 0;
        const int y = pick_coordinate(in);
        const int x = pick_coordinate(in);
        const long long pos = static_cast<long long>(y) * grid->Xsize + x;
        const auto inside = [count](long long p) { return p >= 0 && p < count; };
        if (op >= 2) {
            if constexpr (runs) {
                // Lengths from a little below 0 to past any small grid; x + n - 1 fits an int.
                const int n = in.ConsumeIntegralInRange(-3, 80);
                if (n > 0 && x > INT_MAX - n)
                    continue;
                byte vals[80];
                if (store) {
                    for (int i = 0; i < n; ++i)
                        vals[i] = in.ConsumeIntegral<byte>();
                    set_run_d2byte(grid, y, x, vals, n);
                    for (int i = 0; i < n; ++i) {
                        if (inside(pos + i)) {
                            model[pos + i] = vals[i];
                            stored[pos + i] = true;
                        }
                    }
                } else {
                    get_run_d2byte(grid, y, x, vals, n);
                    for (int i = 0; i < n; ++i)
                        if (inside(pos + i) ? stored[pos + i] && vals[i] != model[pos + i] : vals[i] != 0)
                            __builtin_trap();
                }
            }
            continue;
        }
        if (store) {
            const Elem val = in.ConsumeIntegral<Elem>();
            set(grid, y, x, val);
            if (inside(pos)) {
                model[pos] = val;
                stored[pos] = true;
            }
        } else {
            const Elem got = get(grid, y, x);
            if (inside(pos) && stored[pos] && got != model[pos])
                __builtin_trap();
        }
    }
    for (long long p = 0; p < count; ++p)
        if (stored[p] && grid->Data[p] != model[p])
            __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The library's reports are checked by the unit tests; here they would only be noise.
    return std::freopen("/dev/null", "w", stdout) == nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const int hgt = pick_side(in);
    const int wid = pick_side(in);
    const bool ints = in.ConsumeBool();
    const bool holdable = hgt >= 0 && wid >= 0;
    const long long count = static_cast<long long>(hgt) * wid;
    if (holdable && count > small_grid && count < beyond_any_heap)
        return 0;
    const bool expect_grid = holdable && count <= small_grid;

    if (ints) {
        d2int *grid = create_d2int(hgt, wid);
        if ((grid != nullptr) != expect_grid)
            __builtin_trap();
        if (grid == nullptr)
            return 0;
        check_shape(grid, hgt, wid);
        exercise<std::int32_t>(in, grid, set_d2int, get_d2int);
        free_d2int(grid);
    } else {
        d2byte *grid = create_d2byte(hgt, wid);
        if ((grid != nullptr) != expect_grid)
            __builtin_trap();
        if (grid == nullptr)
            return 0;
        check_shape(grid, hgt, wid);
        exercise<byte>(in, grid, set_d2byte, get_d2byte);
        free_d2byte(grid);
    }
    return 0;
}
