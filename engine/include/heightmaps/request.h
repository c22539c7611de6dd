// request: every choice that makes a map (its definition, the window of it written, and each
// stage's parameters), and the one check of them that every front end calls, whose refusals
// (status.h) each front end words with its own names for the fields.
#ifndef HEIGHTMAP_REQUEST_H
#define HEIGHTMAP_REQUEST_H

#include "erode.h"
#include "mapdef.h"
#include "picture.h"
#include "rivers.h"
#include "status.h"

#include <cstddef>
#include <cstdint>

struct map_request {
    map_def Map;             // Octaves 0: as many as count_octaves gives
    std::int64_t SamplesHgt; // a map given as samples (a file, an array): its sides, in place
    std::int64_t SamplesWid; //   of Map's; 0 while they are not known (the region then waits)
    bool Samples;            // the map is given as samples, and Map is not used
    int Depth;               // 8 or 16 bits a sample
    bool Heights;            // heights in cell widths are made (float heights, maps derived from
                             //   them), scaled by Erode.Relief
    bool Edge, Flip;         // picture.h
    bool Region;             // only the part below is made
    std::int64_t RegionY, RegionX, RegionH, RegionW;
    int Threads;            // 1 to 1024
    erode_params Erode;     // no steps: no erosion
    river_params Rivers;    // no steps: no rivers; Relief and Talus are Erode's
    std::int64_t RiverGrid; // hold.h
    std::uint64_t Given;    // field_bit of each field the front end was given
};

// The defaults: the 1024-cell map of 4 seed cells and persistence 0.5 at seed 1, 16 bits, no
// stage, on threads threads.
map_request default_map_request(int threads);

// Drainage's cost grows with the whole map: at 1024² its 150 default steps take about a minute
// on one core, which every region of a larger map then costs.
constexpr std::int64_t default_river_grid = 1024;

// Whether the request erodes (hydraulic or thermal steps), and whether it runs rivers.
bool erodes(const map_request *request);
bool drains(const map_request *request);

// A front end's value into the request: a whole field's (size, cells, octaves, seed, depth,
// threads, the step counts, river_grid) or a real one's (persistence and the stages' rates).
// False when it is not such a field, or the value does not fit where the field is kept (then
// it lies outside the field's range too); the range itself is check_map_request's to check.
// Every whole field's range starts at 0 or above: a negative value is out of it.
bool set_whole_field(map_request *request, map_field field, std::uint64_t value);
bool set_real_field(map_request *request, map_field field, double value);

// Checks every field of request against its range and the others, and completes it: the
// default number of layers, the rivers' Relief and Talus from Erode's. Returns the first fault
// found (out_of_range to region_outside), or a status of map_fault::none. The region is checked
// once the picture's size is known.
map_status check_map_request(map_request *request);

// What a field must be, in words: "is not a whole number from 1 to 1073741824", "is not a
// number from 0 to 1000", "is neither 8 nor 16".
const char *describe_field_range(map_field field);

// The picture the request describes (picture.h): the map's N, or the samples' sides, one more
// with Edge; and the window of it that is written, the region's or the whole picture.
void find_request_window(const map_request *request, picture_window *window);

#endif
