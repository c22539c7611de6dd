#include "cli.h"

#include "classic.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

const char usage_text[] = "Usage: heightmap [OPTION]... -o FILE\n"
                          "  or:  heightmap [OPTION]... --show\n"
                          "Write a seamlessly tileable height map: the same seed gives the same file on\n"
                          "every platform, build and thread count.\n"
                          "\n"
                          "Output:\n"
                          "  -o, --output=FILE      write the map to FILE, as its extension says: .png (grey\n"
                          "                         PNG), .pgm (binary PGM), .r16 or .raw (16-bit samples,\n"
                          "                         least significant byte first, no header); - for\n"
                          "                         standard output, which needs --format\n"
                          "  -f, --format=FORMAT    png, pgm, or r16 (also called raw), whatever the\n"
                          "                         extension\n"
                          "  -d, --depth=BITS       8 or 16 bits a sample (default 16; r16 is always 16)\n"
                          "  -e, --edge             write N + 1 samples a side, the last row and column\n"
                          "                         repeating the first (Unity's and Unreal's sizes)\n"
                          "      --flip             write the rows bottom up (Unity's row 0 is the south)\n"
                          "  -r, --region=Y,X,H,W   write only the H rows and W columns from row Y, column X\n"
                          "                         of the picture the other options describe\n"
                          "      --cell-size=SIZE   a cell's width on the ground, in the units of --origin\n"
                          "                         (default 1); with it or --origin, the file gets what\n"
                          "                         places it for GIS tools: a world file beside a PNG\n"
                          "                         (.pgw) or PGM (.wld), an ENVI header beside r16 (.hdr)\n"
                          "      --origin=X,Y       the picture's top-left corner on the ground (default\n"
                          "                         0,0); a region's file lies where the region does\n"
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
                          "                         binary PGM, or r16 samples in a file named .r16 or .raw,\n"
                          "                         N x N with --size N), taken as tiling both ways\n"
                          "\n"
                          "Erosion (on the map, or the input; the same samples for any --threads and any\n"
                          "--region, which is eroded with a margin of 2 cells a step around it):\n"
                          "      --erode=STEPS      hydraulic steps: rain, water flowing through pipes to\n"
                          "                         the four neighbours, dissolving and depositing sediment\n"
                          "      --thermal=STEPS    thermal steps, spread evenly among the hydraulic ones:\n"
                          "                         slopes steeper than the talus slump to lower neighbours\n"
                          "      --relief=R         cell widths the full 16-bit range stands for (default 128)\n"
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

namespace {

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
    opt_info
};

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
    {"info", no_argument, nullptr, opt_info},
    {nullptr, 0, nullptr, 0},
};
const char short_options[] = ":o:f:d:er:n:c:k:p:s:j:qhVi:";

// The erosion's real-valued parameters: where each goes, and the range it must lie in (from
// Lo, or above it when LoOpen, to Hi, or below it when HiOpen).
struct real_option {
    float erode_params::*Field; // or, when null,
    float river_params::*River;
    double Lo, Hi;
    const char *Range; // the range in words, for the message
    int Id;
    bool LoOpen, HiOpen;
};
const real_option real_options[] = {
    {&erode_params::Relief, nullptr, 1e-2, 1e6, "from 0.01 to 1000000", opt_relief, false, false},
    {&erode_params::Rain, nullptr, 0, 1e3, "from 0 to 1000", opt_rain, false, false},
    {&erode_params::Evaporation, nullptr, 0, 1e3, "from 0 to 1000", opt_evaporation, false, false},
    {&erode_params::Capacity, nullptr, 0, 10, "from 0 to 10", opt_capacity, false, false},
    {&erode_params::Erosion, nullptr, 0, 1, "from 0 to 1", opt_erosion_rate, false, false},
    {&erode_params::Deposition, nullptr, 0, 1, "from 0 to 1", opt_deposition_rate, false, false},
    {&erode_params::DepthLimit, nullptr, 1e-4, 1e6, "from 0.0001 to 1000000", opt_depth_limit, false, false},
    {&erode_params::TimeStep, nullptr, 1e-4, 1, "from 0.0001 to 1", opt_time_step, false, false},
    {&erode_params::Talus, nullptr, 0, 90, "from 0 to below 90", opt_talus, false, true},
    {&erode_params::Slump, nullptr, 0, 1, "from 0 to 1", opt_slump, false, false},
    {nullptr, &river_params::Uplift, 0, 1e3, "from 0 to 1000", opt_uplift, false, false},
    {nullptr, &river_params::Incision, 0, 1e3, "from 0 to 1000", opt_incision, false, false},
    {nullptr, &river_params::Concavity, 0, 1, "above 0, up to 1", opt_concavity, true, false},
    {nullptr, &river_params::Diffusion, 0, 1e3, "from 0 to 1000", opt_diffusion, false, false},
    {nullptr, &river_params::TimeStep, 1e-4, 1e4, "from 0.0001 to 10000", opt_river_time_step, false, false},
};

struct reply {
    char *Why;
    std::size_t Size;
};

__attribute__((format(printf, 2, 3))) cli_result refuse(const reply &r, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(r.Why, r.Size, format, args);
    va_end(args);
    return cli_result::usage;
}

// A whole number in decimal digits alone (no sign, no space) from lo to hi.
bool read_whole(const char *text, std::uint64_t lo, std::uint64_t hi, std::uint64_t *value)
{
    if (*text < '0' || *text > '9')
        return false;
    std::uint64_t v = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return v >= lo && v <= hi;
}

// A decimal number alone (a sign, digits with at most one point, an exponent; no space, no
// hexadecimal, no infinity), rounded to the nearest double whatever the locale: a point is a
// point even where the user's language writes a comma. One too large, or too small to be told
// from 0, is refused, and a subnormal one is taken.
bool read_real(const char *text, double *value)
{
    const char *p = text + (*text == '-' || *text == '+');
    std::size_t digits = std::strspn(p, "0123456789");
    p += digits;
    if (*p == '.') {
        const std::size_t more = std::strspn(p + 1, "0123456789");
        digits += more;
        p += 1 + more;
    }
    if (digits > 0 && (*p == 'e' || *p == 'E')) {
        const char *e = p + 1 + (p[1] == '-' || p[1] == '+');
        const std::size_t exponent = std::strspn(e, "0123456789");
        p = exponent > 0 ? e + exponent : p;
    }
    if (digits == 0 || *p != '\0')
        return false;
    // from_chars takes no leading '+'.
    const char *first = text + (*text == '+');
    double v = 0;
    const std::from_chars_result r = std::from_chars(first, p, v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != p)
        return false;
    *value = v;
    return true;
}

// The name an option goes by on the command line, for the messages.
const char *option_name(int c)
{
    for (const option *o = long_options; o->name != nullptr; ++o)
        if (o->val == c)
            return o->name;
    return "?";
}

// One of real_options into o. False, with the reason in r, when arg is out of its range.
bool read_erode_param(const reply &r, int c, const char *arg, cli_options *o)
{
    for (const real_option &ro : real_options) {
        if (ro.Id != c)
            continue;
        double v = 0;
        if (!read_real(arg, &v) || (ro.LoOpen ? !(v > ro.Lo) : !(v >= ro.Lo)) ||
            (ro.HiOpen ? !(v < ro.Hi) : !(v <= ro.Hi))) {
            refuse(r, "--%s: '%s' is not a number %s", option_name(c), arg, ro.Range);
            return false;
        }
        if (ro.Field != nullptr)
            o->Erode.*ro.Field = static_cast<float>(v);
        else
            o->Rivers.*ro.River = static_cast<float>(v);
        return true;
    }
    return false;
}

// The long option that a word starting with "--" names, whole or by a prefix of one option
// alone; null when it names none. Sets *many when the prefix fits several.
const option *find_long_option(const char *word, bool *many)
{
    const std::size_t n = std::strcspn(word + 2, "=");
    const option *found = nullptr;
    *many = false;
    for (const option *o = long_options; o->name != nullptr; ++o) {
        if (std::strncmp(o->name, word + 2, n) != 0)
            continue;
        if (o->name[n] == '\0')
            return o;
        *many = found != nullptr;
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
    const bool is_short = short_option > 0 && short_option < 256 && (o == nullptr ? !many : o->val != short_option);
    if (is_short)
        return missing ? refuse(r, "option '-%c' needs a value", short_option)
                       : refuse(r, "unknown option '-%c'", short_option);
    const int n = static_cast<int>(std::strcspn(word, "="));
    if (missing)
        return refuse(r, "option '%.*s' needs a value", n, word);
    if (o != nullptr && o->has_arg == no_argument && word[n] == '=')
        return refuse(r, "option '--%s' takes no value", o->name);
    if (!many)
        return refuse(r, "unknown option '%.*s'", n, word);
    std::string candidates;
    for (const option *c = long_options; c->name != nullptr; ++c)
        if (std::strncmp(c->name, word + 2, static_cast<std::size_t>(n - 2)) == 0)
            candidates += std::string(candidates.empty() ? "" : ", ") + "--" + c->name;
    return refuse(r, "option '%.*s' is ambiguous: %s", n, word, candidates.c_str());
}

struct given {
    bool Size, Cells, Octaves, Persistence, Seed, Depth, Format;
    int ErodeParam; // the last erosion parameter given, or 0
    int RiverParam; // the last river parameter given, or 0
};

// "--size N is no whole multiple of STEP (WHY): A or B would work", naming the multiples of
// step on either side of the size (only the one above when none lies below). A size one past
// a multiple is most often a sample count (Unity's 1025, 2049): without --edge, the message
// says that the multiple with --edge writes that many.
cli_result refuse_size(const reply &r, std::int64_t size, std::int64_t step, const char *why, bool edge)
{
    const auto n = static_cast<long long>(size), s = static_cast<long long>(step), below = n / s * s;
    if (below == 0)
        return refuse(r, "--size %lld is no whole multiple of %lld (%s): %lld would work", n, s, why, s);
    if (!edge && below == n - 1)
        return refuse(r,
                      "--size %lld is no whole multiple of %lld (%s): %lld or %lld would work, and --size %lld "
                      "--edge writes %lld samples a side",
                      n, s, why, below, below + s, below, n);
    return refuse(r, "--size %lld is no whole multiple of %lld (%s): %lld or %lld would work", n, s, why, below,
                  below + s);
}

cli_result check_map(const reply &r, const given &g, cli_options *o)
{
    map_def &m = o->Map;
    char why[64];
    if (!g.Octaves) {
        m.Octaves = count_octaves(m.Size, m.Cells);
        std::snprintf(why, sizeof why, "twice --cells %lld", static_cast<long long>(m.Cells));
        return m.Octaves == 0 ? refuse_size(r, m.Size, 2 * m.Cells, why, o->Edge) : cli_result::run;
    }
    const std::int64_t finest = m.Cells << (m.Octaves - 1); // the finest layer's seed side
    if (finest > max_map_size)
        return refuse(r, "--cells %lld and --octaves %d ask for more seed cells than any size holds",
                      static_cast<long long>(m.Cells), m.Octaves);
    std::snprintf(why, sizeof why, "--cells %lld times 2^%d", static_cast<long long>(m.Cells), m.Octaves - 1);
    return m.Size % finest != 0 ? refuse_size(r, m.Size, finest, why, o->Edge) : cli_result::run;
}

cli_result check_output(const reply &r, const given &g, cli_options *o)
{
    if (o->Output == nullptr && !o->Show)
        return refuse(r, "no output: give -o FILE, or --show");
    if (o->Output != nullptr && !g.Format && !find_path_format(o->Output, &o->Format)) {
        if (std::strcmp(o->Output, "-") == 0)
            return refuse(r, "-o - writes to standard output and needs --format png, pgm or r16");
        return refuse(r,
                      "%s: unknown extension: the format is taken from .png, .pgm, .r16 or .raw, and a name "
                      "without one (a pipe's, a device's) needs --format",
                      o->Output);
    }
    if (o->Classic) {
        if (g.Size || g.Cells || g.Octaves || g.Persistence || g.Seed || g.Depth)
            return refuse(r, "--classic makes octavize's own map and takes no --size, --cells, --octaves, "
                             "--persistence, --seed or --depth");
        if (o->Output != nullptr && o->Format == map_format::r16)
            return refuse(r, "--classic writes 8-bit grey levels, and r16 holds 16-bit samples only");
        o->Depth = 8;
    }
    if (o->Output != nullptr && o->Format == map_format::r16 && g.Depth && o->Depth != 16)
        return refuse(r, "r16 holds 16-bit samples only: --depth 8 goes with png or pgm");
    if (o->Format == map_format::r16)
        o->Depth = 16;
    return o->Input == nullptr ? check_region(o, r.Why, r.Size) : cli_result::run;
}

// The file's place needs a file with a name beside which its world file or header can lie.
cli_result check_place(const reply &r, const cli_options *o)
{
    if (!o->Placed)
        return cli_result::run;
    if (o->Output == nullptr)
        return refuse(r, "--cell-size and --origin place a file on the ground: give -o FILE");
    if (std::strcmp(o->Output, "-") == 0)
        return refuse(r, "--cell-size and --origin place a file by one beside it, and -o - has no place for it");
    return cli_result::run;
}

cli_result check_erosion(const reply &r, const given &g, cli_options *o)
{
    const erode_params &e = o->Erode;
    o->Eroding = e.Hydraulic > 0 || e.Thermal > 0;
    if (g.ErodeParam != 0 && !o->Eroding &&
        !((g.ErodeParam == opt_relief || g.ErodeParam == opt_talus) && o->Rivers.Steps > 0))
        return refuse(r, "--%s goes with --erode or --thermal", option_name(g.ErodeParam));
    if (static_cast<double>(e.TimeStep) * e.Evaporation > 1.0)
        return refuse(r, "--evaporation %g at --time-step %g would take more water than a cell holds in a step",
                      static_cast<double>(e.Evaporation), static_cast<double>(e.TimeStep));
    const river_params &rv = o->Rivers;
    o->Rivering = rv.Steps > 0;
    if (g.RiverParam != 0 && !o->Rivering)
        return refuse(r, "--%s goes with --rivers", option_name(g.RiverParam));
    if (static_cast<double>(rv.Diffusion) * rv.TimeStep > 0.25)
        return refuse(r, "--diffusion %g at --river-time-step %g is more than 0.25, past which creep is unstable",
                      static_cast<double>(rv.Diffusion), static_cast<double>(rv.TimeStep));
    o->Rivers.Relief = e.Relief;
    o->Rivers.Talus = e.Talus;
    if (o->Classic && (o->Eroding || o->Rivering))
        return refuse(r, "--classic writes octavize's map as its window shows it, and takes no erosion");
    if (o->Input != nullptr && (o->Classic || g.Cells || g.Octaves || g.Persistence || g.Seed))
        return refuse(r, "--input takes the map from its file, and no --classic, --cells, --octaves, --persistence "
                         "or --seed");
    return cli_result::run;
}

// X,Y: two finite numbers, as read_real reads them, no larger than 1e15 (a point on any planet,
// in any unit, held to the millimetre).
bool read_origin(const char *text, cli_options *o)
{
    const char *comma = std::strchr(text, ',');
    if (comma == nullptr || comma - text >= 64)
        return false;
    char x[64];
    std::memcpy(x, text, static_cast<std::size_t>(comma - text));
    x[comma - text] = '\0';
    double vx = 0, vy = 0;
    if (!read_real(x, &vx) || !read_real(comma + 1, &vy) || !(std::fabs(vx) <= 1e15) || !(std::fabs(vy) <= 1e15))
        return false;
    o->OriginX = vx;
    o->OriginY = vy;
    return true;
}

// Y,X,H,W: four whole numbers, the last two at least 1.
bool read_region(const char *text, cli_options *o)
{
    std::uint64_t v[4];
    char part[32];
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        const char *end = i < 3 ? std::strchr(p, ',') : p + std::strlen(p);
        if (end == nullptr || end - p >= static_cast<std::ptrdiff_t>(sizeof part))
            return false;
        std::memcpy(part, p, static_cast<std::size_t>(end - p));
        part[end - p] = '\0';
        if (!read_whole(part, i < 2 ? 0 : 1, static_cast<std::uint64_t>(max_map_size) + 1, &v[i]))
            return false;
        p = end + (i < 3 ? 1 : 0);
    }
    o->Region = true;
    o->RegionY = static_cast<std::int64_t>(v[0]);
    o->RegionX = static_cast<std::int64_t>(v[1]);
    o->RegionH = static_cast<std::int64_t>(v[2]);
    o->RegionW = static_cast<std::int64_t>(v[3]);
    return true;
}

} // namespace

void find_picture_size(const cli_options *o, std::int64_t *hgt, std::int64_t *wid)
{
    const std::int64_t extra = o->Edge ? 1 : 0;
    *hgt = (o->Classic ? classic_side : o->Input != nullptr ? o->InputHgt : o->Map.Size) + extra;
    *wid = (o->Classic ? classic_side : o->Input != nullptr ? o->InputWid : o->Map.Size) + extra;
}

void find_written_size(const cli_options *o, std::int64_t *rows, std::int64_t *cols)
{
    find_picture_size(o, rows, cols);
    if (o->Region) {
        *rows = o->RegionH;
        *cols = o->RegionW;
    }
}

void find_picture_window(const cli_options *o, picture_window *w)
{
    *w = {};
    find_picture_size(o, &w->ExtentY, &w->ExtentX);
    w->Flip = o->Flip;
    w->Row0 = o->Region ? o->RegionY : 0;
    w->Col0 = o->Region ? o->RegionX : 0;
    find_written_size(o, &w->Rows, &w->Cols);
}

cli_result check_region(const cli_options *o, char *why, std::size_t size)
{
    if (!o->Region)
        return cli_result::run;
    std::int64_t hgt = 0, wid = 0;
    find_picture_size(o, &hgt, &wid);
    if (o->RegionY + o->RegionH <= hgt && o->RegionX + o->RegionW <= wid)
        return cli_result::run;
    return refuse({why, size}, "--region %lld,%lld,%lld,%lld leaves the %lld x %lld picture",
                  static_cast<long long>(o->RegionY), static_cast<long long>(o->RegionX),
                  static_cast<long long>(o->RegionH), static_cast<long long>(o->RegionW), static_cast<long long>(wid),
                  static_cast<long long>(hgt));
}

cli_result parse_command_line(int argc, char **argv, int threads, cli_options *o, char *why, std::size_t size)
{
    const reply r = {why, size};
    *o = cli_options{};
    o->Map = {1024, 4, 0, 0.5, 1};
    o->Depth = 16;
    o->Threads = threads;
    o->Erode = default_erode_params();
    o->Rivers = default_river_params();
    o->RiverGrid = default_river_grid;
    o->CellSize = 1;
    given g = {};
    opterr = 0; // the messages are ours, on one line
    optind = 1;
    std::uint64_t v = 0;
    for (int c; (c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1;) {
        const char *arg = optarg;
        switch (c) {
        case 'o':
        case 'i':
            if (*arg == '\0')
                return refuse(r, "--%s: the name is empty", option_name(c));
            (c == 'o' ? o->Output : o->Input) = arg;
            break;
        case 'f':
            if (!find_format(arg, &o->Format))
                return refuse(r, "--format: '%s' is none of png, pgm, r16 and raw", arg);
            g.Format = true;
            break;
        case 'd':
            if (std::strcmp(arg, "8") != 0 && std::strcmp(arg, "16") != 0)
                return refuse(r, "--depth: '%s' is neither 8 nor 16", arg);
            o->Depth = std::atoi(arg);
            g.Depth = true;
            break;
        case 'e':
            o->Edge = true;
            break;
        case opt_flip:
            o->Flip = true;
            break;
        case 'r':
            if (!read_region(arg, o))
                return refuse(r, "--region: '%s' is not Y,X,H,W: four whole numbers, H and W at least 1", arg);
            break;
        case 'n':
        case 'c':
            if (!read_whole(arg, 1, static_cast<std::uint64_t>(max_map_size), &v))
                return refuse(r, "--%s: '%s' is not a whole number from 1 to %lld", option_name(c), arg,
                              static_cast<long long>(max_map_size));
            (c == 'n' ? o->Map.Size : o->Map.Cells) = static_cast<std::int64_t>(v);
            (c == 'n' ? g.Size : g.Cells) = true;
            break;
        case 'k':
            if (!read_whole(arg, 1, max_octaves, &v))
                return refuse(r, "--octaves: '%s' is not a whole number from 1 to %d", arg, max_octaves);
            o->Map.Octaves = static_cast<int>(v);
            g.Octaves = true;
            break;
        case 'p': {
            double p = 0;
            if (!read_real(arg, &p) || !(p > 0))
                return refuse(r, "--persistence: '%s' is not a number above 0", arg);
            o->Map.Persistence = p;
            g.Persistence = true;
            break;
        }
        case 's':
            if (!read_whole(arg, 0, UINT64_MAX, &v))
                return refuse(r, "--seed: '%s' is not a whole number from 0 to 18446744073709551615", arg);
            o->Map.Seed = v;
            g.Seed = true;
            break;
        case opt_classic:
            o->Classic = true;
            break;
        case 'j':
            if (!read_whole(arg, 1, 1024, &v))
                return refuse(r, "--threads: '%s' is not a whole number from 1 to 1024", arg);
            o->Threads = static_cast<int>(v);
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
        case opt_erode:
        case opt_thermal:
            if (!read_whole(arg, 0, max_erode_steps, &v))
                return refuse(r, "--%s: '%s' is not a whole number from 0 to %d", option_name(c), arg, max_erode_steps);
            (c == opt_erode ? o->Erode.Hydraulic : o->Erode.Thermal) = static_cast<int>(v);
            break;
        case opt_relief:
        case opt_rain:
        case opt_evaporation:
        case opt_capacity:
        case opt_erosion_rate:
        case opt_deposition_rate:
        case opt_depth_limit:
        case opt_time_step:
        case opt_talus:
        case opt_slump:
            if (!read_erode_param(r, c, arg, o))
                return cli_result::usage;
            g.ErodeParam = c;
            break;
        case opt_rivers:
            if (!read_whole(arg, 0, max_river_steps, &v))
                return refuse(r, "--rivers: '%s' is not a whole number from 0 to %d", arg, max_river_steps);
            o->Rivers.Steps = static_cast<int>(v);
            break;
        case opt_river_grid:
            if (!read_whole(arg, 2, max_map_size, &v))
                return refuse(r, "--river-grid: '%s' is not a whole number from 2 to %lld", arg,
                              static_cast<long long>(max_map_size));
            o->RiverGrid = static_cast<std::int64_t>(v);
            g.RiverParam = c;
            break;
        case opt_uplift:
        case opt_incision:
        case opt_concavity:
        case opt_diffusion:
        case opt_river_time_step:
            if (!read_erode_param(r, c, arg, o))
                return cli_result::usage;
            g.RiverParam = c;
            break;
        case opt_cell_size: {
            double c = 0;
            if (!read_real(arg, &c) || !(c > 0) || !(c <= 1e9))
                return refuse(r, "--cell-size: '%s' is not a number above 0, up to 1000000000", arg);
            o->CellSize = c;
            o->Placed = true;
            break;
        }
        case opt_origin:
            if (!read_origin(arg, o))
                return refuse(r, "--origin: '%s' is not X,Y: two numbers, each within 1e15 of 0", arg);
            o->Placed = true;
            break;
        case 'h':
            return cli_result::help;
        case 'V':
            return cli_result::version;
        case ':':
        default:
            return refuse_option(r, c == ':', argv[optind - 1], optopt);
        }
    }
    if (optind < argc)
        return refuse(r, "unexpected argument '%s'", argv[optind]);
    const cli_result e = check_erosion(r, g, o);
    if (e != cli_result::run)
        return e;
    o->InputSize = g.Size;
    if (!o->Classic && o->Input == nullptr) {
        const cli_result m = check_map(r, g, o);
        if (m != cli_result::run)
            return m;
    }
    const cli_result out = check_output(r, g, o);
    return out != cli_result::run ? out : check_place(r, o);
}
