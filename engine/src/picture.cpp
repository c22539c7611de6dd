#include "picture.h"

#include "mapdef.h"

#include <atomic>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

// A band is up to this many columns, and rows (or as many more as make band_cells in a
// narrow window): enough work that taking one costs nothing, and enough bands for every thread
// even in a narrow window or a single wide row.
constexpr std::int64_t band_rows = 64;
constexpr std::int64_t band_cols = 65536;
constexpr std::int64_t band_cells = 65536;
// 8-bit samples are made in tiles of this many columns of a band, then narrowed.
constexpr std::int64_t narrow_cols = 512;
constexpr std::size_t worker_stack = std::size_t{512} << 10;

struct shared {
    const map_plan *Plan;
    const picture_window *Window;
    void *Out;
    bool Values; // Out holds floats, the samples' values before their rounding
    std::int64_t BandRows;
    std::int64_t Pieces, Bands; // Bands in all: groups of BandRows rows, each in Pieces
    std::atomic<std::int64_t> Next;
};

// The working memory of one thread: the engine's, and a tile on its way to 8 bits.
struct worker_memory {
    map_scratch *Scratch;
    std::uint16_t *Tile;
};

bool take_memory(bool narrow, worker_memory *m)
{
    m->Scratch = create_map_scratch();
    m->Tile = narrow ? static_cast<std::uint16_t *>(std::malloc(band_cells * 2)) : nullptr;
    return m->Scratch != nullptr && (!narrow || m->Tile != nullptr);
}

void free_memory(worker_memory *m)
{
    free_map_scratch(m->Scratch);
    std::free(m->Tile);
}

void make_band(const shared *s, std::int64_t b, const worker_memory *m)
{
    const picture_window &w = *s->Window;
    const std::int64_t r = b / s->Pieces * s->BandRows, c = b % s->Pieces * band_cols;
    const std::int64_t rows = w.Rows - r < s->BandRows ? w.Rows - r : s->BandRows;
    const std::int64_t cols = w.Cols - c < band_cols ? w.Cols - c : band_cols;
    if (s->Values) {
        fill_picture_values(s->Plan, &w, w.Row0 + r, rows, w.Col0 + c, cols,
                            static_cast<float *>(s->Out) + r * w.Cols + c, nullptr, w.Cols, m->Scratch);
        return;
    }
    if (m->Tile == nullptr) {
        fill_picture_rows(s->Plan, &w, w.Row0 + r, rows, w.Col0 + c, cols,
                          static_cast<std::uint16_t *>(s->Out) + r * w.Cols + c, w.Cols, m->Scratch);
        return;
    }
    for (std::int64_t done = 0; done < cols; done += narrow_cols) {
        const std::int64_t n = cols - done < narrow_cols ? cols - done : narrow_cols;
        fill_picture_rows(s->Plan, &w, w.Row0 + r, rows, w.Col0 + c + done, n, m->Tile, n, m->Scratch);
        for (std::int64_t i = 0; i < rows; ++i) {
            std::uint8_t *to = static_cast<std::uint8_t *>(s->Out) + (r + i) * w.Cols + c + done;
            for (std::int64_t k = 0; k < n; ++k)
                to[k] = static_cast<std::uint8_t>(m->Tile[i * n + k]);
        }
    }
}

void make_bands(shared *s, const worker_memory *m)
{
    for (std::int64_t b; (b = s->Next.fetch_add(1, std::memory_order_relaxed)) < s->Bands;)
        make_band(s, b, m);
}

// Internal, as a thread's start must have C linkage.
extern "C" {
static void *work(void *arg)
{
    auto *s = static_cast<shared *>(arg);
    worker_memory m = {};
    // A worker without its memory leaves the bands to the others.
    if (take_memory(s->Plan->Top == 255 && !s->Values, &m))
        make_bands(s, &m);
    free_memory(&m);
    return nullptr;
}
}

} // namespace

void find_map_window(const picture_window *w, std::int64_t period_y, std::int64_t period_x, std::int64_t *y0,
                     std::int64_t *rows, std::int64_t *x0, std::int64_t *cols)
{
    const std::int64_t first = w->Flip ? w->ExtentY - w->Row0 - w->Rows : w->Row0;
    *rows = w->Rows < period_y ? w->Rows : period_y;
    *y0 = *rows == period_y ? 0 : first % period_y;
    *cols = w->Cols < period_x ? w->Cols : period_x;
    *x0 = *cols == period_x ? 0 : w->Col0 % period_x;
}

// Flipped, picture rows r0 .. r0 + rows - 1 are map rows ExtentY - r0 - rows on, upwards from
// the last.
void fill_picture_rows(const map_plan *plan, const picture_window *w, std::int64_t r0, std::int64_t rows,
                       std::int64_t c0, std::int64_t cols, std::uint16_t *out, std::ptrdiff_t stride,
                       map_scratch *scratch)
{
    if (!w->Flip) {
        fill_map_rows(plan, r0, rows, c0, cols, out, stride, scratch);
        return;
    }
    fill_map_rows(plan, w->ExtentY - r0 - rows, rows, c0, cols, out + (rows - 1) * stride, -stride, scratch);
}

void fill_picture_values(const map_plan *plan, const picture_window *w, std::int64_t r0, std::int64_t rows,
                         std::int64_t c0, std::int64_t cols, float *values, std::uint16_t *samples,
                         std::ptrdiff_t stride, map_scratch *scratch)
{
    if (!w->Flip) {
        fill_map_values(plan, r0, rows, c0, cols, values, samples, stride, scratch);
        return;
    }
    const std::ptrdiff_t last = (rows - 1) * stride;
    fill_map_values(plan, w->ExtentY - r0 - rows, rows, c0, cols, values + last,
                    samples != nullptr ? samples + last : nullptr, -stride, scratch);
}

int count_usable_cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

namespace {

map_status make_bands_of(const map_plan *plan, const picture_window *window, int threads, void *out, bool values)
{
    if (window->Rows < 1 || window->Cols < 1)
        return make_status(map_fault::none);
    const std::int64_t narrow_rows = band_cells / (window->Cols < band_cols ? window->Cols : band_cols);
    shared s = {plan,
                window,
                out,
                values,
                narrow_rows > band_rows ? narrow_rows : band_rows,
                (window->Cols + band_cols - 1) / band_cols,
                0,
                {0}};
    s.Bands = (window->Rows + s.BandRows - 1) / s.BandRows * s.Pieces;
    worker_memory own = {};
    if (!take_memory(plan->Top == 255 && !values, &own)) {
        free_memory(&own);
        return make_status(map_fault::no_memory);
    }
    // The calling thread is one of the threads.
    const std::int64_t wanted = (threads < s.Bands ? threads : s.Bands) - 1;
    auto *ids =
        static_cast<pthread_t *>(std::malloc(static_cast<std::size_t>(wanted > 0 ? wanted : 1) * sizeof(pthread_t)));
    int started = 0;
    if (ids != nullptr) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, worker_stack);
        while (started < wanted && pthread_create(&ids[started], &attr, work, &s) == 0)
            ++started;
        pthread_attr_destroy(&attr);
    }
    make_bands(&s, &own);
    for (int i = 0; i < started; ++i)
        pthread_join(ids[i], nullptr);
    std::free(ids);
    free_memory(&own);
    return make_status(map_fault::none);
}

} // namespace

map_status make_picture(const map_plan *plan, const picture_window *window, int threads, void *out)
{
    return make_bands_of(plan, window, threads, out, false);
}

map_status make_picture_values(const map_plan *plan, const picture_window *window, int threads, float *out)
{
    return make_bands_of(plan, window, threads, out, true);
}
