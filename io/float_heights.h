// float_heights: a float file's height of a value, for the TIFF and EXR writers alike.
#ifndef HEIGHTMAP_FLOAT_HEIGHTS_H
#define HEIGHTMAP_FLOAT_HEIGHTS_H

// The height of value v: v times unit, plus base where there is one, so that a base of 0 leaves
// every bit as the product made it (-0 too). The writers round it to float.
inline double place_height(double v, double unit, double base) { return base != 0 ? v * unit + base : v * unit; }

#endif
