/*
 * Builds a map request from defaults and single fields, then judges it as a whole. The setters
 * store what fits a field's type and leave its range to check_map_request, which checks ranges,
 * then stages, then layers, and stops at the first fault. That order matters: the layer check
 * shifts and divides by values the range check has bounded. The checks also write to the request,
 * filling in octaves that were not given and the relief and talus the rivers share. Nothing here
 * marks a field in Given, so whoever sets one must do that.
 */
#include "request.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>

namespace {

// A field's range: whole numbers from Low to High, or real ones from Lo (above it when LoOpen)
// to Hi (below it when HiOpen), and the words that say so.
struct field_range {
    // The type of the value handed to within picks the pair: an integer is held to Low and High, a
    // double to Lo and Hi. The other pair stays 0.
    std::uint64_t Low, High;
    double Lo, Hi;
    const char *Says;
    bool LoOpen, HiOpen;
};

constexpr auto max_side = static_cast<std::uint64_t>(max_map_size);

// In the order of map_field; the words name the bounds, which the assertion below holds to them.
const field_range ranges[map_field_count] = {
    {1, max_side, 0, 0, "is not a whole number from 1 to 1073741824", false, false},
    {1, max_side, 0, 0, "is not a whole number from 1 to 1073741824", false, false},
    {1, max_octaves, 0, 0, "is not a whole number from 1 to 31", false, false},
    {0, 0, 0, INFINITY, "is not a number above 0", true, true},
    {0, UINT64_MAX, 0, 0, "is not a whole number from 0 to 18446744073709551615", false, false},
    {8, 16, 0, 0, "is neither 8 nor 16", false, false},
    {0, 1, 0, 0, "is neither true nor false", false, false},
    {0, max_side + 1, 0, 0, "is not Y,X,H,W: four whole numbers, H and W at least 1", false, false},
    {1, 1024, 0, 0, "is not a whole number from 1 to 1024", false, false},
    {0, max_erode_steps, 0, 0, "is not a whole number from 0 to 1000000", false, false},
    {0, max_erode_steps, 0, 0, "is not a whole number from 0 to 1000000", false, false},
    {0, 0, 1e-2, 1e6, "is not a number from 0.01 to 1000000", false, false},
    {0, 0, 0, 1e3, "is not a number from 0 to 1000", false, false},
    {0, 0, 0, 1e3, "is not a number from 0 to 1000", false, false},
    {0, 0, 0, 10, "is not a number from 0 to 10", false, false},
    {0, 0, 0, 1, "is not a number from 0 to 1", false, false},
    {0, 0, 0, 1, "is not a number from 0 to 1", false, false},
    {0, 0, 1e-4, 1e6, "is not a number from 0.0001 to 1000000", false, false},
    {0, 0, 1e-4, 1, "is not a number from 0.0001 to 1", false, false},
    {0, 0, 0, 90, "is not a number from 0 to below 90", false, true},
    {0, 0, 0, 1, "is not a number from 0 to 1", false, false},
    {0, max_river_steps, 0, 0, "is not a whole number from 0 to 100000", false, false},
    {0, 0, 0, 1e3, "is not a number from 0 to 1000", false, false},
    {0, 0, 0, 1e3, "is not a number from 0 to 1000", false, false},
    {0, 0, 0, 1, "is not a number above 0, up to 1", true, false},
    {0, 0, 0, 1e3, "is not a number from 0 to 1000", false, false},
    {0, 0, 1e-4, 1e4, "is not a number from 0.0001 to 10000", false, false},
    {2, max_side, 0, 0, "is not a whole number from 2 to 1073741824", false, false},
};
// A bound changed without its words would make messages name the wrong limit, so the build stops.
// Bounds written as plain numbers, such as 1024, are not covered here.
static_assert(max_map_size == 1073741824 && max_octaves == 31 && max_erode_steps == 1000000 &&
                  max_river_steps == 100000,
              "the words of the ranges name these bounds");

bool within(map_field f, std::uint64_t v)
{
    const field_range &r = ranges[static_cast<int>(f)];
    return v >= r.Low && v <= r.High;
}

// A NaN fails these comparisons and so lies in no range; an open Hi of INFINITY refuses infinity
// itself.
bool within(map_field f, double v)
{
    const field_range &r = ranges[static_cast<int>(f)];
    return (r.LoOpen ? v > r.Lo : v >= r.Lo) && (r.HiOpen ? v < r.Hi : v <= r.Hi);
}

// The real fields and where each lies in a request.
struct real_field {
    map_field Field;
    float erode_params::*Erode; // or, when null,
    float river_params::*River;
};
// The rivers' own relief and talus have no row, as check_stages copies them from Erode.
const real_field real_fields[] = {
    {map_field::relief, &erode_params::Relief, nullptr},
    {map_field::rain, &erode_params::Rain, nullptr},
    {map_field::evaporation, &erode_params::Evaporation, nullptr},
    {map_field::capacity, &erode_params::Capacity, nullptr},
    {map_field::erosion_rate, &erode_params::Erosion, nullptr},
    {map_field::deposition_rate, &erode_params::Deposition, nullptr},
    {map_field::depth_limit, &erode_params::DepthLimit, nullptr},
    {map_field::time_step, &erode_params::TimeStep, nullptr},
    {map_field::talus, &erode_params::Talus, nullptr},
    {map_field::slump, &erode_params::Slump, nullptr},
    {map_field::uplift, nullptr, &river_params::Uplift},
    {map_field::incision, nullptr, &river_params::Incision},
    {map_field::concavity, nullptr, &river_params::Concavity},
    {map_field::diffusion, nullptr, &river_params::Diffusion},
    {map_field::river_time_step, nullptr, &river_params::TimeStep},
};

map_status check_ranges(const map_request &q)
{
    const struct {
        map_field Field;
        std::uint64_t Value;
    } wholes[] = {
        {map_field::size, static_cast<std::uint64_t>(q.Map.Size)},
        {map_field::cells, static_cast<std::uint64_t>(q.Map.Cells)},
        {map_field::threads, static_cast<std::uint64_t>(q.Threads)},
        {map_field::erode, static_cast<std::uint64_t>(q.Erode.Hydraulic)},
        {map_field::thermal, static_cast<std::uint64_t>(q.Erode.Thermal)},
        {map_field::rivers, static_cast<std::uint64_t>(q.Rivers.Steps)},
        {map_field::river_grid, static_cast<std::uint64_t>(q.RiverGrid)},
    };
    // Negative values are refused as the huge unsigned ones they become.
    for (const auto &w : wholes)
        if (!within(w.Field, w.Value))
            return field_status(map_fault::out_of_range, w.Field);
    // Octaves not given are still to be counted by check_layers, so what stands there now is not
    // judged.
    if ((q.Given & field_bit(map_field::octaves)) != 0 && !within(map_field::octaves, std::uint64_t(q.Map.Octaves)))
        return field_status(map_fault::out_of_range, map_field::octaves);
    // The table's row runs from 8 to 16 and would let 9 to 15 through, so the two depths are
    // compared directly.
    if (q.Depth != 8 && q.Depth != 16)
        return field_status(map_fault::out_of_range, map_field::depth);
    if (!within(map_field::persistence, q.Map.Persistence))
        return field_status(map_fault::out_of_range, map_field::persistence);
    for (const real_field &r : real_fields) {
        const float v = r.Erode != nullptr ? q.Erode.*r.Erode : q.Rivers.*r.River;
        if (!within(r.Field, static_cast<double>(v)))
            return field_status(map_fault::out_of_range, r.Field);
    }
    const std::uint64_t corner[] = {static_cast<std::uint64_t>(q.RegionY), static_cast<std::uint64_t>(q.RegionX),
                                    static_cast<std::uint64_t>(q.RegionH), static_cast<std::uint64_t>(q.RegionW)};
    // The row's Low of 0 suits Y and X, so H and W are held to at least 1 apart. Its High leaves
    // room for the extra row and column of Edge.
    if (q.Region && (!within(map_field::region, corner[0]) || !within(map_field::region, corner[1]) || corner[2] < 1 ||
                     corner[3] < 1 || !within(map_field::region, corner[2]) || !within(map_field::region, corner[3])))
        return field_status(map_fault::out_of_range, map_field::region);
    return make_status(map_fault::none);
}

// The parameters given for a stage that does not run, the rates that outrun a step.
map_status check_stages(map_request &q)
{
    const bool eroding = erodes(&q), draining = drains(&q);
    // Counts on relief to slump being neighbours in map_field. Defaults are no fault when the
    // stage is off, as they are not in Given: rain given with rivers alone is refused, talus is
    // not.
    for (int f = static_cast<int>(map_field::relief); f <= static_cast<int>(map_field::slump); ++f) {
        const auto field = static_cast<map_field>(f);
        // Relief and talus are the rivers' too, and the relief scales float heights.
        const bool shared = field == map_field::relief || field == map_field::talus;
        if ((q.Given & field_bit(field)) != 0 && !eroding && !(shared && draining) &&
            !(field == map_field::relief && q.Heights))
            return field_status(map_fault::goes_with, field, map_field::erode);
    }
    // Two floats multiply exactly in a double, so the bound is sharp: an evaporation of 4 with a
    // time step of 0.25 gives 1 and passes, with 0.5 it gives 2 and is refused.
    if (static_cast<double>(q.Erode.TimeStep) * q.Erode.Evaporation > 1.0) {
        map_status s = field_status(map_fault::too_fast, map_field::evaporation, map_field::time_step);
        s.X[0] = q.Erode.Evaporation;
        s.X[1] = q.Erode.TimeStep;
        return s;
    }
    for (int f = static_cast<int>(map_field::uplift); f <= static_cast<int>(map_field::river_grid); ++f)
        if ((q.Given & field_bit(static_cast<map_field>(f))) != 0 && !draining)
            return field_status(map_fault::goes_with, static_cast<map_field>(f), map_field::rivers);
    // In the hillslope pass of the rivers' step a cell keeps 1 - 20/6 of this product as the
    // weight of its own height. At 0.25 that is about 0.17; past 0.3 it would be negative and
    // heights could swing from step to step.
    if (static_cast<double>(q.Rivers.Diffusion) * q.Rivers.TimeStep > 0.25) {
        map_status s = field_status(map_fault::too_fast, map_field::diffusion, map_field::river_time_step);
        s.X[0] = q.Rivers.Diffusion;
        s.X[1] = q.Rivers.TimeStep;
        return s;
    }
    // Overwrites whatever Rivers held, so that both stages work with one relief and one talus.
    q.Rivers.Relief = q.Erode.Relief;
    q.Rivers.Talus = q.Erode.Talus;
    return make_status(map_fault::none);
}

// The size against the layers: the multiples of the finest layer's side on either side of it.
map_status check_layers(map_request &q)
{
    map_def &m = q.Map;
    map_status s = field_status(map_fault::not_a_multiple, map_field::size);
    // The count is stored but not marked as given, so a later check after a change of size or
    // cells counts anew. A count of 0 means no number of layers fits.
    if ((q.Given & field_bit(map_field::octaves)) == 0) {
        m.Octaves = count_octaves(m.Size, m.Cells);
        if (m.Octaves != 0)
            return make_status(map_fault::none);
        s.N[1] = 2 * m.Cells;
        s.N[3] = -1; // twice the cells
    } else {
        // Compared by shifting the limit down, before the cells are shifted up. With 4 cells, 29
        // octaves leave a limit of 4 and pass; 30 leave 2 and are refused.
        if (m.Cells > max_map_size >> (m.Octaves - 1)) {
            s = field_status(map_fault::too_many_seeds, map_field::cells, map_field::octaves);
            s.N[0] = m.Cells;
            s.N[1] = m.Octaves;
            return s;
        }
        // The finest layer's cells: 4 cells and 3 octaves give 16. A size of 1000 is no multiple
        // of it, and the status then offers 992 and 1008; a size of 10 would give 0 and 16.
        s.N[1] = m.Cells << (m.Octaves - 1);
        if (m.Size % s.N[1] == 0)
            return make_status(map_fault::none);
        s.N[3] = m.Octaves - 1;
    }
    s.N[0] = m.Size;
    s.N[2] = m.Cells;
    s.N[4] = m.Size / s.N[1] * s.N[1];
    s.N[5] = s.N[4] + s.N[1];
    s.N[6] = q.Edge ? 1 : 0;
    return s;
}

} // namespace

// Given starts at 0, so these values count as defaults. The thread count is taken unjudged until
// check_ranges.
map_request default_map_request(int threads)
{
    map_request q = {};
    q.Map = {1024, 4, 0, 0.5, 1};
    q.Depth = 16;
    q.Threads = threads;
    q.Erode = default_erode_params();
    q.Rivers = default_river_params();
    q.RiverGrid = default_river_grid;
    return q;
}

bool erodes(const map_request *q) { return q->Erode.Hydraulic > 0 || q->Erode.Thermal > 0; }

bool drains(const map_request *q) { return q->Rivers.Steps > 0; }

// False, with the request unchanged, means that the field is not one stored here or the value does
// not fit its type. A depth of 9 is stored and returns true; check_ranges refuses it later.
bool set_whole_field(map_request *q, map_field f, std::uint64_t v)
{
    std::int64_t *wide = f == map_field::size         ? &q->Map.Size
                         : f == map_field::cells      ? &q->Map.Cells
                         : f == map_field::river_grid ? &q->RiverGrid
                                                      : nullptr;
    int *narrow = f == map_field::octaves   ? &q->Map.Octaves
                  : f == map_field::depth   ? &q->Depth
                  : f == map_field::threads ? &q->Threads
                  : f == map_field::erode   ? &q->Erode.Hydraulic
                  : f == map_field::thermal ? &q->Erode.Thermal
                  : f == map_field::rivers  ? &q->Rivers.Steps
                                            : nullptr;
    if (f == map_field::seed)
        q->Map.Seed = v;
    else if (wide != nullptr && v <= static_cast<std::uint64_t>(INT64_MAX))
        *wide = static_cast<std::int64_t>(v);
    else if (narrow != nullptr && v <= static_cast<std::uint64_t>(INT_MAX))
        *narrow = static_cast<int>(v);
    else
        return false;
    return true;
}

bool set_real_field(map_request *q, map_field f, double v)
{
    if (f == map_field::persistence) {
        q->Map.Persistence = v;
        return true;
    }
    for (const real_field &r : real_fields)
        if (r.Field == f) {
            // Past a float's range it is infinite, and out of every range.
            (r.Erode != nullptr ? q->Erode.*r.Erode : q->Rivers.*r.River) = static_cast<float>(v);
            return true;
        }
    return false;
}

map_status check_map_request(map_request *q)
{
    map_status s = check_ranges(*q);
    if (s.Fault == map_fault::none)
        s = check_stages(*q);
    if (s.Fault == map_fault::none && !q->Samples)
        s = check_layers(*q);
    // Samples whose sides are still below 1 give no extent to hold the region against, so it
    // passes for now; a later call with the sides set checks it.
    if (s.Fault != map_fault::none || !q->Region || (q->Samples && (q->SamplesHgt < 1 || q->SamplesWid < 1)))
        return s;
    picture_window w;
    find_request_window(q, &w);
    // With a size of 1024 and Edge the extent is 1025: rows from 1000 on may number 25, not 26.
    if (q->RegionY + q->RegionH <= w.ExtentY && q->RegionX + q->RegionW <= w.ExtentX)
        return s;
    s = field_status(map_fault::region_outside, map_field::region);
    const std::int64_t n[] = {q->RegionY, q->RegionX, q->RegionH, q->RegionW, w.ExtentY, w.ExtentX};
    std::copy(std::begin(n), std::end(n), s.N);
    return s;
}

// The words begin with the verb, so the caller puts the subject before them.
const char *describe_field_range(map_field field) { return ranges[static_cast<int>(field)].Says; }

// Rows count from the picture's top even when flipped; fill_picture_rows turns them into map rows
// using ExtentY, which therefore has to include the extra row.
void find_request_window(const map_request *q, picture_window *w)
{
    const std::int64_t extra = q->Edge ? 1 : 0;
    *w = {};
    w->ExtentY = (q->Samples ? q->SamplesHgt : q->Map.Size) + extra;
    w->ExtentX = (q->Samples ? q->SamplesWid : q->Map.Size) + extra;
    w->Flip = q->Flip;
    w->Row0 = q->Region ? q->RegionY : 0;
    w->Col0 = q->Region ? q->RegionX : 0;
    w->Rows = q->Region ? q->RegionH : w->ExtentY;
    w->Cols = q->Region ? q->RegionW : w->ExtentX;
}
