// render: a window of the picture computed in bands over threads and written in order.
#ifndef HEIGHTMAP_RENDER_H
#define HEIGHTMAP_RENDER_H

#include "derive.h"
#include "picture.h"
#include "status.h"

#include <cstdint>

struct map_plan;
struct map_sink;
struct map_preview;
struct progress_bar;
struct held_map;

// What the picture shows: the map of a plan, or a part of a map held in memory (hold.h), which
// repeats as the map does.
struct map_source {
    const map_plan *Plan;
    const held_map *Held;
};

// A job writes the window of the picture (picture.h) of its source. With Values, the sink takes
// each sample's value (write_sink_values): a plan's before its rounding, a held sample's as it is.
// With Derive, it takes the map derived from those values instead (derive.h), its channels one
// after another: of a window with a margin of a cell around it, which wraps as the map does (a
// held map must hold that margin too); as values when Derive->Top is 0, then with Values set.
struct render_job {
    map_source Source;
    picture_window Window;
    int Threads; // at least 1
    bool Values;
    const derive_params *Derive;
};

// The lowest and highest of the samples passed on: start it at {65535, 0}.
struct sample_range {
    std::uint16_t Low, High;
};

// Where the bands go, in order: each that is not null (the preview and the range take heights,
// not a derived map).
struct render_outputs {
    map_sink *Sink;
    map_preview *Preview;
    progress_bar *Bar;
    sample_range *Range;
};

// Computes the job's rows in bands, several at once on up to Threads threads (each band by one
// thread, so every thread count gives the same samples), and hands each band, in order, to
// the outputs. No more threads start than there are bands, and when the system gives none,
// the calling thread does the work alone. A band is about 2 MB of samples (rows wider than
// that come in pieces of a million columns; a derived map's, a million samples), and with
// Values as much again twice over for their values, and a derived map's heights once more a
// thread; at most twice as many bands as threads, and never more than 64 (128 MB), or 21 with
// values, are held at a time, so memory stays bounded whatever the size, the width and the
// thread count. Returns success, or what failed (status.h: system for a write,
// with its errno, or no_memory); the sink is not ended.
map_status render_map(const render_job *job, const render_outputs *to);

#endif
