// cli: heightmap's command line.
#ifndef HEIGHTMAP_CLI_H
#define HEIGHTMAP_CLI_H

#include "erode.h"
#include "mapdef.h"
#include "picture.h"
#include "rivers.h"
#include "sink.h"

#include <cstddef>
#include <cstdint>

struct cli_options {
    map_def Map;        // the map's parameters, with K worked out when not given
    const char *Output; // the file, "-" for standard output, or null (then Show is set)
    map_format Format;
    int Depth;    // 8 or 16
    bool Edge;    // N + 1 samples a side
    bool Flip;    // rows bottom up
    bool Classic; // octavize's map instead of Map
    bool Show;    // the map in a window too
    bool Quiet;   // no progress bar
    bool Info;    // what the samples stand for, printed when the map is made
    bool Force;   // write where a file is otherwise refused (outfile.h)
    int Threads;  // at least 1
    bool Region;  // only the part below
    std::int64_t RegionY, RegionX, RegionH, RegionW;
    const char *Input;     // a map to read instead of Map, or null
    bool InputSize;        // --size was given: the side of an r16 input
    std::int64_t InputWid; // the input's sides once it is read (0 before)
    std::int64_t InputHgt;
    bool Eroding;            // Erode has steps to run
    erode_params Erode;      // its parameters, the defaults where not given
    bool Rivering;           // Rivers has steps to run
    river_params Rivers;     // its parameters, the defaults where not given (Relief is Erode's)
    std::int64_t RiverGrid;  // the most cells a side the rivers run on (hold.h)
    bool Placed;             // --cell-size or --origin: the file gets a world file or ENVI header
    double CellSize;         // a cell's width in the ground's units (1 unless given)
    double OriginX, OriginY; // the picture's top-left corner there (0, 0 unless given)
};

// Drainage's cost grows with the whole map: at 1024² its 150 default steps take about a
// minute on one core, which every region of a larger map then costs.
constexpr std::int64_t default_river_grid = 1024;

enum class cli_result { run, help, version, usage };

// Reads argv into options, checking every value and how they go together. On usage, why holds
// the one line to print after "heightmap: ". threads is the default of --threads.
cli_result parse_command_line(int argc, char **argv, int threads, cli_options *options, char *why, std::size_t size);

// The sides of the picture the options describe: the map's N (or the input's width and height),
// one more with Edge, 256 for Classic.
void find_picture_size(const cli_options *options, std::int64_t *hgt, std::int64_t *wid);

// The sides of what is written: the region's, or the whole picture's.
void find_written_size(const cli_options *options, std::int64_t *rows, std::int64_t *cols);

// The picture the options describe, and the window of it that is written.
void find_picture_window(const cli_options *options, picture_window *window);

// Checks the region against the picture's size. On usage, why holds the line to print.
cli_result check_region(const cli_options *options, char *why, std::size_t size);

// --help's text: every option, for a person and for help2man.
extern const char usage_text[];

#endif
