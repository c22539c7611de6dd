// cosmap: the weight curve of the interpolation.
#ifndef COSMAP_H
#define COSMAP_H

// The integer weight of step deg on a half-cosine rise from 0 to hgtscale over degscale
// steps. Steps up to the middle (degscale / 2) are rounded down, the middle step is exactly
// hgtscale / 2, and the steps above it mirror the lower half, so mirrored steps add up to
// hgtscale. Defined for degscale >= 1, hgtscale >= 0 and 0 <= deg <= degscale; a degscale
// below 1 gives 0 for every step. Pure: reads nothing but its arguments.
unsigned int calc_cos(int degscale, int hgtscale, int deg);

#endif
