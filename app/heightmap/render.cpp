#include "render.h"

#include "hold.h"
#include "mapdef.h"
#include "preview.h"
#include "progress_bar.h"
#include "sink.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <pthread.h>

namespace {

// A band is about this many bytes of samples (at least a row, at most max_band_rows, or
// min_band_cells in a narrow window): large enough that a thread's start-up per band is lost in
// its work, small enough to stay bounded. A row wider than that is split into pieces of at most
// piece_cols columns, each a band of its own: the memory stays bounded whatever the width.
constexpr std::int64_t band_bytes = std::int64_t{2} << 20;
constexpr std::int64_t max_band_rows = 64;
constexpr std::int64_t min_band_cells = 65536;
constexpr std::int64_t piece_cols = band_bytes / 2;
// Two bands a thread keep every thread busy while the writer passes one on; past this many
// (128 MB of them) more threads only wait for a free one, and the memory stays bounded.
constexpr std::int64_t max_slots = 64;
constexpr std::size_t worker_stack = std::size_t{512} << 10;

struct shared {
    const render_job *Job;
    std::int64_t BandRows, Bands; // Bands in all: the job's rows in groups of BandRows, each in Pieces
    std::int64_t Pieces, PieceCols;
    int Slots;
    // A slot holds a band's samples, their values with the job's Values, and each derived map's
    // samples or values, at these bytes from its start.
    std::size_t SlotBytes, ValuesAt, DerivedAt[max_derived];
    unsigned char *Slab;  // Slots slots
    float *Margin;        // the writer's own heights with their margin, for the derived maps
    std::int64_t *Ready;  // per slot: the band it holds, or -1
    std::int64_t Next;    // the next band a worker takes
    std::int64_t Written; // the bands the writer has passed on
    int Alive;            // the workers that are working, or about to
    map_scratch *Scratch; // the writer's own, taken at the start so that it can always finish alone
    int Error;            // a worker's failure, or the writer's; ends the run
    int Failed;           // the output whose write failed: 0 the sink, 1 + d derived map d
    pthread_mutex_t Lock;
    pthread_cond_t Changed;
};

// A band's place in its slot: its samples, values (or null) and derived maps.
struct band_bufs {
    std::uint16_t *Samples;
    float *Values;
    unsigned char *Derived[max_derived];
};

band_bufs bufs_of(const shared *s, std::int64_t b)
{
    unsigned char *slot = s->Slab + static_cast<std::size_t>(b % s->Slots) * s->SlotBytes;
    band_bufs to = {reinterpret_cast<std::uint16_t *>(slot),
                    s->Job->Values ? reinterpret_cast<float *>(slot + s->ValuesAt) : nullptr,
                    {}};
    for (int d = 0; d < s->Job->DerivedCount; ++d)
        to.Derived[d] = slot + s->DerivedAt[d];
    return to;
}

// Where band b lies in the picture: rows *r0 .. *r0 + *rows - 1 of the job's, columns *c0 ..
// *c0 + *cols - 1.
void find_band(const shared *s, std::int64_t b, std::int64_t *r0, std::int64_t *rows, std::int64_t *c0,
               std::int64_t *cols)
{
    const picture_window &w = s->Job->Window;
    const std::int64_t group = b / s->Pieces, piece = b % s->Pieces;
    *r0 = group * s->BandRows;
    *rows = w.Rows - *r0 < s->BandRows ? w.Rows - *r0 : s->BandRows;
    *c0 = piece * s->PieceCols;
    *cols = w.Cols - *c0 < s->PieceCols ? w.Cols - *c0 : s->PieceCols;
}

std::int64_t wrap(std::int64_t i, std::int64_t period) { return (i % period + period) % period; }

// The values of picture rows r0 .. r0 + rows - 1 and columns c0 .. c0 + cols - 1, which may
// reach past the picture's sides (a margin), where the map wraps: row r at heights + r * stride,
// and their samples at samples alike.
void fill_heights(const render_job *job, std::int64_t r0, std::int64_t rows, std::int64_t c0, std::int64_t cols,
                  float *heights, std::uint16_t *samples, std::ptrdiff_t stride, map_scratch *scratch)
{
    // Picture row r shows map row r, or ExtentY - 1 - r when flipped: then the map rows go
    // upwards from the last row.
    const bool flip = job->Window.Flip;
    const std::int64_t y0 = flip ? job->Window.ExtentY - r0 - rows : r0;
    const std::ptrdiff_t last = flip ? (rows - 1) * stride : 0, step = flip ? -stride : stride;
    if (const map_plan *plan = job->Source.Plan) {
        fill_map_values(plan, wrap(y0, plan->Size), rows, wrap(c0, plan->Size), cols, heights + last, samples + last,
                        step, scratch);
        return;
    }
    const held_map &h = *job->Source.Held;
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::uint16_t *line = h.Samples + wrap(y0 + r - h.Y0, h.PeriodY) * h.Wid;
        for (std::int64_t c = 0; c < cols; ++c) {
            const std::uint16_t v = line[wrap(c0 + c - h.X0, h.PeriodX)];
            samples[last + r * step + c] = v;
            heights[last + r * step + c] = v;
        }
    }
}

// The flow map's picture rows r0 .. r0 + rows - 1 and columns c0 .. c0 + cols - 1, from the job's
// shares of the whole period: as samples of top, or values where top is 0.
void fill_flow(const render_job *job, int top, std::int64_t r0, std::int64_t rows, std::int64_t c0, std::int64_t cols,
               std::uint16_t *samples, float *values)
{
    const picture_window &w = job->Window;
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t y = wrap(w.Flip ? w.ExtentY - 1 - (r0 + r) : r0 + r, job->FlowPeriodY);
        const float *line = job->Flow + y * job->FlowPeriodX;
        for (std::int64_t c = 0; c < cols; ++c) {
            const float share = line[wrap(c0 + c, job->FlowPeriodX)];
            if (top == 0)
                values[r * cols + c] = share;
            else
                samples[r * cols + c] = static_cast<std::uint16_t>(std::lrint(static_cast<double>(share) * top));
        }
    }
}

// The bytes of the heights and their samples with the margin of a band: the one buffer
// that a thread making derived maps works in.
std::size_t calc_margin_bytes(const shared *s)
{
    return static_cast<std::size_t>((s->BandRows + 2) * (s->PieceCols + 2)) * (sizeof(float) + 2);
}

// Band b of the job into its slot's buffers; with derived maps, from the band's heights made
// with their margin in margin.
void fill_band(const shared *s, std::int64_t b, const band_bufs &to, float *margin, map_scratch *scratch)
{
    const render_job *job = s->Job;
    std::int64_t r0 = 0, rows = 0, c0 = 0, cols = 0;
    find_band(s, b, &r0, &rows, &c0, &cols);
    r0 += job->Window.Row0;
    c0 += job->Window.Col0;
    std::uint16_t *out = to.Samples;
    float *values = to.Values;
    const map_source &src = job->Source;
    if (job->DerivedCount > 0) {
        const std::int64_t wid = cols + 2, cells = (rows + 2) * wid;
        auto *grown = reinterpret_cast<std::uint16_t *>(margin + cells);
        fill_heights(job, r0 - 1, rows + 2, c0 - 1, cols + 2, margin, grown, wid, scratch);
        for (int d = 0; d < job->DerivedCount; ++d) {
            const derive_params &p = job->Derived[d];
            auto *samples = reinterpret_cast<std::uint16_t *>(to.Derived[d]);
            auto *floats = reinterpret_cast<float *>(to.Derived[d]);
            if (p.Kind == derived_kind::flow)
                fill_flow(job, p.Top, r0, rows, c0, cols, samples, floats);
            else
                derive_rows(&p, margin, wid, rows, cols, p.Top != 0 ? samples : nullptr, p.Top != 0 ? nullptr : floats);
        }
        // The band itself, within the margin.
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t c = 0; c < cols; ++c) {
                out[r * cols + c] = grown[(r + 1) * wid + c + 1];
                if (values != nullptr)
                    values[r * cols + c] = margin[(r + 1) * wid + c + 1];
            }
        return;
    }
    if (src.Plan != nullptr && values != nullptr) {
        fill_picture_values(src.Plan, &job->Window, r0, rows, c0, cols, values, out, cols, scratch);
        return;
    }
    if (src.Plan != nullptr) {
        fill_picture_rows(src.Plan, &job->Window, r0, rows, c0, cols, out, cols, scratch);
        return;
    }
    // Picture row r shows map row r, or ExtentY - 1 - r when flipped: the band's map rows go
    // upwards into the slot from its last row.
    const bool flip = job->Window.Flip;
    const std::int64_t y0 = flip ? job->Window.ExtentY - r0 - rows : r0;
    std::uint16_t *first = flip ? out + (rows - 1) * cols : out;
    const std::ptrdiff_t stride = flip ? -cols : cols;
    const held_map &h = *src.Held;
    const std::int64_t x0 = ((c0 - h.X0) % h.PeriodX + h.PeriodX) % h.PeriodX;
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t y = ((y0 + r - h.Y0) % h.PeriodY + h.PeriodY) % h.PeriodY;
        const std::uint16_t *line = h.Samples + y * h.Wid;
        for (std::int64_t c = 0; c < cols; ++c)
            first[r * stride + c] = line[(x0 + c) % h.PeriodX];
    }
    for (std::int64_t i = 0; values != nullptr && i < rows * cols; ++i)
        values[i] = out[i];
}

// A thread's margin buffer for the derived maps (else null, as when the heap refuses it).
float *take_margin(const shared *s)
{
    return s->Job->DerivedCount > 0 ? static_cast<float *>(std::malloc(calc_margin_bytes(s))) : nullptr;
}

extern "C" void *work(void *arg)
{
    auto *s = static_cast<shared *>(arg);
    map_scratch *scratch = s->Job->Source.Plan != nullptr ? create_map_scratch() : nullptr;
    float *margin = take_margin(s);
    const bool equipped =
        (scratch != nullptr || s->Job->Source.Plan == nullptr) && (margin != nullptr || s->Job->DerivedCount == 0);
    pthread_mutex_lock(&s->Lock);
    // A worker without its scratch leaves the bands to the others, or to the writer.
    while (s->Error == 0 && s->Next < s->Bands && equipped) {
        const std::int64_t b = s->Next++;
        // The band's slot is free once the writer has passed on the band it held before.
        while (s->Error == 0 && b >= s->Written + s->Slots)
            pthread_cond_wait(&s->Changed, &s->Lock);
        if (s->Error != 0)
            break;
        pthread_mutex_unlock(&s->Lock);
        fill_band(s, b, bufs_of(s, b), margin, scratch);
        pthread_mutex_lock(&s->Lock);
        s->Ready[b % s->Slots] = b;
        pthread_cond_broadcast(&s->Changed);
    }
    --s->Alive;
    pthread_cond_broadcast(&s->Changed);
    pthread_mutex_unlock(&s->Lock);
    free_map_scratch(scratch);
    std::free(margin);
    return nullptr;
}

// Band b, made in its buffers, to each of the outputs. Returns 0, or the errno of the first write
// that failed, with the output's number (shared's Failed) in failed.
int pass_on_band(const shared *s, std::int64_t b, const band_bufs &made, const render_outputs &to, int *failed_one)
{
    std::int64_t r0 = 0, rows = 0, c0 = 0, cols = 0;
    find_band(s, b, &r0, &rows, &c0, &cols);
    const std::uint16_t *band = made.Samples;
    map_status w = to.Sink == nullptr       ? make_status(map_fault::none)
                   : made.Values != nullptr ? write_sink_values(to.Sink, made.Values, rows * cols)
                                            : write_sink_samples(to.Sink, band, rows * cols);
    *failed_one = 0;
    for (int d = 0; d < s->Job->DerivedCount && !failed(w); ++d) {
        *failed_one = d + 1;
        const derive_params &p = s->Job->Derived[d];
        const std::int64_t n = rows * cols * count_derived_channels(p.Kind);
        w = p.Top != 0 ? write_sink_samples(to.Derived[d], reinterpret_cast<const std::uint16_t *>(made.Derived[d]), n)
                       : write_sink_values(to.Derived[d], reinterpret_cast<const float *>(made.Derived[d]), n);
    }
    const int failure = failed(w) ? static_cast<int>(w.N[0]) : 0;
    if (to.Preview != nullptr)
        add_preview_block(to.Preview, band, r0, rows, c0, cols);
    if (to.Range != nullptr)
        for (std::int64_t i = 0; i < rows * cols; ++i) {
            to.Range->Low = band[i] < to.Range->Low ? band[i] : to.Range->Low;
            to.Range->High = band[i] > to.Range->High ? band[i] : to.Range->High;
        }
    if (to.Bar != nullptr)
        update_progress(to.Bar, r0 * s->Job->Window.Cols + rows * (c0 + cols));
    return failure;
}

// When no thread can be had (an address space with no room for another stack), the calling
// thread makes each band from band from on and passes it on itself.
int render_alone(shared *s, std::int64_t from, const render_outputs &to)
{
    int error = 0;
    for (std::int64_t b = from; b < s->Bands && error == 0; ++b) {
        const band_bufs bufs = bufs_of(s, b);
        fill_band(s, b, bufs, s->Margin, s->Scratch);
        error = pass_on_band(s, b, bufs, to, &s->Failed);
    }
    return error;
}

// The writer's side: each band in order, as soon as a worker has made it; and the rest of them
// itself when the workers are gone before they are made (memory ran short for them).
int pass_on_bands(shared *s, const render_outputs &to)
{
    pthread_mutex_lock(&s->Lock);
    for (std::int64_t b = 0; b < s->Bands && s->Error == 0; ++b) {
        const int slot = static_cast<int>(b % s->Slots);
        while (s->Error == 0 && s->Ready[slot] != b && s->Alive > 0)
            pthread_cond_wait(&s->Changed, &s->Lock);
        if (s->Error == 0 && s->Ready[slot] != b) {
            pthread_mutex_unlock(&s->Lock);
            const int error = render_alone(s, b, to);
            pthread_mutex_lock(&s->Lock);
            s->Error = error;
        }
        if (s->Error != 0 || s->Ready[slot] != b)
            break;
        pthread_mutex_unlock(&s->Lock);
        const int failure = pass_on_band(s, b, bufs_of(s, b), to, &s->Failed);
        pthread_mutex_lock(&s->Lock);
        if (failure != 0)
            s->Error = failure;
        s->Written = b + 1;
        pthread_cond_broadcast(&s->Changed);
    }
    const int error = s->Error;
    s->Error = error != 0 ? error : -1; // stops the workers, whichever way the loop ended
    pthread_cond_broadcast(&s->Changed);
    pthread_mutex_unlock(&s->Lock);
    return error;
}

} // namespace

map_status render_map(const render_job *job, const render_outputs *to)
{
    const picture_window &w = job->Window;
    if (w.Rows < 1 || w.Cols < 1)
        return make_status(map_fault::none);
    shared s = {};
    s.Job = job;
    // A cell's bytes in a slot: its sample, its value, and each derived map's samples or values.
    std::int64_t cell_bytes = job->Values ? 6 : 2, widest = 1;
    for (int d = 0; d < job->DerivedCount; ++d) {
        const int channels = count_derived_channels(job->Derived[d].Kind);
        cell_bytes += std::int64_t{channels} * (job->Derived[d].Top != 0 ? 2 : 4);
        widest = channels > widest ? channels : widest;
    }
    const std::int64_t most_cols = piece_cols / widest;
    s.PieceCols = w.Cols < most_cols ? w.Cols : most_cols;
    s.Pieces = (w.Cols + s.PieceCols - 1) / s.PieceCols;
    s.BandRows = s.Pieces > 1 ? 1 : band_bytes / (2 * s.PieceCols);
    const std::int64_t most_rows =
        max_band_rows > min_band_cells / s.PieceCols ? max_band_rows : min_band_cells / s.PieceCols;
    s.BandRows = s.BandRows < 1 ? 1 : s.BandRows > most_rows ? most_rows : s.BandRows;
    // Past three times a band's samples (its values), bands get fewer rows rather than fewer
    // slots, so that every thread still has two.
    if (cell_bytes > 6)
        s.BandRows = s.BandRows * 6 / cell_bytes > 1 ? s.BandRows * 6 / cell_bytes : 1;
    s.Bands = (w.Rows + s.BandRows - 1) / s.BandRows * s.Pieces;
    const std::int64_t counted = cell_bytes < 6 ? cell_bytes : 6;
    std::int64_t slots = std::int64_t{2} * job->Threads;
    slots = slots < max_slots * 2 / counted ? slots : max_slots * 2 / counted;
    s.Slots = static_cast<int>(slots < s.Bands ? slots : s.Bands);
    s.Scratch = job->Source.Plan != nullptr ? create_map_scratch() : nullptr;
    s.Margin = take_margin(&s);
    // A slot's parts, each on a boundary of 8 bytes.
    const auto band_cells = static_cast<std::size_t>(s.BandRows * s.PieceCols);
    const auto aligned = [](std::size_t n) { return (n + 7) / 8 * 8; };
    std::size_t at = aligned(band_cells * 2);
    s.ValuesAt = at;
    at += job->Values ? aligned(band_cells * 4) : 0;
    for (int d = 0; d < job->DerivedCount; ++d) {
        s.DerivedAt[d] = at;
        at += aligned(band_cells * static_cast<std::size_t>(count_derived_channels(job->Derived[d].Kind)) *
                      (job->Derived[d].Top != 0 ? 2 : 4));
    }
    s.SlotBytes = at;
    // Fewer slots when memory is short for them all: fewer workers busy at a time, same samples.
    for (;;) {
        s.Slab = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(s.Slots) * s.SlotBytes));
        if (s.Slab != nullptr || s.Slots == 1)
            break;
        s.Slots /= 2;
    }
    s.Ready = static_cast<std::int64_t *>(std::malloc(static_cast<std::size_t>(s.Slots) * sizeof(std::int64_t)));
    auto *threads = static_cast<pthread_t *>(std::malloc(static_cast<std::size_t>(job->Threads) * sizeof(pthread_t)));
    int error = 0;
    if (s.Slab == nullptr || s.Ready == nullptr || threads == nullptr ||
        (job->Source.Plan != nullptr && s.Scratch == nullptr) || (job->DerivedCount > 0 && s.Margin == nullptr))
        error = ENOMEM;
    int started = 0;
    if (error == 0) {
        for (int i = 0; i < s.Slots; ++i)
            s.Ready[i] = -1;
        pthread_mutex_init(&s.Lock, nullptr);
        pthread_cond_init(&s.Changed, nullptr);
        // No more threads than bands, and fewer than asked for when the system has no more to
        // give: down to none, and this thread alone.
        const int wanted = static_cast<int>(job->Threads < s.Bands ? job->Threads : s.Bands);
        // Small stacks: a worker keeps its scratch on the heap, and a tight address space then
        // holds more of them.
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, worker_stack);
        s.Alive = wanted;
        while (started < wanted && pthread_create(&threads[started], &attr, work, &s) == 0)
            ++started;
        pthread_attr_destroy(&attr);
        pthread_mutex_lock(&s.Lock);
        s.Alive -= wanted - started;
        pthread_mutex_unlock(&s.Lock);
        error = pass_on_bands(&s, *to);
        for (int i = 0; i < started; ++i)
            pthread_join(threads[i], nullptr);
        pthread_cond_destroy(&s.Changed);
        pthread_mutex_destroy(&s.Lock);
    }
    free_map_scratch(s.Scratch);
    std::free(s.Margin);
    std::free(threads);
    std::free(s.Ready);
    std::free(s.Slab);
    map_status status = make_status(error == 0        ? map_fault::none
                                    : error == ENOMEM ? map_fault::no_memory
                                                      : map_fault::system);
    status.N[0] = error;
    status.N[1] = s.Failed;
    return status;
}
