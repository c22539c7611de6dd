// genmap: the random seed grid every height map starts from.
#ifndef GENMAP_H
#define GENMAP_H

#include "array2d.h"

// A new dims x dims map of values 0..99, owned by the caller (free_d2byte). Each cell, in
// row-major order, takes two draws of rand: the units digit from the first, the tens digit
// from the second. Each value is printed as "%d " when it is drawn, with no line break.
// The generator is never seeded, so every run draws the same values; a later call
// continues the sequence. When the map cannot be had, the array library's line has been
// printed and the process ends with EXIT_FAILURE: no caller can go on without its map.
d2byte *gen_randmap(int dims);

// The same map from the same draws, with nothing printed.
d2byte *gen_quiet_randmap(int dims);

#endif
