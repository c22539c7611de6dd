// octave: the weighted sum of octavize's four layers, coarse to fine.
#ifndef OCTAVE_H
#define OCTAVE_H

#include "array2d.h"

// A new map as large as scale4, owned by the caller (free_d2byte). Each cell is the four
// layers' cells at the weights 1, 1/2, 1/4 and 1/8 (each a shift of the byte, so rounded
// down), plus 11, in byte arithmetic, halved. With every layer within 0..99 the sum stays
// within 11..195 and the result within 5..97. The layers are only read; each should be at
// least as large as scale4, or its reads are refused as the array library refuses them.
// When the map cannot be had, the library has printed its line and the result is null.
d2byte *sum_octaves(const d2byte *scale1, const d2byte *scale2, const d2byte *scale3, const d2byte *scale4);

#endif
