// cosmap: the weight curve of the interpolation.
#ifndef COSMAP_H
#define COSMAP_H

// The integer weight of step deg on a half-cosine rise from 0 to hgtscale over degscale
// steps. Steps below the middle (degscale / 2, rounded down) are rounded down, the middle step
// is exactly hgtscale / 2, and a step above it is hgtscale less the step it mirrors. So steps
// deg and degscale - deg add up to hgtscale whenever neither is the middle; at the middle of
// an even scale they add up to hgtscale only for an even height, and around the middle of an
// odd scale (steps degscale / 2 and degscale / 2 + 1, where the lower one takes half the
// height however far below the true middle it lies) they do not: the scale 5 at the height 16
// gives 8 and 11. Defined for degscale >= 1, hgtscale >= 0 and 0 <= deg <= degscale; a
// degscale below 1 gives 0 for every step. Pure: reads nothing but its arguments.
unsigned int calc_cos(int degscale, int hgtscale, int deg);

#endif
