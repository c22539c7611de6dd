// cli: heightmap's command line.
#ifndef HEIGHTMAP_CLI_H
#define HEIGHTMAP_CLI_H

#include "derive.h"
#include "read_map.h"
#include "request.h"
#include "sink.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct cli_options {
    map_request Request; // the map, its window and its stages, checked (request.h)
    const char *Output;  // the file, "-" for standard output, or null (then Show is set)
    map_format Format;
    bool Floats;             // --depth 32 or an EXR: float heights (Request.Depth is then 16)
    tiff_codec Codec;        // --compress: how a TIFF's strips are compressed
    bool Tiled;              // --tiled: a TIFF in tiles
    bool Classic;            // octavize's map instead of Request's (its samples, 256 x 256 at 8 bits)
    bool Show;               // the map in a window too
    bool Quiet;              // no progress bar
    bool Info;               // what the samples stand for, printed when the map is made
    bool Force;              // write where a file is otherwise refused (outfile.h)
    const char *Input;       // a map to read instead of Request's, or null: then Request.Samples
    bool Placed;             // --cell-size, --origin, --crs or a GeoTIFF input: the file gets its place
    bool Origin;             // --origin, which an EXR cannot hold
    bool CellSizeGiven;      // --cell-size
    double CellSize;         // a cell's width in the ground's units (1 unless given)
    double OriginX, OriginY; // the picture's top-left corner there (0, 0 unless given)
    int CrsCode;             // --crs EPSG:N, or 0
    geo_keys Keys;           // the coordinate system of --crs or a GeoTIFF input, for a TIFF's own
    std::string CrsText;     // --crs's as ESRI's WKT, for an ENVI header
    // An input of heights: the ground units a 16-bit sample stands for, and a sample 0's height
    // (0 and 0 for any other map, whose samples stand for --relief's cells).
    double HeightUnit, Base;
    // The maps derived from the map's final heights, each a file of its own where its path is
    // not null: its slope (in any format; degrees in a TIFF or an EXR, else 65535 standing for
    // 90), its normals and its splat weights (PNG), as derive.h makes them; and its flow (in any
    // format; the share of the map's cells that drain through a cell, by logarithms, as rivers.h
    // routes it over the whole map).
    const char *Slope, *Normals, *Splat, *Flow;
    map_format SlopeFormat, FlowFormat;
    bool DirectX;    // --normal-convention directx
    int NormalDepth; // 8 or 16
    splat_bands Bands;
};

// Whether the options ask for a derived map.
bool derives(const cli_options &o);

// How many TIFFs the run writes: the map, its slope and its flow, each where it is one.
int count_tiffs(const cli_options &o);

// The request's fields as the command names them ("--size"), for the words of a status.
extern const field_words command_words;

enum class cli_result { run, help, version, usage };

// Reads argv into options, checking every value and how they go together. On usage, why holds
// the one line to print after "heightmap: ". threads is the default of --threads.
cli_result parse_command_line(int argc, char **argv, int threads, cli_options *options, char *why, std::size_t size);

// Takes what the input read says into the options, and checks the request again: its sides (for
// the region, and a --size that names its side); a GeoTIFF's place and cell size where the
// options give none and the output can hold them; a file of heights' scale, as the relief
// (which --relief may then not give; nor can cells in degrees). On usage, why holds the line to
// print.
cli_result take_input(cli_options *options, const map_image *input, char *why, std::size_t size);

// The words that make argv's map again, as a shell takes them, on one line: "heightmap" and each
// option argv gives (which parse_command_line took) by its long name, with its value, but those
// of the run alone (the output and its format, the derived maps and their settings, --threads,
// --quiet, --force, --show, --info), so that they are the same for any file, format and thread
// count.
std::string remake_words(int argc, char **argv);

// --help's text: every option, for a person and for help2man.
extern const char usage_text[];

#endif
