// progress_bar: the command's progress bar on standard error for long runs on a terminal.
#ifndef HEIGHTMAP_PROGRESS_BAR_H
#define HEIGHTMAP_PROGRESS_BAR_H

#include <cstdint>

struct progress_bar {
    bool Enabled;
    int Fd;              // where the bar goes
    std::int64_t Total;  // things to do in all
    const char *Unit;    // what they are: "cells", "steps"
    double Start, Drawn; // seconds on a monotonic clock: the start and the last drawing
    bool Shown;          // whether a bar is on the line now
};

// Starts counting total things of unit (a static string). The bar is enabled only when fd is a
// terminal and quiet is not set; it first appears after about a second, so a short run prints
// nothing.
void start_progress(progress_bar *bar, std::int64_t total, const char *unit, int fd, bool quiet);

// done things of Total are made: redraws the bar (percent done, things a second, time left)
// at most ten times a second.
void update_progress(progress_bar *bar, std::int64_t done);

// Clears the bar from its line, if one was drawn.
void end_progress(progress_bar *bar);

// The engine's progress callback for a bar (context is the progress_bar): redraws it and
// always goes on.
bool report_to_bar(void *bar, std::int64_t done, std::int64_t total);

// The bar's line for a terminal of width columns: "[####    ]  42%  812 Mcells/s  0:03 left",
// the rate in units a second, with k or M before the unit past a thousand or a million. It
// is shorter than the width: on a narrow terminal the rate goes first, then the time left,
// then the bar. Written into line (size bytes).
void format_progress(char *line, int size, int width, std::int64_t done, std::int64_t total, const char *unit,
                     double seconds);

#endif
