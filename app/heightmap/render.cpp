#include "render.h"

#include "hold.h"
#include "mapdef.h"
#include "preview.h"
#include "progress_bar.h"
#include "sink.h"

#include <cerrno>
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
    int Channels; // samples a cell: a derived map's, or 1
    int Slots;
    std::uint16_t *Samples; // Slots bands
    float *Values;          // and their values, with the job's Values
    float *Heights;         // the writer's own band of heights with their margin, for a derived map
    std::int64_t *Ready;    // per slot: the band it holds, or -1
    std::int64_t Next;      // the next band a worker takes
    std::int64_t Written;   // the bands the writer has passed on
    int Alive;              // the workers that are working, or about to
    map_scratch *Scratch;   // the writer's own, taken at the start so that it can always finish alone
    int Error;              // a worker's failure, or the writer's; ends the run
    pthread_mutex_t Lock;
    pthread_cond_t Changed;
};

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
// reach past the picture's sides (a margin), where the map wraps: row r at heights + r * stride.
void fill_heights(const render_job *job, std::int64_t r0, std::int64_t rows, std::int64_t c0, std::int64_t cols,
                  float *heights, std::ptrdiff_t stride, map_scratch *scratch)
{
    // Picture row r shows map row r, or ExtentY - 1 - r when flipped: then the map rows go
    // upwards from the last row.
    const bool flip = job->Window.Flip;
    const std::int64_t y0 = flip ? job->Window.ExtentY - r0 - rows : r0;
    float *first = flip ? heights + (rows - 1) * stride : heights;
    const std::ptrdiff_t step = flip ? -stride : stride;
    if (const map_plan *plan = job->Source.Plan) {
        fill_map_values(plan, wrap(y0, plan->Size), rows, wrap(c0, plan->Size), cols, first, nullptr, step, scratch);
        return;
    }
    const held_map &h = *job->Source.Held;
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::uint16_t *line = h.Samples + wrap(y0 + r - h.Y0, h.PeriodY) * h.Wid;
        for (std::int64_t c = 0; c < cols; ++c)
            first[r * step + c] = line[wrap(c0 + c - h.X0, h.PeriodX)];
    }
}

// Band b of the job into its slot (and its values into theirs, where values is not null), rows
// of its own width; a derived map's from the band's heights, made with their margin in heights.
void fill_band(const shared *s, std::int64_t b, std::uint16_t *out, float *values, float *heights, map_scratch *scratch)
{
    const render_job *job = s->Job;
    std::int64_t r0 = 0, rows = 0, c0 = 0, cols = 0;
    find_band(s, b, &r0, &rows, &c0, &cols);
    r0 += job->Window.Row0;
    c0 += job->Window.Col0;
    if (job->Derive != nullptr) {
        fill_heights(job, r0 - 1, rows + 2, c0 - 1, cols + 2, heights, cols + 2, scratch);
        derive_rows(job->Derive, heights, cols + 2, rows, cols, out, values);
        return;
    }
    const map_source &src = job->Source;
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

// Where band b's samples and values are made: slot b mod Slots.
std::uint16_t *samples_of(const shared *s, std::int64_t b)
{
    return s->Samples + b % s->Slots * s->BandRows * s->PieceCols * s->Channels;
}
float *values_of(const shared *s, std::int64_t b)
{
    return s->Values != nullptr ? s->Values + b % s->Slots * s->BandRows * s->PieceCols * s->Channels : nullptr;
}

// A thread's band of heights with their margin, for a derived map (else null, as when the heap
// refuses it).
float *take_heights(const shared *s)
{
    if (s->Job->Derive == nullptr)
        return nullptr;
    const auto cells = static_cast<std::size_t>((s->BandRows + 2) * (s->PieceCols + 2));
    return static_cast<float *>(std::malloc(cells * sizeof(float)));
}

extern "C" void *work(void *arg)
{
    auto *s = static_cast<shared *>(arg);
    map_scratch *scratch = s->Job->Source.Plan != nullptr ? create_map_scratch() : nullptr;
    float *heights = take_heights(s);
    const bool equipped =
        (scratch != nullptr || s->Job->Source.Plan == nullptr) && (heights != nullptr || s->Job->Derive == nullptr);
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
        fill_band(s, b, samples_of(s, b), values_of(s, b), heights, scratch);
        pthread_mutex_lock(&s->Lock);
        s->Ready[b % s->Slots] = b;
        pthread_cond_broadcast(&s->Changed);
    }
    --s->Alive;
    pthread_cond_broadcast(&s->Changed);
    pthread_mutex_unlock(&s->Lock);
    free_map_scratch(scratch);
    std::free(heights);
    return nullptr;
}

// Band b, made in band (its values in values, with the job's Values), to each of the outputs.
// Returns 0, or the errno of the write that failed.
int pass_on_band(const shared *s, std::int64_t b, const std::uint16_t *band, const float *values,
                 const render_outputs &to)
{
    std::int64_t r0 = 0, rows = 0, c0 = 0, cols = 0;
    find_band(s, b, &r0, &rows, &c0, &cols);
    const std::int64_t n = rows * cols * s->Channels;
    const map_status w = to.Sink == nullptr  ? make_status(map_fault::none)
                         : values != nullptr ? write_sink_values(to.Sink, values, n)
                                             : write_sink_samples(to.Sink, band, n);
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
        fill_band(s, b, s->Samples, s->Values, s->Heights, s->Scratch);
        error = pass_on_band(s, b, s->Samples, s->Values, to);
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
        const int failure = pass_on_band(s, b, samples_of(s, b), values_of(s, b), to);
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
    s.Channels = job->Derive != nullptr ? count_derived_channels(job->Derive->Kind) : 1;
    const std::int64_t most_cols = piece_cols / s.Channels;
    s.PieceCols = w.Cols < most_cols ? w.Cols : most_cols;
    s.Pieces = (w.Cols + s.PieceCols - 1) / s.PieceCols;
    const std::int64_t row_bytes = 2 * s.PieceCols * s.Channels;
    s.BandRows = s.Pieces > 1 ? 1 : band_bytes / row_bytes;
    // With values, a band takes three times its samples' bytes: a third as many are held.
    const std::int64_t cell_bytes = job->Values ? 6 : 2;
    const std::int64_t most_rows =
        max_band_rows > min_band_cells / s.PieceCols ? max_band_rows : min_band_cells / s.PieceCols;
    s.BandRows = s.BandRows < 1 ? 1 : s.BandRows > most_rows ? most_rows : s.BandRows;
    s.Bands = (w.Rows + s.BandRows - 1) / s.BandRows * s.Pieces;
    std::int64_t slots = std::int64_t{2} * job->Threads;
    slots = slots < max_slots * 2 / cell_bytes ? slots : max_slots * 2 / cell_bytes;
    s.Slots = static_cast<int>(slots < s.Bands ? slots : s.Bands);
    s.Scratch = job->Source.Plan != nullptr ? create_map_scratch() : nullptr;
    s.Heights = take_heights(&s);
    // Fewer slots when memory is short for them all: fewer workers busy at a time, same samples.
    const auto band_cells = static_cast<std::size_t>(s.BandRows * s.PieceCols * s.Channels);
    for (;;) {
        s.Samples = static_cast<std::uint16_t *>(std::malloc(static_cast<std::size_t>(s.Slots) * band_cells * 2));
        s.Values = job->Values ? static_cast<float *>(std::malloc(static_cast<std::size_t>(s.Slots) * band_cells * 4))
                               : nullptr;
        if ((s.Samples != nullptr && (s.Values != nullptr || !job->Values)) || s.Slots == 1)
            break;
        std::free(s.Samples);
        std::free(s.Values);
        s.Slots /= 2;
    }
    s.Ready = static_cast<std::int64_t *>(std::malloc(static_cast<std::size_t>(s.Slots) * sizeof(std::int64_t)));
    auto *threads = static_cast<pthread_t *>(std::malloc(static_cast<std::size_t>(job->Threads) * sizeof(pthread_t)));
    int error = 0;
    if (s.Samples == nullptr || (job->Values && s.Values == nullptr) || s.Ready == nullptr || threads == nullptr ||
        (job->Source.Plan != nullptr && s.Scratch == nullptr) || (job->Derive != nullptr && s.Heights == nullptr))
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
    std::free(s.Heights);
    std::free(threads);
    std::free(s.Ready);
    std::free(s.Samples);
    std::free(s.Values);
    map_status status = make_status(error == 0        ? map_fault::none
                                    : error == ENOMEM ? map_fault::no_memory
                                                      : map_fault::system);
    status.N[0] = error;
    return status;
}
