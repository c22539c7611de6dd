// engine: heightmap's maps, their erosion and any window of them, as a library.
//
// What it gives, and where each contract is stated:
// - mapdef.h: the definition of a map (map_def: size, seed cells, layers, persistence, seed),
//   plan_map to prepare one for samples of 8 or 16 bits, and fill_map_rows for any rectangle of
//   it on one thread, the same bits on every platform and build.
// - seeds.h: the seed cells the layers blend, each a pure function of its coordinates.
// - picture.h: the picture heightmap writes (the map, with a repeated last row and column,
//   flipped, or a window of it) made into memory on every core with make_picture.
// - erode.h: hydraulic and thermal erosion of a grid that tiles both ways, 16-bit samples in
//   and out, the same bytes for any thread count.
// - rivers.h: drainage of the whole map to a base level, with stream-power incision, uplift and
//   hillslope creep, the same bytes on every build.
// - derive.h: the slope, normals and splat weights of heights with a margin of one cell around
//   them, the same bits on every build.
// - hold.h: a window of an eroded map (or of a map given as samples) made exactly, by eroding
//   it with the margin the steps reach.
// - request.h: every choice that makes a map, the one check of them that every front end
//   calls, and its reasons as a status each front end words with its own names.
// - progress.h: the callback that erode_map, run_rivers and hold_map tell of each step, and
//   that may stop them.
// - status.h: why a call failed or a request was refused, one code and its numbers for every
//   failure, and word_map_status, the one function that words them.
// - memory.h: the memory this process may use, checked before large work starts.
//
// No function throws or keeps state between calls; each reports failure by the status it
// returns, and what it allocates is released by the function its header names.
#ifndef HEIGHTMAP_ENGINE_H
#define HEIGHTMAP_ENGINE_H

#include "derive.h"
#include "erode.h"
#include "hold.h"
#include "mapdef.h"
#include "memory.h"
#include "picture.h"
#include "progress.h"
#include "request.h"
#include "rivers.h"
#include "seeds.h"
#include "status.h"

#endif
