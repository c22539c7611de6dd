// render: a window of the picture computed in bands over threads and written in order.
#ifndef HEIGHTMAP_RENDER_H
#define HEIGHTMAP_RENDER_H

#include <cstdint>

struct map_plan;
struct map_sink;
struct map_preview;
struct progress;

// What the picture shows: the map of a plan, or a grid of Period x Period samples held in
// Grey (row-major), which repeats as the map does.
struct map_source {
    const map_plan *Plan;
    const std::uint8_t *Grey;
    std::int64_t Period; // N of the plan, or the side of Grey
};

// The picture is Extent x Extent samples: the map's N, or N + 1 when its last row and column
// repeat the first. With Flip its rows run bottom up. A job writes the Rows x Cols samples of
// the picture from row Row0, column Col0 on.
struct render_job {
    map_source Source;
    std::int64_t Extent;
    bool Flip;
    std::int64_t Row0, Col0, Rows, Cols;
    int Threads; // at least 1
};

// Computes the job's rows in bands, several at once on Threads threads (each band by one
// thread, so every thread count gives the same samples), and hands each band, in order, to
// the sink, and to preview and progress when they are not null. At most twice as many bands
// as threads, and never more than 64 (about 128 MB), are held at a time, so memory stays
// bounded whatever the size and the thread count. Returns 0, or the
// errno of what failed (a write, or memory); the sink is not ended.
int render_map(const render_job *job, map_sink *sink, map_preview *preview, progress *bar);

#endif
