// picture: what heightmap writes of a map, as an array in memory, made on every core.
#ifndef HEIGHTMAP_PICTURE_H
#define HEIGHTMAP_PICTURE_H

#include "status.h"

#include <cstddef>
#include <cstdint>

struct map_plan;
struct map_scratch;

// The picture of a map that repeats every N cells is ExtentY x ExtentX samples: N x N, or one
// more each way when its last row and column repeat the first (picture cell (r, c) shows map
// cell (r mod N, c mod N)). With Flip its rows run bottom up: picture row r shows row
// ExtentY - 1 - r of the unflipped one. A window is the Rows x Cols samples of the picture from
// its row Row0 and column Col0 on.
struct picture_window {
    std::int64_t ExtentY, ExtentX;
    bool Flip;
    std::int64_t Row0, Col0, Rows, Cols;
};

// The rows and columns of a map of period_y x period_x cells that the window shows: map rows
// *y0 .. *y0 + *rows - 1 and columns *x0 .. *x0 + *cols - 1, taken modulo the periods, at most
// a period each.
void find_map_window(const picture_window *window, std::int64_t period_y, std::int64_t period_x, std::int64_t *y0,
                     std::int64_t *rows, std::int64_t *x0, std::int64_t *cols);

// Picture rows r0 .. r0 + rows - 1 and columns c0 .. c0 + cols - 1 (of the whole picture, not of
// the window) of plan's map: picture row r0 + i at out + i * stride (fill_map_rows in mapdef.h).
void fill_picture_rows(const map_plan *plan, const picture_window *window, std::int64_t r0, std::int64_t rows,
                       std::int64_t c0, std::int64_t cols, std::uint16_t *out, std::ptrdiff_t stride,
                       map_scratch *scratch);

// The same rows' values before their rounding (fill_map_values in mapdef.h) into values, and
// where samples is not null, their samples there too, at the same stride.
void fill_picture_values(const map_plan *plan, const picture_window *window, std::int64_t r0, std::int64_t rows,
                         std::int64_t c0, std::int64_t cols, float *values, std::uint16_t *samples,
                         std::ptrdiff_t stride, map_scratch *scratch);

// The cores this process may run on, which a container or taskset may have cut down: the
// number of threads to compute with when none is given. At least 1.
int count_usable_cores();

// The window's samples of plan's map into out, row after row from its first: Rows * Cols
// samples of one byte each when plan->Top is 255, else of two (uint16_t, host order). They are
// the samples heightmap writes of the same map. Bands of the window are made on up to threads
// threads at once, each written in place (no more threads start than there are bands, and the
// calling thread works too, alone when the system gives no thread), with about 400 KiB of
// working memory a thread besides out. Returns success, or no_memory when even the calling
// thread's working memory cannot be had (out is then incomplete).
map_status make_picture(const map_plan *plan, const picture_window *window, int threads, void *out);

// The same window's values before their rounding (fill_map_values in mapdef.h), Rows * Cols
// floats, made and reported as make_picture makes its samples.
map_status make_picture_values(const map_plan *plan, const picture_window *window, int threads, float *out);

#endif
