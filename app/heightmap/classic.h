// classic: the map that octavize shows, as the grey levels of its window.
#ifndef HEIGHTMAP_CLASSIC_H
#define HEIGHTMAP_CLASSIC_H

#include <cstdint>

constexpr int classic_side = 256;

// octavize's four layers from the next draws of the unseeded rand sequence, as octavize draws
// them (printing nothing), summed as it sums them and turned into its window's grey levels:
// classic_side x classic_side bytes, row-major, into grey. Ends the process with status 1, as
// the programs do, when the array library cannot have a map.
void make_classic_grey(std::uint8_t *grey);

#endif
