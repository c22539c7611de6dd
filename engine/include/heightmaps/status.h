// status: why a call of the engine failed, or a request was refused: one code and the numbers
// that explain it, for every failure, and the one function that words it.
#ifndef HEIGHTMAP_STATUS_H
#define HEIGHTMAP_STATUS_H

#include <cstddef>
#include <cstdint>

// What a request holds, one by one, for the checks to name.
enum class map_field : unsigned char {
    size,
    cells,
    octaves,
    persistence,
    seed,
    depth,
    edge,
    region,
    threads,
    erode,
    thermal,
    relief,
    rain,
    evaporation,
    capacity,
    erosion_rate,
    deposition_rate,
    depth_limit,
    time_step,
    talus,
    slump,
    rivers,
    uplift,
    incision,
    concavity,
    diffusion,
    river_time_step,
    river_grid,
    count
};
constexpr int map_field_count = static_cast<int>(map_field::count);
constexpr std::uint64_t field_bit(map_field f) { return std::uint64_t{1} << static_cast<int>(f); }

enum class map_fault : unsigned char {
    none,
    // A request's (check_map_request in request.h), naming the fields at fault:
    out_of_range,   // Field is outside its range (describe_field_range)
    not_a_multiple, // the size N[0] is no whole multiple of N[1], the finest layer's side (N[2]
                    // seed cells times 2^N[3], or twice them when N[3] < 0); N[4] and N[5] the
                    // multiples below (0: none) and above; N[6] 1 when the picture has its edge
    too_many_seeds, // N[0] seed cells and N[1] layers make a finest layer larger than any size
    goes_with,      // Field is given, and none of the stages it is a parameter of (Other) runs
    too_fast,       // Field at X[0] with Other at X[1]: more evaporation than the water of a
                    // step, or creep past its stable rate
    region_outside, // the region N[0], N[1], N[2], N[3] leaves the picture of N[4] x N[5]
    // A call's:
    no_memory,      // the heap refused the working memory
    canceled,       // the progress callback stopped the call
    beyond_memory,  // N[3] bytes (-1: more than an address space holds), past the N[4] this
                    // process may use (N[5]: 0 the machine's, 1 its cgroup's limit, 2 what its
                    // address-space limit leaves), for N[0] x N[1] cells (0 x 0: bare bytes),
                    // with a margin when N[2] is 1, or of samples when it is 2
    too_many_cells, // N[0] x N[1] cells to route at once, more than the N[2] the rivers' grid holds
    // A file's (the io beside the engine):
    system,          // the system's errno N[0]
    not_regular,     // a device, a pipe or a socket, where a file of known size is read
    empty_file,      // no bytes at all
    unknown_kind,    // neither a PNG nor a PGM, and not named as r16
    bad_sides,       // N[0] x N[1] samples, a side outside 1 to N[2]
    unreadable_png,  // libpng's own words in Text
    colour_png,      // RGB or a palette, not grey
    claims_too_much, // a header of N[0] x N[1] samples, more than the N[2] bytes of the file hold
    png_rows,        // rows that do not read as N[0] grey samples
    cut_short,       // the file ends after N[0] of its N[1] x N[2] samples
    pgm_header,      // no P5, width, height and largest value from 1 to 65535
    sample_above,    // sample N[0] is N[1], above the largest value N[2]
    no_square,       // N[0] bytes are no square of 16-bit samples (and no size was given)
    wrong_bytes,     // N[0] bytes, where an N[1] x N[1] r16 map has N[2]
    shrank,          // the file ended after N[0] of its N[1] bytes while it was read
    unreadable_tiff, // libtiff's own words in Text
    unreadable_exr,  // OpenEXR's own words in Text
    not_a_map,       // a TIFF or EXR that holds no single channel of heights or grey (Text: what)
    no_heights,      // N[0] x N[1] cells, and none holds a height (each NaN or the no-data value)
    odd_cells,       // a GeoTIFF's cells of X[0] x X[1], where cells are square and north up
    // The output file's:
    terminal,     // a terminal, where a map is binary
    read_only,    // a file that may not be written
    no_temporary, // no temporary can be made beside it, for the errno N[0]
    no_new_file,  // its folder takes no new file (errno N[0]), and a file is replaced only whole
    no_room,      // N[0] bytes needed, N[1] free on its file system
    foreign_link, // another user's link in a shared folder
    foreign_node, // another user's pipe or device (Text) in a shared folder
};

struct map_status {
    map_fault Fault;
    map_field Field, Other;
    std::int64_t N[7];
    double X[2];
    char Text[128]; // a library's own words, where it gave some
};

// A status of fault alone, with no field or number (map_fault::none: success).
constexpr map_status make_status(map_fault fault) { return {fault, map_field::count, map_field::count, {}, {}, {}}; }
constexpr bool failed(const map_status &status) { return status.Fault != map_fault::none; }

// A request's fault about field (and other, where it names a second one).
constexpr map_status field_status(map_fault fault, map_field field, map_field other = map_field::count)
{
    map_status s = make_status(fault);
    s.Field = field;
    s.Other = other;
    return s;
}

// The system's errno reason as a status: map_fault::system, with EIO for a call that failed
// and left no reason.
map_status system_status(int reason);

// How a front end names the fields in its messages: Names[field] alone ("--size", "size"), and
// Joiner between a name and a value ("--size 100", "size=100"). Names[edge] is the word that
// asks for the edge ("--edge", "edge=True"), and Force the one that writes a file that is
// otherwise refused ("--force"), or null where the front end has none.
struct field_words {
    const char *Names[map_field_count];
    const char *Joiner;
    const char *Force;
};

// status in words, into out (of size bytes, cut short if need be): "NAME: VALUE is not ...",
// "NAME=VALUE is no whole multiple of ...", "Cannot allocate memory", "9000 x 9000 cells take
// 4.2 GiB of memory, more than ...". words names the fields of a request's faults (it may be
// null for a call's), and value is the field's value as the front end took it ("'100'" on a
// command line, "100" in Python) where the fault is out_of_range.
void word_map_status(const map_status *status, const field_words *words, const char *value, char *out,
                     std::size_t size);

#endif
