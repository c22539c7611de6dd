// ortho-interp: enlarges a map by a whole factor with cosine weights, wrapping at the edges.
#ifndef ORTHO_INTERP_H
#define ORTHO_INTERP_H

#include "array2d.h"

// A new map scale times as wide and as high as orig, owned by the caller (free_d2byte).
// Source cell (y, x) becomes the block of rows scale*y .. scale*y + scale-1 and columns
// scale*x .. scale*x + scale-1, blending the cell with its neighbours to the right, below
// and below-right, taken with wrap-around so that the result tiles seamlessly. The weights
// are calc_cos(scale, 16, step) along each axis, and each cell is rounded down once, from
// the one sum of the four weighted corners divided by 256. The first cell of each block is
// its source cell; every value lies between the smallest and largest corner of its block.
//
// orig is only read and may be released as soon as the call returns. When the result cannot
// be had (the heap refuses it, the factor is negative, or its sides or cell count would not
// fit an int), the array library's "Couldn't MALLOC memory." line has been printed and the
// process ends with EXIT_FAILURE.
d2byte *do_ortho_interp(const d2byte *orig, int scale);

#endif
