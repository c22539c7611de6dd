// layers: octavize's four layers, each enlarged from a seed grid of its own to the map's size,
// for sum_octaves to add up.
#ifndef LAYERS_H
#define LAYERS_H

#include "array2d.h"

// Each layer's seed grid is the map's side over this factor, coarse to fine.
constexpr int layer_factors[4] = {16, 8, 4, 2};

// The four layers of a side x side map (side a multiple of 16), coarse to fine, into layer;
// the caller owns them. Each seed grid is drawn as gen_randmap draws it (printing each value
// unless quiet), enlarged by do_ortho_interp and released before the next is drawn. A layer
// that cannot be had is null, and the array library has printed its line.
void make_layers(int side, bool quiet, d2byte *layer[4]);

#endif
