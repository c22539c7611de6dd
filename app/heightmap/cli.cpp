/*
 * Turns the command line into a cli_options, or into a message and a usage result.
 * parse_command_line runs getopt_long over the words, sends the options that are fields of the
 * request through read_field and the rest through a switch, and only then checks the combinations,
 * in an order where later checks use what earlier ones settled. With an input file, take_input
 * must follow once the image is read, to set the request's sides and check it again. remake_words
 * walks argv through the same option tables. Both walks use getopt's global variables, so they
 * must not run at the same time.
 */
#include "cli.h"

#include "classic.h"
#include "georef.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <strings.h>

// The ranges and defaults in this text are typed by hand, not taken from the code. A default
// changed elsewhere, such as the NormalDepth of 8 and the CellSize of 1 that parse_command_line
// sets, has to be changed here as well.
const char usage_text[] = "Usage: heightmap [OPTION]... -o FILE\n"
                          "  or:  heightmap [OPTION]... --show\n"
                          "Write a seamlessly tileable height map: the same seed gives the same file on\n"
                          "every platform, build and thread count.\n"
                          "\n"
                          "Output:\n"
                          "  -o, --output=FILE      write the map to FILE, as its extension says: .png (grey\n"
                          "                         PNG), .pgm (binary PGM), .r16 or .raw (16-bit samples,\n"
                          "                         least significant byte first, no header), .tif or\n"
                          "                         .tiff (grey TIFF; a GeoTIFF with --cell-size or\n"
                          "                         --origin), .exr (OpenEXR of float heights, as\n"
                          "                         --depth 32 makes them); - for standard output, which\n"
                          "                         needs --format (and no TIFF or EXR)\n"
                          "  -f, --format=FORMAT    png, pgm, r16 (also called raw), tiff or exr, whatever\n"
                          "                         the extension\n"
                          "  -d, --depth=BITS       8 or 16 bits a sample (default 16; r16 is always 16),\n"
                          "                         or 32 for a TIFF of float heights in ground units (an\n"
                          "                         EXR always holds them)\n"
                          "                         (a 16-bit sample's value before its rounding, times\n"
                          "                         --relief / 65535 times --cell-size)\n"
                          "      --compress=C       a TIFF's compression: deflate (the default, which every\n"
                          "                         TIFF reader takes) or zstd (ZStandard, which GDAL and\n"
                          "                         libtiff read: about 3.5 times as fast to compress; a\n"
                          "                         little smaller for --depth 32, an eighth larger for 16\n"
                          "                         bits)\n"
                          "      --tiled            a TIFF in tiles of 256 x 256 rather than strips, which\n"
                          "                         GIS tools read a part of fastest\n"
                          "  -e, --edge             write N + 1 samples a side, the last row and column\n"
                          "                         repeating the first (Unity's and Unreal's sizes)\n"
                          "      --flip             write the rows bottom up (Unity's row 0 is the south)\n"
                          "  -r, --region=Y,X,H,W   write only the H rows and W columns from row Y, column X\n"
                          "                         of the picture the other options describe\n"
                          "      --cell-size=SIZE   a cell's width on the ground, in the units of --origin\n"
                          "                         (default 1); with it or --origin, the file gets what\n"
                          "                         places it for GIS tools: a world file beside a PNG\n"
                          "                         (.pgw) or PGM (.wld), an ENVI header beside r16 (.hdr),\n"
                          "                         GeoTIFF's tags inside a TIFF\n"
                          "      --origin=X,Y       the picture's top-left corner on the ground (default\n"
                          "                         0,0); a region's file lies where the region does\n"
                          "      --crs=EPSG:N       the coordinate system of --origin and --cell-size, as\n"
                          "                         GeoTIFF's keys in a TIFF, in the ENVI header of r16, or\n"
                          "                         in GDAL's .aux.xml beside a PNG or PGM (from PROJ's\n"
                          "                         database, loaded for it alone)\n"
                          "\n"
                          "The map:\n"
                          "  -n, --size=N           cells a side; the map repeats every N cells (default 1024)\n"
                          "  -c, --cells=C          seed cells a side of the coarsest layer (default 4)\n"
                          "  -k, --octaves=K        layers, each with twice the seed cells of the one before;\n"
                          "                         N must be a whole multiple of C * 2^(K-1) (default: as\n"
                          "                         many as keep N / (C * 2^i) whole and at least 2)\n"
                          "  -p, --persistence=P    each layer weighs P times the one before (default 0.5)\n"
                          "  -s, --seed=S           the seed, 0 to 18446744073709551615 (default 1)\n"
                          "      --classic          octavize's own map (8-bit, 256 x 256), as its window\n"
                          "                         shows it\n"
                          "  -i, --input=FILE       a map of one's own instead (a grey PNG of any depth, a\n"
                          "                         binary PGM, r16 samples in a file named .r16 or .raw,\n"
                          "                         N x N with --size N, a TIFF of samples or heights, a\n"
                          "                         GeoTIFF's place too, or an EXR of heights), taken as\n"
                          "                         tiling both ways; heights are quantised from the lowest\n"
                          "                         to the highest, their span the relief\n"
                          "\n"
                          "Erosion (on the map, or the input; the same samples for any --threads and any\n"
                          "--region, which is eroded with a margin of 2 cells a step around it):\n"
                          "      --erode=STEPS      hydraulic steps: rain, water flowing through pipes to\n"
                          "                         the four neighbours, dissolving and depositing sediment\n"
                          "      --thermal=STEPS    thermal steps, spread evenly among the hydraulic ones:\n"
                          "                         slopes steeper than the talus slump to lower neighbours\n"
                          "      --relief=R         cell widths the full 16-bit range stands for (default 128;\n"
                          "                         with --depth 32, without a stage too: the heights' scale)\n"
                          "      --rain=R           water falling per unit of time (default 0.1)\n"
                          "      --evaporation=E    share of the water evaporating per unit of time (0.5)\n"
                          "      --capacity=K       sediment carried per unit of tilt, speed and depth (0.3)\n"
                          "      --erosion-rate=K   share of the missing load dissolved a step, 0 to 1 (0.03)\n"
                          "      --deposition-rate=K  share of the excess load settling a step, 0 to 1 (0.03)\n"
                          "      --depth-limit=D    water deeper than D carries no more than at D (0.2)\n"
                          "      --time-step=T      time a hydraulic step stands for, 0 to 1 (default 0.05)\n"
                          "      --talus=DEGREES    the steepest slope that stands, 0 to 90 (default 35)\n"
                          "      --slump=F          share of the excess over the talus moved a step (0.25)\n"
                          "\n"
                          "Rivers (on the whole map, before erosion: the same samples for any --threads\n"
                          "and any --region, which takes its part of the drained map):\n"
                          "      --rivers=STEPS     steps of uplift, drainage to the lowest ground through\n"
                          "                         every lake, stream-power incision and hillslope creep\n"
                          "      --uplift=U         cell widths the land rises per unit of time (0.0005)\n"
                          "      --incision=K       K of the incision K * A^m * S, A in cells (0.03)\n"
                          "      --concavity=M      m of the incision, above 0 up to 1 (0.45)\n"
                          "      --diffusion=D      hillslope diffusion, cells^2 per unit of time (0.05)\n"
                          "      --river-time-step=T  time a river step stands for (1); D * T <= 0.25\n"
                          "      --river-grid=G     the rivers run on at most G x G cells (default 1024): a\n"
                          "                         larger map's side is halved until it fits, and its\n"
                          "                         finer layers are added on top of the drained grid\n"
                          "\n"
                          "Derived maps (each a file of its own, made from the final map with a margin\n"
                          "of one cell that wraps as the map does: they tile, and a --region's is the\n"
                          "whole map's there; slopes from Horn's 3 x 3 gradient, heights at --relief):\n"
                          "      --slope=FILE       the slope, in degrees as floats in a .tif or .exr, or\n"
                          "                         as 16-bit samples (65535 for 90 degrees) in a .png,\n"
                          "                         .pgm or .r16\n"
                          "      --normals=FILE     tangent-space normals as an RGB .png\n"
                          "      --normal-convention=C  opengl (green up, the default) or directx (green\n"
                          "                         down)\n"
                          "      --normal-depth=BITS  8 (default) or 16 bits a channel\n"
                          "      --splat=FILE       weights of four kinds of ground, summing to 255, as an\n"
                          "                         RGBA .png: red flats, green slopes, blue rock, alpha\n"
                          "                         high ground\n"
                          "      --splat-bands=F,R,H  flats below F degrees, rock above R, high ground above\n"
                          "                         the share H of the height range (default 5,30,0.7),\n"
                          "                         each blended over 3 degrees (0.03) either side\n"
                          "      --flow=FILE        the drainage area of each cell, as the share ln A / ln N\n"
                          "                         of the map's N cells: floats in a .tif or .exr, else\n"
                          "                         16-bit samples (65535 for 1); routed over the whole map\n"
                          "                         as the rivers route it, so a --region costs the map's\n"
                          "                         whole period\n"
                          "\n"
                          "Running:\n"
                          "  -j, --threads=N        threads to compute with, 1 to 1024 (default: every\n"
                          "                         core this process may use)\n"
                          "  -q, --quiet            no progress bar on standard error\n"
                          "      --info             once the map is made, print what its samples stand for:\n"
                          "                         their range in ground units (those of --cell-size), and\n"
                          "                         the terrain sizes and scales to give Unity and Unreal\n"
                          "                         (on standard error with -o -)\n"
                          "      --force            write even to a terminal, over a read-only file, past\n"
                          "                         the free space of the file system, or over a file in\n"
                          "                         place where its folder takes no temporary\n"
                          "      --show             show the map tiled 2 x 2 in a window, scaled down to fit\n"
                          "                         the screen and shaded as relief lit from the north-west,\n"
                          "                         until a key is pressed; with -o, after the file is\n"
                          "                         written\n"
                          "  -h, --help             display this help and exit\n"
                          "  -V, --version          output version information and exit\n"
                          "\n"
                          "Exit status: 0 when the map was written (and shown), 1 when writing or showing\n"
                          "failed, 2 for a usage error. A file appears only when it is complete.\n";

// The request's fields as the command names them, in the order of map_field.
const field_words command_words = {{"--size",
                                    "--cells",
                                    "--octaves",
                                    "--persistence",
                                    "--seed",
                                    "--depth",
                                    "--edge",
                                    "--region",
                                    "--threads",
                                    "--erode",
                                    "--thermal",
                                    "--relief",
                                    "--rain",
                                    "--evaporation",
                                    "--capacity",
                                    "--erosion-rate",
                                    "--deposition-rate",
                                    "--depth-limit",
                                    "--time-step",
                                    "--talus",
                                    "--slump",
                                    "--rivers",
                                    "--uplift",
                                    "--incision",
                                    "--concavity",
                                    "--diffusion",
                                    "--river-time-step",
                                    "--river-grid"},
                                   " ",
                                   "--force"};

namespace {

// Values for the long options without a letter. They start at 256, above any character, so that
// they cannot clash with a short option's letter, and refuse_option tells the two apart by that
// limit. The order matters too: remake_words skips everything from opt_slope to opt_flow as one
// range, so an option placed between them is left out of its line.
enum : int {
    opt_flip = 256,
    opt_classic,
    opt_show,
    opt_erode,
    opt_thermal,
    opt_relief,
    opt_rain,
    opt_evaporation,
    opt_capacity,
    opt_erosion_rate,
    opt_deposition_rate,
    opt_depth_limit,
    opt_time_step,
    opt_talus,
    opt_slump,
    opt_force,
    opt_rivers,
    opt_uplift,
    opt_incision,
    opt_concavity,
    opt_diffusion,
    opt_river_time_step,
    opt_river_grid,
    opt_cell_size,
    opt_origin,
    opt_crs,
    opt_info,
    opt_slope,
    opt_normals,
    opt_normal_convention,
    opt_normal_depth,
    opt_splat,
    opt_splat_bands,
    opt_flow,
    opt_compress,
    opt_tiled
};

// An option that also has a letter carries that letter as its value, so both spellings reach the
// same code. The name of an option that sets a request field must equal its entry in command_words
// without the two dashes, since field_of joins them by name. The entry of nulls at the end stops
// getopt_long and the loops here.
const option long_options[] = {
    {"output", required_argument, nullptr, 'o'},
    {"format", required_argument, nullptr, 'f'},
    {"depth", required_argument, nullptr, 'd'},
    {"edge", no_argument, nullptr, 'e'},
    {"flip", no_argument, nullptr, opt_flip},
    {"region", required_argument, nullptr, 'r'},
    {"size", required_argument, nullptr, 'n'},
    {"cells", required_argument, nullptr, 'c'},
    {"octaves", required_argument, nullptr, 'k'},
    {"persistence", required_argument, nullptr, 'p'},
    {"seed", required_argument, nullptr, 's'},
    {"classic", no_argument, nullptr, opt_classic},
    {"threads", required_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"show", no_argument, nullptr, opt_show},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"input", required_argument, nullptr, 'i'},
    {"erode", required_argument, nullptr, opt_erode},
    {"thermal", required_argument, nullptr, opt_thermal},
    {"relief", required_argument, nullptr, opt_relief},
    {"rain", required_argument, nullptr, opt_rain},
    {"evaporation", required_argument, nullptr, opt_evaporation},
    {"capacity", required_argument, nullptr, opt_capacity},
    {"erosion-rate", required_argument, nullptr, opt_erosion_rate},
    {"deposition-rate", required_argument, nullptr, opt_deposition_rate},
    {"depth-limit", required_argument, nullptr, opt_depth_limit},
    {"time-step", required_argument, nullptr, opt_time_step},
    {"talus", required_argument, nullptr, opt_talus},
    {"slump", required_argument, nullptr, opt_slump},
    {"force", no_argument, nullptr, opt_force},
    {"rivers", required_argument, nullptr, opt_rivers},
    {"uplift", required_argument, nullptr, opt_uplift},
    {"incision", required_argument, nullptr, opt_incision},
    {"concavity", required_argument, nullptr, opt_concavity},
    {"diffusion", required_argument, nullptr, opt_diffusion},
    {"river-time-step", required_argument, nullptr, opt_river_time_step},
    {"river-grid", required_argument, nullptr, opt_river_grid},
    {"cell-size", required_argument, nullptr, opt_cell_size},
    {"origin", required_argument, nullptr, opt_origin},
    {"crs", required_argument, nullptr, opt_crs},
    {"info", no_argument, nullptr, opt_info},
    {"slope", required_argument, nullptr, opt_slope},
    {"normals", required_argument, nullptr, opt_normals},
    {"normal-convention", required_argument, nullptr, opt_normal_convention},
    {"normal-depth", required_argument, nullptr, opt_normal_depth},
    {"splat", required_argument, nullptr, opt_splat},
    {"splat-bands", required_argument, nullptr, opt_splat_bands},
    {"flow", required_argument, nullptr, opt_flow},
    {"compress", required_argument, nullptr, opt_compress},
    {"tiled", no_argument, nullptr, opt_tiled},
    {nullptr, 0, nullptr, 0},
};
// The colon in front makes getopt return ':' for a missing value and '?' for an unknown option,
// which refuse_option needs to word them differently. A colon after a letter means that the letter
// takes a value.
const char short_options[] = ":o:f:d:er:n:c:k:p:s:j:qhVi:";

// The caller's buffer for the message and its size in bytes, passed along together so that each
// check can refuse by itself.
struct reply {
    char *Why;
    std::size_t Size;
};

// Returns the usage result so that a check can write its message and leave in one return
// statement. The attribute has the compiler match the arguments against the format, which is
// parameter 2 with its values from parameter 3 on. Words typed by the user go in as arguments,
// never as the format, because a percent sign in them would be taken as a conversion.
__attribute__((format(printf, 2, 3))) cli_result refuse(const reply &r, const char *format, ...)
{
    // vsnprintf cuts a message that is too long for the buffer and still ends it with a null, as
    // long as Size is not 0.
    va_list args;
    va_start(args, format);
    std::vsnprintf(r.Why, r.Size, format, args);
    va_end(args);
    return cli_result::usage;
}

// A whole number in decimal digits alone (no sign, no space) that fits in 64 bits.
bool read_whole(const char *text, std::uint64_t *value)
{
    // This also refuses the empty text, which would pass through the loop below without a single
    // digit and come out as 0.
    if (*text < '0' || *text > '9')
        return false;
    std::uint64_t v = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        // Tests for overflow before it can happen. With v at 1844674407370955161, a digit 5 gives
        // a limit of 1844674407370955161 and passes, making the largest 64-bit value; a digit 6
        // gives a limit one lower and is refused.
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// A decimal number alone (a sign, digits with at most one point, an exponent; no space, no
// hexadecimal, no infinity), rounded to the nearest double whatever the locale: a point is a
// point even where the user's language writes a comma. One too large, or too small to be told
// from 0, is refused, and a subnormal one is taken.
bool read_real(const char *text, double *value)
{
    // The comparisons count as 0 or 1, so p steps over one sign at most. A second sign is no
    // digit, which leaves digits at 0 and gets the text refused.
    const char *p = text + (*text == '-' || *text == '+');
    std::size_t digits = std::strspn(p, "0123456789");
    p += digits;
    if (*p == '.') {
        // Digits are counted on both sides of the point together, so that "5." and ".5" are both
        // numbers while a lone "." is not.
        const std::size_t more = std::strspn(p + 1, "0123456789");
        digits += more;
        p += 1 + more;
    }
    if (digits > 0 && (*p == 'e' || *p == 'E')) {
        const char *e = p + 1 + (p[1] == '-' || p[1] == '+');
        const std::size_t exponent = std::strspn(e, "0123456789");
        // An 'e' without digits behind it is not stepped over. For "1e" p stays on the 'e', and
        // the test for the end of the text below refuses it.
        p = exponent > 0 ? e + exponent : p;
    }
    if (digits == 0 || *p != '\0')
        return false;
    // from_chars takes no leading '+'.
    const char *first = text + (*text == '+');
    double v = 0;
    // The scan above has fixed where the number ends, so from_chars must stop at the same p. Words
    // it would take by itself, such as "inf" or "nan", never get here because they have no digits.
    // A value out of the range of double comes back as an error in ec.
    const std::from_chars_result r = std::from_chars(first, p, v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != p)
        return false;
    *value = v;
    return true;
}

// The name an option goes by on the command line, for the messages.
const char *option_name(int c)
{
    // Finds the long name from the value getopt returned, so '-n' and '--size' are both called
    // "size" in messages. The '?' and ':' that getopt returns for errors match no entry and give
    // "?".
    for (const option *o = long_options; o->name != nullptr; ++o)
        if (o->val == c)
            return o->name;
    return "?";
}

// The field whose value an option gives (its long name is the field's), or map_field::count
// for the command's own options and the flags.
map_field field_of(int c)
{
    // Compares names past their leading "--". The edge field is passed over because --edge takes
    // no value: were it found here, parse_command_line would hand read_field a null text. So 'e'
    // comes back as map_field::count and is handled in the switch.
    const char *name = option_name(c);
    for (int f = 0; f < map_field_count; ++f)
        if (static_cast<map_field>(f) != map_field::edge && std::strcmp(command_words.Names[f] + 2, name) == 0)
            return static_cast<map_field>(f);
    return map_field::count;
}

// The request's check of a field, in the command's words: the value as it was typed.
cli_result refuse_request(const reply &r, const map_status &status, const char *typed)
{
    // Without a typed text, as when take_input refuses or the field was left at its default, the
    // message gets an empty pair of quotes.
    const std::string quoted = std::string("'") + (typed != nullptr ? typed : "") + "'";
    word_map_status(&status, &command_words, quoted.c_str(), r.Why, r.Size);
    return cli_result::usage;
}

// The value of a field's option into the request: a whole number, or a real one. False when
// it is no value of the field's kind at all, or one too large for where it goes (the
// request's check takes its range from there).
bool read_field(map_field f, const char *arg, map_request *q)
{
    std::uint64_t v = 0;
    double real = 0;
    // The whole reading comes first because it keeps all 64 bits of a seed, where a double would
    // round those above 2^53. If the text is not whole, or set_whole_field does not take it for
    // this field, it is read again as a real number; "1e3" goes that way, and set_real_field
    // decides about it.
    return (read_whole(arg, &v) && set_whole_field(q, f, v)) || (read_real(arg, &real) && set_real_field(q, f, real));
}

// The long option that a word starting with "--" names, whole or by a prefix of one option
// alone; null when it names none. Sets *many when the prefix fits several.
const option *find_long_option(const char *word, bool *many)
{
    // The name ends at '=' or at the end of the word, so "--size=512" is looked up as "size". The
    // word must start with "--", which the caller has tested.
    const std::size_t n = std::strcspn(word + 2, "=");
    const option *found = nullptr;
    *many = false;
    for (const option *o = long_options; o->name != nullptr; ++o) {
        if (std::strncmp(o->name, word + 2, n) != 0)
            continue;
        // A whole name wins over longer ones that start with it: "--splat" is that option although
        // "splat-bands" begins the same way.
        if (o->name[n] == '\0')
            return o;
        *many = found != nullptr;
        // The first match is kept, so that each later one finds it set and turns *many on.
        found = found != nullptr ? found : o;
    }
    return *many ? nullptr : found;
}

// Why getopt stopped at the word it was reading, whose short option (if any) is short_option.
// A short option in a cluster ("-xq") is reported as itself, not as the word before, where
// getopt's index still points.
cli_result refuse_option(const reply &r, bool missing, const char *word, int short_option)
{
    bool many = false;
    const option *o = std::strncmp(word, "--", 2) == 0 ? find_long_option(word, &many) : nullptr;
    // Decides whether to report the letter or the word. For '-xq' after '--quiet', word is
    // '--quiet' with the value 'q', not 'x', so the letter is reported. For '--size' without its
    // value, getopt gives the letter 'n', which is that option's own value, so the word is
    // reported. An ambiguous prefix belongs to no letter, hence the test of many.
    const bool is_short = short_option > 0 && short_option < 256 && (o == nullptr ? !many : o->val != short_option);
    if (is_short)
        return missing ? refuse(r, "option '-%c' needs a value", short_option)
                       : refuse(r, "unknown option '-%c'", short_option);
    // The length up to '=' is the precision for the messages below, so they show the option's name
    // without the value typed after it.
    const int n = static_cast<int>(std::strcspn(word, "="));
    if (missing)
        return refuse(r, "option '%.*s' needs a value", n, word);
    // getopt also stops at a flag that is given a value, such as "--quiet=1". The name shown is
    // the one from the table, even if only a prefix of it was typed.
    if (o != nullptr && o->has_arg == no_argument && word[n] == '=')
        return refuse(r, "option '--%s' takes no value", o->name);
    if (!many)
        return refuse(r, "unknown option '%.*s'", n, word);
    // Only a word starting with "--" can have set many, so n is at least 2 and n - 2 cannot wrap.
    // For "--ri" the list is "--rivers, --river-time-step, --river-grid", in the order of the
    // table.
    std::string candidates;
    for (const option *c = long_options; c->name != nullptr; ++c)
        if (std::strncmp(c->name, word + 2, static_cast<std::size_t>(n - 2)) == 0)
            candidates += std::string(candidates.empty() ? "" : ", ") + "--" + c->name;
    return refuse(r, "option '%.*s' is ambiguous: %s", n, word, candidates.c_str());
}

// Settles Format and Floats as well as checking them. The caller therefore runs it before
// everything that reads those two: check_derived, count_tiffs, the request's Heights and
// check_place.
cli_result check_output(const reply &r, bool format_given, cli_options *o)
{
    map_request &q = o->Request;
    if (o->Output == nullptr && !o->Show)
        return refuse(r, "no output: give -o FILE, or --show");
    // A --format given wins over the extension, and the name is then not looked at. Without it,
    // find_path_format fills in Format from the name, and a name it cannot place is refused, with
    // a message of its own for "-".
    if (o->Output != nullptr && !format_given && !find_path_format(o->Output, &o->Format)) {
        if (std::strcmp(o->Output, "-") == 0)
            return refuse(r, "-o - writes to standard output and needs --format png, pgm or r16");
        return refuse(r,
                      "%s: unknown extension: the format is taken from %s, and a name without one (a pipe's, a "
                      "device's) needs --format",
                      o->Output, map_extension_words);
    }
    if (o->Output != nullptr && (o->Format == map_format::tiff || o->Format == map_format::exr) &&
        std::strcmp(o->Output, "-") == 0)
        return refuse(r, "%s, so it needs a file, not -o -",
                      o->Format == map_format::tiff ? "a TIFF's directory follows its samples"
                                                    : "an EXR's table of blocks is filled in at its end");
    if (o->Output != nullptr && o->Format == map_format::exr) {
        // The depth bit in Given is set for 8, 16 and 32 alike, and Floats is on for 32 alone. The
        // two together single out a typed 8 or 16, so an EXR without any --depth goes through and
        // becomes one of floats below.
        if ((q.Given & field_bit(map_field::depth)) != 0 && !o->Floats)
            return refuse(r, "an EXR holds float heights: --depth 8 and 16 go with png, pgm, r16 or tiff");
        o->Floats = true;
    }
    // Follows the EXR case so that it sees Floats as that case leaves it. It also refuses --depth
    // 32 with --show alone, where no file would hold the floats.
    if (o->Floats && (o->Output == nullptr || (o->Format != map_format::tiff && o->Format != map_format::exr)))
        return refuse(r, "--depth 32 writes float heights, which a TIFF (.tif, .tiff) or an EXR (.exr) holds and "
                         "the other formats do not");
    // One bit for each field that shapes a generated map. Given records what was typed and not
    // what holds by default, so a typed value equal to the default conflicts too.
    const std::uint64_t map_fields = field_bit(map_field::size) | field_bit(map_field::cells) |
                                     field_bit(map_field::octaves) | field_bit(map_field::persistence) |
                                     field_bit(map_field::seed);
    if (o->Classic) {
        // take_classic has already set Depth to 8 but leaves Given alone, so this refuses only a
        // --depth that the user typed.
        if ((q.Given & (map_fields | field_bit(map_field::depth))) != 0)
            return refuse(r, "--classic makes octavize's own map and takes no --size, --cells, --octaves, "
                             "--persistence, --seed or --depth");
        if (o->Output != nullptr && o->Format == map_format::r16)
            return refuse(r, "--classic writes 8-bit grey levels, and r16 holds 16-bit samples only");
        if (erodes(&q) || drains(&q))
            return refuse(r, "--classic writes octavize's map as its window shows it, and takes no erosion");
    }
    // --size is taken out of the mask because it may go with --input: take_input compares it with
    // the sides of the image that was read.
    if (o->Input != nullptr && (o->Classic || (q.Given & (map_fields & ~field_bit(map_field::size))) != 0))
        return refuse(r, "--input takes the map from its file, and no --classic, --cells, --octaves, --persistence "
                         "or --seed");
    // By now a typed depth of 32 has been refused for r16 through Floats, so the only depth that
    // can fail here is 8.
    if (o->Output != nullptr && o->Format == map_format::r16 && (q.Given & field_bit(map_field::depth)) != 0 &&
        q.Depth != 16)
        return refuse(r, "r16 holds 16-bit samples only: --depth 8 goes with png, pgm or tiff");
    return cli_result::run;
}

// The file's place needs a file with a name beside which its world file or header can lie.
cli_result check_place(const reply &r, const cli_options *o)
{
    // Placed is on as soon as --cell-size, --origin or --crs was given. An input's own place is
    // not known yet; take_input adds it later under conditions of its own.
    if (!o->Placed)
        return cli_result::run;
    if (o->Output == nullptr)
        return refuse(r, "--cell-size, --origin and --crs place a file on the ground: give -o FILE");
    if (std::strcmp(o->Output, "-") == 0)
        return refuse(r, "--cell-size, --origin and --crs place a file by one beside it, and -o - has no place for "
                         "it");
    // For an EXR, --cell-size passes since it scales the heights, while a coordinate system or an
    // origin is refused.
    if (o->CrsCode != 0 && o->Format == map_format::exr)
        return refuse(r, "--crs names a coordinate system, which an EXR holds no place for: give a TIFF, PNG, PGM "
                         "or r16");
    if (o->Origin && o->Format == map_format::exr)
        return refuse(r, "an EXR holds no place on the ground: --origin goes with tiff, png, pgm or r16 (its "
                         "--cell-size scales the heights alone)");
    return cli_result::run;
}

// The n parts of text between its commas into parts: false unless it has exactly n - 1.
bool split_commas(const char *text, int n, std::string *parts)
{
    const char *p = text;
    for (int i = 0; i < n; ++i) {
        // The parts before the last end at the next comma, and the last one ends with the text.
        // "1,2" fails for three parts because a comma is missing, and "1,2,3,4" fails because the
        // last part still holds one. An empty part, as in "1,,2", passes here and is refused by
        // the number readers.
        const char *end = i < n - 1 ? std::strchr(p, ',') : p + std::strlen(p);
        if (end == nullptr || (i == n - 1 && std::strchr(p, ',') != nullptr))
            return false;
        parts[i].assign(p, end);
        // After the last part p points one past the terminating null. The loop ends there, so it
        // is not read.
        p = end + 1;
    }
    return true;
}

// X,Y: two finite numbers, as read_real reads them, no larger than 1e15 (a point on any planet,
// in any unit, held to the millimetre).
bool read_origin(const char *text, cli_options *o)
{
    std::string part[2];
    double vx = 0, vy = 0;
    // Both numbers are read and tested before anything is stored, so a refused text leaves the
    // origin in o as it was.
    if (!split_commas(text, 2, part) || !read_real(part[0].c_str(), &vx) || !read_real(part[1].c_str(), &vy) ||
        !(std::fabs(vx) <= 1e15) || !(std::fabs(vy) <= 1e15))
        return false;
    o->OriginX = vx;
    o->OriginY = vy;
    return true;
}

// F,R,H: three numbers, 0 <= F < R <= 90 and 0 <= H <= 1.
bool read_bands(const char *text, splat_bands *bands)
{
    double v[3];
    std::string part[3];
    if (!split_commas(text, 3, part))
        return false;
    for (int i = 0; i < 3; ++i)
        if (!read_real(part[i].c_str(), &v[i]))
            return false;
    // F must be strictly below R, so "30,30,0.7" is refused, while both ends of H are allowed. The
    // bands are written only after all three values have passed.
    if (!(0 <= v[0] && v[0] < v[1] && v[1] <= 90 && 0 <= v[2] && v[2] <= 1))
        return false;
    *bands = {v[0], v[1], v[2]};
    return true;
}

// Each derived map needs a file of its own, of a format that holds it; its settings go with it.
cli_result check_derived(const reply &r, bool convention_given, bool depth_given, bool bands_given, cli_options *o)
{
    // Runs before the early return below, so that a setting without its file is refused even when
    // no derived map is asked for at all.
    if ((convention_given || depth_given) && o->Normals == nullptr)
        return refuse(r, "--%s goes with --normals FILE", convention_given ? "normal-convention" : "normal-depth");
    if (bands_given && o->Splat == nullptr)
        return refuse(r, "--splat-bands goes with --splat FILE");
    if (!derives(*o))
        return cli_result::run;
    if (o->Output == nullptr)
        return refuse(r, "--slope, --normals, --splat and --flow are made beside the map: give -o FILE");
    // The order of this table carries meaning: slope and flow sit at 0 and 1 because the tests on
    // i below let those two choose a format, while normals and splat must be PNG. A new map has to
    // go on the right side of that line.
    const struct {
        const char *Name, *Path;
    } files[] = {{"slope", o->Slope}, {"flow", o->Flow}, {"normals", o->Normals}, {"splat", o->Splat}};
    for (std::size_t i = 0; i < std::size(files); ++i) {
        const char *name = files[i].Name, *path = files[i].Path;
        if (path == nullptr)
            continue;
        if (std::strcmp(path, "-") == 0)
            return refuse(r, "--%s: a derived map needs a file of its own, not -", name);
        if (std::strcmp(path, o->Output) == 0)
            return refuse(r, "--%s: '%s' is the map's own file", name, path);
        // Looks only at the entries before this one, so each pair is compared once, and the
        // message names the later entry first: the same path for slope and splat is reported as
        // --splat's.
        for (std::size_t j = 0; j < i; ++j)
            if (files[j].Path != nullptr && std::strcmp(path, files[j].Path) == 0)
                return refuse(r, "--%s: '%s' is --%s's file too", name, path, files[j].Name);
        map_format format = map_format::png;
        // The format comes from the file's own extension. --format speaks for the main map alone
        // and is not asked here.
        const bool named = find_path_format(path, &format);
        // The slope and the flow go into any format; the normals and the weights into a PNG.
        if (i < 2 && !named)
            return refuse(r, "--%s: %s: unknown extension: the format is taken from %s", name, path,
                          map_extension_words);
        if (i < 2)
            (i == 0 ? o->SlopeFormat : o->FlowFormat) = format;
        else if (!named || format != map_format::png)
            return refuse(r, "--%s: %s: %s is written as an %s PNG: name it .png", name, path,
                          i == 2 ? "a normal map" : "a splat map", i == 2 ? "RGB" : "RGBA");
    }
    return cli_result::run;
}

// Y,X,H,W: four whole numbers (their ranges are the request's to check).
bool read_region(const char *text, map_request *q)
{
    std::uint64_t v[4];
    std::string part[4];
    if (!split_commas(text, 4, part))
        return false;
    // The limit comes before the casts below, since a value above INT64_MAX has no equal in a
    // signed 64-bit number. All four parts are read before q changes, so a refused region leaves
    // the request without one.
    for (int i = 0; i < 4; ++i)
        if (!read_whole(part[i].c_str(), &v[i]) || v[i] > static_cast<std::uint64_t>(INT64_MAX))
            return false;
    q->Region = true;
    // The order is row, column, height, width: "10,20,300,400" starts at row 10 and column 20 and
    // is 300 rows high and 400 columns wide.
    q->RegionY = static_cast<std::int64_t>(v[0]);
    q->RegionX = static_cast<std::int64_t>(v[1]);
    q->RegionH = static_cast<std::int64_t>(v[2]);
    q->RegionW = static_cast<std::int64_t>(v[3]);
    return true;
}

// The values as typed, by field, for the messages.
struct typed_values {
    // Pointers to the words in argv, not copies. A field given twice keeps the later text,
    // matching the value that counts, and a field not typed holds null.
    const char *Text[map_field_count];
};

// The classic map is octavize's picture, given as its samples.
void take_classic(map_request *q)
{
    q->Samples = true;
    q->SamplesHgt = q->SamplesWid = classic_side;
    q->Depth = 8;
}

} // namespace

// Depends on the formats that check_output and check_derived settle, so it has to be called after
// both. The comparisons add up as 0 or 1 each.
int count_tiffs(const cli_options &o)
{
    return (o.Output != nullptr && o.Format == map_format::tiff) +
           (o.Slope != nullptr && o.SlopeFormat == map_format::tiff) +
           (o.Flow != nullptr && o.FlowFormat == map_format::tiff);
}

// True when at least one derived map has a file. Besides check_derived, parse_command_line asks
// this to decide whether the request needs its Heights even for a map of plain samples.
bool derives(const cli_options &o)
{
    return o.Slope != nullptr || o.Normals != nullptr || o.Splat != nullptr || o.Flow != nullptr;
}

// Second half of parse_command_line for an --input: it needs the options that call filled in and
// the image read from o->Input. It can still refuse, so its result has to be looked at before the
// map is made.
cli_result take_input(cli_options *o, const map_image *input, char *why, std::size_t size)
{
    const reply r = {why, size};
    map_request &q = o->Request;
    q.SamplesWid = input->Wid;
    q.SamplesHgt = input->Hgt;
    // The file's place goes where a file can lie beside the map's, or in it; the options' own
    // place first.
    const bool placeable =
        o->Output != nullptr && std::strcmp(o->Output, "-") != 0 && (o->Format != map_format::exr || o->Origin);
    // check_place ran before the input was read and will not see a place that comes from it. The
    // condition placeable therefore asks here for the named output file that such a place needs.
    if (input->Placed && placeable) {
        // CellSize starts at 1, which a user may also type, so CellSizeGiven is what tells whether
        // the option or the input's own size counts. In the same way a --crs keeps the Keys that o
        // has.
        o->CellSize = o->CellSizeGiven ? o->CellSize : input->CellSize;
        o->Keys = o->CrsCode != 0 ? o->Keys : input->Keys;
        if (!o->Origin && o->Format != map_format::exr) {
            o->OriginX = input->OriginX;
            o->OriginY = input->OriginY;
        }
        o->Placed = true;
    }
    if (input->Heights) {
        if ((q.Given & field_bit(map_field::relief)) != 0)
            return refuse(r, "--relief: %s holds heights, whose range is its relief", o->Input);
        if (input->Degrees)
            return refuse(r,
                          "%s holds heights over cells in degrees: warp it to a projected coordinate system "
                          "first (gdalwarp -t_srs)",
                          o->Input);
        // The relief in cells, within the range --relief takes.
        const double relief = input->Unit * 65535.0 / o->CellSize;
        // Unit is the height of one step of 65535, so a Unit of 0.02 spans 1310.7, and over cells
        // 10 wide that is a relief of 131.07 cells. The division follows the lines above because
        // they may have replaced CellSize. With the range negated as a whole, a relief that is not
        // a number is refused too.
        if (!(relief >= 0.01 && relief <= 1e6))
            return refuse(r,
                          "%s: its heights span %.9g over cells %.9g wide, a relief of %.9g cells, where 0.01 to "
                          "1000000 are taken: give --cell-size in its heights' units",
                          o->Input, input->Unit * 65535.0, o->CellSize, relief);
        o->HeightUnit = input->Unit;
        o->Base = input->Base;
        q.Erode.Relief = static_cast<float>(relief);
    }
    // An explicit --size N demands an input of exactly N x N. Without it the input's own sides
    // stand, and they need not be equal.
    if ((q.Given & field_bit(map_field::size)) != 0 && (q.SamplesWid != q.Map.Size || q.SamplesHgt != q.Map.Size))
        return refuse(r, "--size %lld, and %s is %lld x %lld", static_cast<long long>(q.Map.Size), o->Input,
                      static_cast<long long>(q.SamplesWid), static_cast<long long>(q.SamplesHgt));
    // The check in parse_command_line ran before the sides were known, so the request is checked
    // again with them and with the relief just set.
    const map_status s = check_map_request(&q);
    return s.Fault != map_fault::none ? refuse_request(r, s, nullptr) : cli_result::run;
}

namespace {

// A word as a shell takes it again: as it is where it holds nothing but letters, digits and the
// marks that need no quotes; else in single quotes, or, where it holds a control character (a
// line break in a file name), as $'...' with those as \xHH, so that it stays on one line.
std::string shell_word(const std::string &word)
{
    // An empty word cannot stay bare, since the shell would drop it, and falls through to become a
    // pair of quotes. Marks outside this list, a space or a tilde for example, lead to quoting.
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                "-_=+,./:@%") == std::string::npos)
        return word;
    // The cast matters where char is signed: a byte of 0x80 or more, as in a UTF-8 name, would be
    // negative there and pass for a control character.
    const bool control =
        std::any_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    std::string quoted = control ? "$'" : "'";
    for (const char c : word) {
        const auto u = static_cast<unsigned char>(c);
        if (!control) {
            // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped
            // one and opens them again: it's becomes 'it'\''s'.
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        } else if (u < 0x20 || u == 0x7f) {
            char hex[5];
            // Four characters and the null fill hex exactly. There are always two digits because
            // the shell reads at most two after \x: a line break followed by the letter a gives
            // \x0aa, which reads back as those two characters.
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            quoted += hex;
        } else {
            // Within $'...' the backslash starts an escape, so here it needs one of its own as
            // well as the quote.
            quoted += c == '\\' || c == '\'' ? std::string("\\") + c : std::string(1, c);
        }
    }
    return quoted + "'";
}

} // namespace

// Rebuilds a command line from the options that bear on the map, each by its full long name, so
// "-n 512" comes out as "--size 512". It is meant for words parse_command_line has accepted: an
// unknown option would come out as "--?".
std::string remake_words(int argc, char **argv)
{
    std::string line = "heightmap";
    // getopt keeps its position in globals, and an earlier walk leaves optind at the end of argv.
    // Without the reset the loop would find no options.
    opterr = 0;
    optind = 1;
    for (int c; (c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1;) {
        // Leaves out the main file's name and format, how the program runs, and the derived maps.
        // The last test relies on the order of the enum, where the options for normals and splat
        // lie between opt_slope and opt_flow. --compress and --tiled come after that range and are
        // kept.
        if (c == 'o' || c == 'f' || c == 'j' || c == 'q' || c == opt_force || c == opt_show || c == opt_info ||
            (c >= opt_slope && c <= opt_flow))
            continue;
        // Options keep their order, so where one is repeated the last still counts. The value
        // follows as a word of its own, which also works for one starting with a minus, such as
        // "--origin -5,3", because getopt takes the next word as a required value whatever it
        // looks like.
        line += std::string(" --") + option_name(c);
        if (optarg != nullptr)
            line += " " + shell_word(optarg);
    }
    return line;
}

// Fills o from scratch and writes to why only when it refuses. Names such as Output and Input
// point into argv, which must therefore outlive o. A result of run with an --input set still
// leaves take_input to be called.
cli_result parse_command_line(int argc, char **argv, int threads, cli_options *o, char *why, std::size_t size)
{
    const reply r = {why, size};
    *o = cli_options{};
    map_request &q = o->Request;
    q = default_map_request(threads);
    // The defaults that belong to the command alone, beside those of the request. They must agree
    // with usage_text.
    o->CellSize = 1;
    o->NormalDepth = 8;
    o->Bands = default_splat_bands;
    typed_values typed = {};
    bool format_given = false, convention_given = false, normal_depth_given = false, bands_given = false,
         compress_given = false;
    opterr = 0; // the messages are ours, on one line
    optind = 1;
    // The loop only gathers values and checks each by itself; rules between options wait until it
    // has ended, so the order in which options are typed does not matter to them.
    for (int c; (c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1;) {
        const char *arg = optarg;
        // Options that set a request field are handled before the switch. An option that is no
        // field, including getopt's '?' and ':', gives map_field::count and goes on to the switch.
        const map_field f = field_of(c);
        if (f == map_field::region) {
            typed.Text[static_cast<int>(f)] = arg;
            // A region never sets its bit in Given; q.Region is what marks it as present. Text
            // that is not four whole numbers is worded as the field's own range error.
            if (!read_region(arg, &q))
                return refuse_request(r, field_status(map_fault::out_of_range, f), arg);
            continue;
        }
        if (f == map_field::depth) {
            // 32 is the file's alone: the map is made as for 16-bit samples.
            std::uint64_t v = 0;
            if (!read_whole(arg, &v) || (v != 8 && v != 16 && v != 32))
                return refuse(r, "--depth: '%s' is neither 8, 16 nor 32 (float heights, in a TIFF or an EXR)", arg);
            q.Given |= field_bit(f);
            q.Depth = v == 32 ? 16 : static_cast<int>(v);
            // Assigned each time, not only switched on, so that "--depth 32 --depth 8" ends with 8
            // bits and no floats.
            o->Floats = v == 32;
            continue;
        }
        if (f != map_field::count) {
            // The text is kept even when the value reads well, because check_map_request may still
            // refuse it after the loop, and the message then quotes what was typed.
            typed.Text[static_cast<int>(f)] = arg;
            q.Given |= field_bit(f);
            if (!read_field(f, arg, &q))
                return refuse_request(r, field_status(map_fault::out_of_range, f), arg);
            continue;
        }
        switch (c) {
        case 'o':
        case 'i':
            // An empty name comes easily from a shell variable that is not set. It is refused here
            // because the later checks only ask whether the pointer is null.
            if (*arg == '\0')
                return refuse(r, "--%s: the name is empty", option_name(c));
            (c == 'o' ? o->Output : o->Input) = arg;
            break;
        case 'f':
            if (!find_format(arg, &o->Format))
                return refuse(r, "--format: '%s' is none of png, pgm, r16, raw, tiff and exr", arg);
            // Format alone cannot show that it was chosen, so the flag tells check_output to leave
            // it and not look at the extension.
            format_given = true;
            break;
        case 'e':
            q.Edge = true;
            break;
        case opt_flip:
            q.Flip = true;
            break;
        case opt_classic:
            o->Classic = true;
            break;
        case 'q':
            o->Quiet = true;
            break;
        case opt_show:
            o->Show = true;
            break;
        case opt_force:
            o->Force = true;
            break;
        case opt_info:
            o->Info = true;
            break;
        case opt_cell_size: {
            // This c is the number read and hides the option's own c until the case ends.
            double c = 0;
            if (!read_real(arg, &c) || !is_cell_size(c))
                return refuse(r, "--cell-size: '%s' is not a number above 0, up to 1000000000", arg);
            o->CellSize = c;
            o->Placed = true;
            o->CellSizeGiven = true;
            break;
        }
        case opt_crs: {
            unsigned code = 0;
            const char *end = arg + std::strlen(arg);
            const bool epsg = strncasecmp(arg, "EPSG:", 5) == 0;
            // The tests run left to right, so arg + 5 is used only once the prefix is known to be
            // there. Anything left after the digits keeps ptr from reaching end. A number too
            // large for unsigned does reach it but leaves code at 0, which the range refuses, as
            // it would an empty N.
            if (!epsg || std::from_chars(arg + 5, end, code).ptr != end || end == arg + 5 || code < 1 || code > 65535)
                return refuse(r, "--crs: '%s' is not EPSG:N, N a code from 1 to 65535", arg);
            o->CrsCode = static_cast<int>(code);
            o->Placed = true;
            break;
        }
        case opt_origin:
            if (!read_origin(arg, o))
                return refuse(r, "--origin: '%s' is not X,Y: two numbers, each within 1e15 of 0", arg);
            o->Placed = true;
            o->Origin = true;
            break;
        case opt_slope:
        case opt_normals:
        case opt_splat:
        case opt_flow:
            if (*arg == '\0')
                return refuse(r, "--%s: the name is empty", option_name(c));
            (c == opt_slope ? o->Slope : c == opt_normals ? o->Normals : c == opt_splat ? o->Splat : o->Flow) = arg;
            break;
        case opt_normal_convention:
            if (std::strcmp(arg, "opengl") != 0 && std::strcmp(arg, "directx") != 0)
                return refuse(r, "--normal-convention: '%s' is neither opengl nor directx", arg);
            o->DirectX = std::strcmp(arg, "directx") == 0;
            convention_given = true;
            break;
        case opt_compress:
            if (std::strcmp(arg, "deflate") != 0 && std::strcmp(arg, "zstd") != 0)
                return refuse(r, "--compress: '%s' is neither deflate nor zstd", arg);
            // Only two words get past the test above, so the first letter is enough to tell them
            // apart; --normal-depth below does the same with its first digit.
            o->Codec = arg[0] == 'z' ? tiff_codec::zstd : tiff_codec::deflate;
            compress_given = true;
            break;
        case opt_tiled:
            o->Tiled = true;
            break;
        case opt_normal_depth:
            if (std::strcmp(arg, "8") != 0 && std::strcmp(arg, "16") != 0)
                return refuse(r, "--normal-depth: '%s' is neither 8 nor 16", arg);
            o->NormalDepth = arg[0] == '8' ? 8 : 16;
            normal_depth_given = true;
            break;
        case opt_splat_bands:
            if (!read_bands(arg, &o->Bands))
                return refuse(r, "--splat-bands: '%s' is not F,R,H: degrees 0 <= F < R <= 90, and a share 0 <= H <= 1",
                              arg);
            bands_given = true;
            break;
        case 'h':
            // Ends the walk at once: "--help --size x" gives the help, while "--size x --help" is
            // refused at the size before --help is reached.
            return cli_result::help;
        case 'V':
            return cli_result::version;
        case ':':
        default:
            // optind is at least 1, so the index is valid even when the first word fails; for a
            // leading "-xq" it may be the program's name, which refuse_option passes over in
            // favour of the letter in optopt.
            return refuse_option(r, c == ':', argv[optind - 1], optopt);
        }
    }
    // getopt_long by default moves words that are no options to the end of argv, so the first of
    // them stands at optind once the options are through.
    if (optind < argc)
        return refuse(r, "unexpected argument '%s'", argv[optind]);
    // Comes before check_output, which then sees Depth at 8, and before the request's check, which
    // needs the sides of the samples.
    if (o->Classic)
        take_classic(&q);
    // An input's sides are known once it is read (take_input); until then the request
    // holds no map of its own.
    q.Samples = q.Samples || o->Input != nullptr;
    // The output first: it says whether float heights are made, which take the relief.
    cli_result out = check_output(r, format_given, o);
    // Runs only when the output passed, and keeps the first refusal, so that a later check does
    // not write over its message.
    out = out == cli_result::run ? check_derived(r, convention_given, normal_depth_given, bands_given, o) : out;
    if (out != cli_result::run)
        return out;
    // Needs the formats of all three files, which the two checks above have just settled. When
    // both options were given the message names --compress.
    if ((compress_given || o->Tiled) && count_tiffs(*o) == 0)
        return refuse(r, "--%s sets how a TIFF is stored, and neither -o, --slope nor --flow names one",
                      compress_given ? "compress" : "tiled");
    // Float heights and derived maps both take the relief, with a stage or without.
    q.Heights = o->Floats || derives(*o);
    const map_status s = check_map_request(&q);
    // The status names the field at fault, and its typed text goes into the message.
    if (s.Fault != map_fault::none)
        return refuse_request(r, s, typed.Text[static_cast<int>(s.Field)]);
    // Overrules nobody's choice: with r16, check_output has refused both a typed 8 and --classic,
    // which would want 8 bits.
    if (o->Format == map_format::r16 && o->Output != nullptr)
        q.Depth = 16;
    return check_place(r, o);
}
