// render: a window of the picture computed in bands over threads and written in order.
#ifndef HEIGHTMAP_RENDER_H
#define HEIGHTMAP_RENDER_H

#include <cstdint>

struct map_plan;
struct map_sink;
struct map_preview;
struct progress;
struct held_map;

// What the picture shows: the map of a plan, or a part of a map held in memory (hold.h), which
// repeats as the map does.
struct map_source {
    const map_plan *Plan;
    const held_map *Held;
};

// The picture is ExtentY x ExtentX samples: the map's sides, or one more each when its last
// row and column repeat the first. With Flip its rows run bottom up. A job writes the Rows x
// Cols samples of the picture from row Row0, column Col0 on.
struct render_job {
    map_source Source;
    std::int64_t ExtentY, ExtentX;
    bool Flip;
    std::int64_t Row0, Col0, Rows, Cols;
    int Threads; // at least 1
};

// The rows and columns of a map of period_y x period_x cells that the job's samples show:
// map rows *y0 .. *y0 + *rows - 1 and columns *x0 .. *x0 + *cols - 1, taken modulo the periods,
// at most a period each.
void find_map_window(const render_job *job, std::int64_t period_y, std::int64_t period_x, std::int64_t *y0,
                     std::int64_t *rows, std::int64_t *x0, std::int64_t *cols);

// Computes the job's rows in bands, several at once on up to Threads threads (each band by one
// thread, so every thread count gives the same samples), and hands each band, in order, to
// the sink, and to preview and progress when they are not null. No more threads start than
// there are bands, and when the system gives none, the calling thread does the work alone. A
// band is about 2 MB of samples (rows wider than that come in pieces of a million columns); at
// most twice as many bands as threads, and never more than 64 (128 MB), are held at a time, so
// memory stays bounded whatever the size, the width and the thread count. Returns 0, or the
// errno of what failed (a write, or memory); the sink is not ended.
int render_map(const render_job *job, map_sink *sink, map_preview *preview, progress *bar);

#endif
