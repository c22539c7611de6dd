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
// Each of the DerivedCount maps of Derived (derive.h) is made from the same values in the same
// pass, with a margin of a cell around the window that wraps as the map does (a held map must
// hold that margin too), and goes to a sink of its own: its samples, a cell's channels one
// after another, or its values where its Top is 0.
constexpr int max_derived = 4;
struct render_job {
    map_source Source;
    picture_window Window;
    int Threads; // at least 1
    bool Values;
    const derive_params *Derived;
    int DerivedCount; // 0 to max_derived
    // A derived map of kind flow takes its values from here instead: the shares of the map's
    // whole period (rivers.h's fill_flow_shares), FlowPeriodY x FlowPeriodX in its own rows
    // and columns, row-major.
    const float *Flow;
    std::int64_t FlowPeriodY, FlowPeriodX;
};

// The lowest and highest of the samples passed on: start it at {65535, 0}.
struct sample_range {
    std::uint16_t Low, High;
};

// Where the bands go, in order: each that is not null, and then each derived map's to its sink
// in Derived (as many as the job's, none null).
struct render_outputs {
    map_sink *Sink;
    map_preview *Preview;
    progress_bar *Bar;
    sample_range *Range;
    map_sink *const *Derived;
};

// Computes the job's rows in bands, several at once on up to Threads threads (each band by one
// thread, so every thread count gives the same samples), and hands each band, in order, to
// the outputs. No more threads start than there are bands, and when the system gives none,
// the calling thread does the work alone. A band is about 2 MB of samples (rows wider than
// that come in pieces of a million columns, or a million samples of a derived map's), and with
// Values as much again twice over for their values; with derived maps, of fewer rows, so that
// a band with all its maps stays within 6 MB, and a thread holds its heights with their margin
// besides. At most twice as many bands as threads, and never more than 64 (128 MB), or 21 with
// values or derived maps, are held at a time, so memory stays bounded whatever the size, the
// width and the thread count. Returns success, or what failed (status.h: system for a write,
// with its errno in N[0] and in N[1] the output it went to: 0 the sink, 1 + d derived map d;
// or no_memory); the sinks are not ended.
map_status render_map(const render_job *job, const render_outputs *to);

#endif
