// hold: the part of a map that a picture shows, worked out in memory, for the maps whose
// samples are not made one band at a time: a map read from a file, and an eroded one, whose
// every sample depends on its neighbours'.
#ifndef HEIGHTMAP_HOLD_H
#define HEIGHTMAP_HOLD_H

#include "status.h"

#include <cstddef>
#include <cstdint>

struct map_plan;
struct erode_params;
struct river_params;
struct progress_callback;

// Hgt x Wid samples (row-major, of 0..Top) of a map that repeats every PeriodY rows and PeriodX
// columns, from its row Y0 and column X0 on; map cell (y, x) is held at
// ((y - Y0) mod PeriodY, (x - X0) mod PeriodX) when that lies within.
struct held_map {
    std::int64_t PeriodY, PeriodX;
    std::int64_t Y0, X0, Hgt, Wid;
    int Top;
    std::uint16_t *Samples; // malloc'd: release with free_held_map
    std::int64_t Held;      // samples of the eroded window held to 0..65535 (erode_map), or 0
};

// Where a held map comes from: the 16-bit map of Plan (at the largest sample 65535), or the
// PeriodY x PeriodX 16-bit samples of Image; given its rivers by Rivers (over the whole
// period, which drainage needs) and then eroded by Erode, each when not null.
//
// Drainage costs the whole period at every step, so Plan's rivers run on a grid of at most
// RiverGrid cells a side (0: no limit): the map's side halved until it fits (or until no layer
// of the map is whole at half the side), made of the layers whose blocks that grid holds
// whole, at its side (heights in its own cell widths, Relief / halvings). The grid after its
// rivers is enlarged to the map's side with the map's own half-cosine blend, and the finer
// layers are added to it. Every window of it is the same map there, whatever its place.
struct hold_source {
    const map_plan *Plan;
    const std::uint16_t *Image;
    std::int64_t PeriodY, PeriodX;
    const erode_params *Erode;
    const river_params *Rivers;
    std::int64_t RiverGrid;
};

// The side that the rivers of source run on (its period's, for an image or a small map).
std::int64_t find_river_side(const hold_source *source);

// Holds map rows y0 .. y0 + rows - 1 and columns x0 .. x0 + cols - 1 (modulo the periods; at
// most a period of each) of the source, at the largest sample top (65535, or 255: then a
// sample is round(v / 257) of the 16-bit one). An eroded map is eroded on the window widened
// by calc_erosion_reach on every side (or the whole period, where that is no larger), as if
// the window wrapped, so that what is held is exactly the whole map eroded. Rivers run on the
// whole period first. Computes on up to threads threads, telling progress (when not null) of
// the river steps and then the erosion steps, counted together, and the samples held to
// 0..65535 in held->Held. Returns success, or why not (status.h): no_memory, beyond_memory
// (check_hold_memory's), or canceled when progress stopped it. Release held with
// free_held_map, whatever the status.
map_status hold_map(const hold_source *source, std::int64_t y0, std::int64_t rows, std::int64_t x0, std::int64_t cols,
                    int top, int threads, const progress_callback *progress, held_map *held);

void free_held_map(held_map *held);

// Whether hold_map's memory for that window (the window with its margin, the erosion's state
// over it and the held part) fits in what this process may use (memory.h), so that a caller
// can know before it starts anything else: success, or beyond_memory for the window's cells.
map_status check_hold_memory(const hold_source *source, std::int64_t y0, std::int64_t rows, std::int64_t x0,
                             std::int64_t cols);

#endif
