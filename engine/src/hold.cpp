#include "hold.h"

#include "erode.h"
#include "mapdef.h"
#include "memory.h"
#include "progress.h"
#include "rivers.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// One axis of the window: from Start, Count cells (modulo the period), the held part from
// Offset within it.
struct span {
    std::int64_t Start, Count, Offset;
};

span widen(std::int64_t first, std::int64_t count, std::int64_t margin, std::int64_t period)
{
    if (count + 2 * margin >= period)
        return {0, period, first % period};
    return {((first - margin) % period + period) % period, count + 2 * margin, margin};
}

// The window of the source that holds rows x cols from (y0, x0): with the erosion's margin, or
// the whole period.
void find_spans(const hold_source *src, std::int64_t y0, std::int64_t rows, std::int64_t x0, std::int64_t cols,
                span *sy, span *sx)
{
    const std::int64_t margin = src->Erode != nullptr ? calc_erosion_reach(src->Erode) : 0;
    // A map read from a file and not eroded is itself the window.
    const bool whole = src->Plan == nullptr && src->Erode == nullptr;
    *sy = whole ? span{0, src->PeriodY, y0 % src->PeriodY} : widen(y0, rows, margin, src->PeriodY);
    *sx = whole ? span{0, src->PeriodX, x0 % src->PeriodX} : widen(x0, cols, margin, src->PeriodX);
}

// A thread's scratch for the map's rows (mapdef.h), when wanted; released when it goes.
class scratch_holder {
public:
    explicit scratch_holder(bool wanted) : Scratch(wanted ? create_map_scratch() : nullptr) {}
    ~scratch_holder() { free_map_scratch(Scratch); }
    scratch_holder(const scratch_holder &) = delete;
    scratch_holder &operator=(const scratch_holder &) = delete;
    map_scratch *get() const { return Scratch; }

private:
    map_scratch *Scratch;
};

// count samples on the heap (none for 0), released when it goes.
class samples_holder {
public:
    explicit samples_holder(std::size_t count)
        : Samples(count > 0 ? static_cast<std::uint16_t *>(std::malloc(count * 2)) : nullptr)
    {
    }
    ~samples_holder() { std::free(Samples); }
    samples_holder(const samples_holder &) = delete;
    samples_holder &operator=(const samples_holder &) = delete;
    std::uint16_t *get() const { return Samples; }

private:
    std::uint16_t *Samples;
};

} // namespace

std::int64_t find_river_side(const hold_source *src)
{
    std::int64_t side = src->PeriodX;
    if (src->Plan == nullptr || src->RiverGrid <= 0)
        return side;
    const auto coarse = std::make_unique<map_plan>();
    while (side > src->RiverGrid && side % 2 == 0 && plan_part(src->Plan, side / 2, true, coarse.get()) > 0.0)
        side /= 2;
    return side;
}

map_status check_hold_memory(const hold_source *src, std::int64_t y0, std::int64_t rows, std::int64_t x0,
                             std::int64_t cols)
{
    span sy = {}, sx = {};
    find_spans(src, y0, rows, x0, cols, &sy, &sx);
    const bool whole = src->Plan == nullptr && src->Erode == nullptr;
    // The window with its margin, the erosion's state over it, and the held part.
    const unsigned __int128 window =
        static_cast<unsigned __int128>(sy.Count) * static_cast<unsigned __int128>(sx.Count);
    unsigned __int128 bytes = (whole ? 0 : window * (2 + (src->Erode != nullptr ? erode_cell_bytes : 0))) +
                              static_cast<unsigned __int128>(rows) * static_cast<unsigned __int128>(cols) * 2;
    if (src->Rivers != nullptr) { // the rivers' grid (the whole period, or coarser) and their state over it
        const std::int64_t side = find_river_side(src), grid_rows = side == src->PeriodX ? src->PeriodY : side;
        bytes +=
            static_cast<unsigned __int128>(grid_rows) * static_cast<unsigned __int128>(side) * (2 + river_cell_bytes);
    }
    map_status s = check_memory(bytes);
    s.N[0] = sy.Count;
    s.N[1] = sx.Count;
    s.N[2] = !whole && src->Erode != nullptr ? 1 : 0;
    return s;
}

namespace {

// The rivers on a grid coarser than the map (hold_source says how): the grid after its rivers,
// the map's layers finer than it, and the share of the map's weight that the grid carries.
struct river_grid {
    std::int64_t Side, Factor; // the grid's side, and the map's over it
    std::vector<std::uint16_t> Heights;
    std::unique_ptr<map_plan> Fine;
    double Share;
};

map_status hold_window(const hold_source *src, std::int64_t y0, std::int64_t rows, std::int64_t x0, std::int64_t cols,
                       int top, int threads, const progress_callback *progress, const river_grid *under,
                       held_map *held);

// Adds Share times the grid, enlarged by its factor with the half-cosine blend of the map's
// layers, to rows x cols of area from map cell (y0, x0) on (modulo the map), holding each
// sum to 0..65535 and rounding it.
void add_river_grid(const river_grid &g, std::int64_t y0, std::int64_t rows, std::int64_t x0, std::int64_t cols,
                    std::uint16_t *area)
{
    const std::int64_t f = g.Factor, n = g.Side, size = n * f;
    const auto share = static_cast<float>(g.Share);
    std::vector<std::int64_t> left(static_cast<std::size_t>(cols));
    std::vector<float> wx(static_cast<std::size_t>(cols));
    for (std::int64_t c = 0; c < cols; ++c) {
        const std::int64_t x = (x0 + c) % size;
        left[static_cast<std::size_t>(c)] = x / f;
        wx[static_cast<std::size_t>(c)] = static_cast<float>(calc_blend_weight(x % f, f));
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t y = (y0 + r) % size, j = y / f;
        const float wy = static_cast<float>(calc_blend_weight(y % f, f));
        const std::uint16_t *up = g.Heights.data() + j * n, *down = g.Heights.data() + (j + 1 < n ? j + 1 : 0) * n;
        for (std::int64_t c = 0; c < cols; ++c) {
            const std::int64_t i = left[static_cast<std::size_t>(c)], i1 = i + 1 < n ? i + 1 : 0;
            const float w = wx[static_cast<std::size_t>(c)];
            const float u = static_cast<float>(up[i]) + w * (static_cast<float>(up[i1]) - static_cast<float>(up[i]));
            const float d =
                static_cast<float>(down[i]) + w * (static_cast<float>(down[i1]) - static_cast<float>(down[i]));
            std::uint16_t &to = area[r * cols + c];
            const float sum = static_cast<float>(to) + share * (u + wy * (d - u));
            // Held to the range first, so that adding a half and cutting off the fraction rounds.
            const float rounded = (sum < 0.0f ? 0.0f : sum > 65535.0f ? 65535.0f : sum) + 0.5f;
            to = static_cast<std::uint16_t>(static_cast<int>(rounded));
        }
    }
}

// The rivers' and the erosion's steps told to one progress as one count: the erosion's after
// the rivers'.
struct counted_steps {
    const progress_callback *Outer;
    std::int64_t Before, Total;
};

bool report_step(void *context, std::int64_t done, std::int64_t)
{
    const auto *c = static_cast<const counted_steps *>(context);
    return report_progress(c->Outer, c->Before + done, c->Total);
}

// The whole period with its rivers, as the image the rest is held from; or the rivers' grid,
// under the map's finer layers.
map_status hold_rivers(const hold_source *src, std::int64_t y0, std::int64_t rows, std::int64_t x0, std::int64_t cols,
                       int top, int threads, const progress_callback *progress, held_map *held)
{
    const std::int64_t side = find_river_side(src);
    const bool on_grid = side != src->PeriodX;
    // The grid drained: side columns (the period's, unless on a grid) and as many rows.
    const std::int64_t grid_rows = on_grid ? side : src->PeriodY;
    river_grid grid = {side, src->PeriodX / side, {}, nullptr, 1.0};
    std::unique_ptr<map_plan> coarse;
    try {
        grid.Heights.resize(static_cast<std::size_t>(grid_rows) * static_cast<std::size_t>(side));
        if (on_grid) {
            coarse = std::make_unique<map_plan>();
            grid.Fine = std::make_unique<map_plan>();
        }
    } catch (const std::bad_alloc &) {
        return make_status(map_fault::no_memory);
    }
    const scratch_holder scratch(src->Plan != nullptr);
    if (src->Plan != nullptr && scratch.get() == nullptr)
        return make_status(map_fault::no_memory);
    river_params rivers = *src->Rivers;
    if (on_grid) {
        grid.Share = plan_part(src->Plan, side, true, coarse.get());
        plan_part(src->Plan, side, false, grid.Fine.get());
        fill_map_rows(coarse.get(), 0, side, 0, side, grid.Heights.data(), side, scratch.get());
        rivers.Relief /= static_cast<float>(grid.Factor); // in the grid's cell widths
    } else if (src->Plan != nullptr) {
        fill_map_rows(src->Plan, 0, src->PeriodY, 0, src->PeriodX, grid.Heights.data(), src->PeriodX, scratch.get());
    } else {
        std::memcpy(grid.Heights.data(), src->Image, grid.Heights.size() * 2);
    }
    std::int64_t river_held = 0;
    const std::int64_t erosion = src->Erode != nullptr ? std::int64_t{src->Erode->Hydraulic} + src->Erode->Thermal : 0;
    counted_steps steps = {progress, 0, src->Rivers->Steps + erosion};
    const progress_callback counter = {report_step, &steps};
    const progress_callback *each = progress != nullptr ? &counter : nullptr;
    map_status s = run_rivers(grid.Heights.data(), side, grid_rows, &rivers, threads, each, &river_held);
    if (failed(s))
        return s;
    steps.Before = src->Rivers->Steps;
    const hold_source drained =
        on_grid ? hold_source{grid.Fine.get(), nullptr, src->PeriodY, src->PeriodX, src->Erode, nullptr, 0}
                : hold_source{nullptr, grid.Heights.data(), src->PeriodY, src->PeriodX, src->Erode, nullptr, 0};
    s = hold_window(&drained, y0, rows, x0, cols, top, threads, each, on_grid ? &grid : nullptr, held);
    held->Held += river_held;
    return s;
}

} // namespace

map_status hold_map(const hold_source *src, std::int64_t y0, std::int64_t rows, std::int64_t x0, std::int64_t cols,
                    int top, int threads, const progress_callback *progress, held_map *held)
{
    *held = {src->PeriodY, src->PeriodX, y0 % src->PeriodY, x0 % src->PeriodX, rows, cols, top, nullptr, 0};
    const map_status s = check_hold_memory(src, y0, rows, x0, cols);
    if (failed(s))
        return s;
    if (src->Rivers != nullptr)
        return hold_rivers(src, y0, rows, x0, cols, top, threads, progress, held);
    return hold_window(src, y0, rows, x0, cols, top, threads, progress, nullptr, held);
}

namespace {

map_status hold_window(const hold_source *src, std::int64_t y0, std::int64_t rows, std::int64_t x0, std::int64_t cols,
                       int top, int threads, const progress_callback *progress, const river_grid *under, held_map *held)
{
    *held = {src->PeriodY, src->PeriodX, y0 % src->PeriodY, x0 % src->PeriodX, rows, cols, top, nullptr, held->Held};
    span sy = {}, sx = {};
    find_spans(src, y0, rows, x0, cols, &sy, &sx);
    const bool whole = src->Plan == nullptr && src->Erode == nullptr;
    const std::size_t window = static_cast<std::size_t>(sy.Count) * static_cast<std::size_t>(sx.Count);
    const samples_holder area(whole ? 0 : window);
    if (!whole && area.get() == nullptr)
        return make_status(map_fault::no_memory);
    if (!whole && src->Plan != nullptr) {
        const scratch_holder scratch(true);
        if (scratch.get() == nullptr)
            return make_status(map_fault::no_memory);
        if (src->Plan->Layers > 0)
            fill_map_rows(src->Plan, sy.Start, sy.Count, sx.Start, sx.Count, area.get(), sx.Count, scratch.get());
        else // every layer is the rivers' grid's
            std::memset(area.get(), 0, window * 2);
        try {
            if (under != nullptr)
                add_river_grid(*under, sy.Start, sy.Count, sx.Start, sx.Count, area.get());
        } catch (const std::bad_alloc &) {
            return make_status(map_fault::no_memory);
        }
    } else if (!whole) {
        for (std::int64_t r = 0; r < sy.Count; ++r) {
            const std::uint16_t *from = src->Image + ((sy.Start + r) % src->PeriodY) * src->PeriodX;
            for (std::int64_t c = 0; c < sx.Count; ++c)
                area.get()[r * sx.Count + c] = from[(sx.Start + c) % src->PeriodX];
        }
    }
    if (!whole && src->Erode != nullptr) {
        const map_status s = erode_map(area.get(), sx.Count, sy.Count, src->Erode, threads, progress, &held->Held);
        if (failed(s))
            return s;
    }
    const std::uint16_t *from = whole ? src->Image : area.get();
    const std::int64_t stride = whole ? src->PeriodX : sx.Count;
    held->Samples = static_cast<std::uint16_t *>(std::malloc(static_cast<std::size_t>(rows * cols) * 2));
    if (held->Samples == nullptr)
        return make_status(map_fault::no_memory);
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::uint16_t *line = from + ((sy.Offset + r) % sy.Count) * stride;
        std::uint16_t *to = held->Samples + r * cols;
        for (std::int64_t c = 0; c < cols; ++c) {
            const std::uint16_t v = line[(sx.Offset + c) % sx.Count];
            to[c] = top == 255 ? static_cast<std::uint16_t>((v + 128) / 257) : v;
        }
    }
    return make_status(map_fault::none);
}

} // namespace

void free_held_map(held_map *held)
{
    std::free(held->Samples);
    held->Samples = nullptr;
}
