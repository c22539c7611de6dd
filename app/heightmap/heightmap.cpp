// heightmap: writes seeded, seamlessly tileable height maps as files (PNG, PGM, r16, TIFF, EXR)
// and the maps derived from them (slope, normals, splat weights), for terrain tools and game
// engines, and shows them.
#include "classic.h"
#include "cli.h"
#include "crs.h"
#include "erode.h"
#include "georef.h"
#include "hold.h"
#include "mapdef.h"
#include "memory.h"
#include "outfile.h"
#include "output.h"
#include "preview.h"
#include "progress.h"
#include "progress_bar.h"
#include "read_map.h"
#include "render.h"
#include "rivers.h"
#include "sink.h"
#include "window.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int fail(const char *what, int reason)
{
    std::fprintf(stderr, "heightmap: %s: %s\n", what, std::strerror(reason));
    return 1;
}

// The classic map as a held one: octavize's grey levels, 8-bit.
bool hold_classic(held_map *held, char *why, std::size_t size)
{
    *held = {classic_side, classic_side, 0, 0, classic_side, classic_side, 255, nullptr, 0};
    auto *grey = static_cast<std::uint8_t *>(std::malloc(std::size_t{classic_side} * classic_side));
    held->Samples = static_cast<std::uint16_t *>(std::malloc(std::size_t{classic_side} * classic_side * 2));
    if (grey == nullptr || held->Samples == nullptr) {
        std::free(grey);
        std::snprintf(why, size, "%s", std::strerror(ENOMEM));
        return false;
    }
    make_classic_grey(grey);
    for (int i = 0; i < classic_side * classic_side; ++i)
        held->Samples[i] = grey[i];
    std::free(grey);
    return true;
}

// A map that is read or eroded is held in memory (hold.h): its source, and the part of it that
// the picture shows, with a cell more on every side for a derived map.
struct hold_request {
    hold_source Source;
    std::int64_t Y0, Rows, X0, Cols;
};

// A map derived from the picture's heights (derive.h), into a file of its own.
struct derived_file {
    const char *Path;
    map_format Format;
    int Depth;            // its samples' bits, or 32 for floats
    derive_params Params; // but for the heights' scale, which the source gives (Rise, HeightTop)
    std::string Description;
    const map_georef *Place; // for a TIFF's own tags, when the map is placed
    out_file File;
    std::string SidePath; // what places it, where the map is placed and the file has no room for it
};

// The depth of the file: its samples', or 32 for float heights.
int find_file_depth(const cli_options &o) { return o.Floats ? 32 : o.Request.Depth; }

hold_request find_hold_request(const cli_options *o, const map_image *input, const map_plan *plan)
{
    hold_request h = {{input != nullptr ? nullptr : plan, input != nullptr ? input->Samples : nullptr,
                       input != nullptr ? input->Hgt : o->Request.Map.Size,
                       input != nullptr ? input->Wid : o->Request.Map.Size,
                       erodes(&o->Request) ? &o->Request.Erode : nullptr,
                       drains(&o->Request) ? &o->Request.Rivers : nullptr, o->Request.RiverGrid},
                      0,
                      0,
                      0,
                      0};
    picture_window window;
    find_request_window(&o->Request, &window);
    // The flow is routed over the whole map: all of it is held.
    if (o->Flow != nullptr) {
        h.Y0 = h.X0 = 0;
        h.Rows = h.Source.PeriodY;
        h.Cols = h.Source.PeriodX;
        return h;
    }
    if (derives(*o)) {
        window.Row0 -= 1;
        window.Col0 -= 1;
        window.Rows += 2;
        window.Cols += 2;
    }
    find_map_window(&window, h.Source.PeriodY, h.Source.PeriodX, &h.Y0, &h.Rows, &h.X0, &h.Cols);
    h.Y0 = (h.Y0 % h.Source.PeriodY + h.Source.PeriodY) % h.Source.PeriodY;
    h.X0 = (h.X0 % h.Source.PeriodX + h.Source.PeriodX) % h.Source.PeriodX;
    return h;
}

// The shares of the drainage area (rivers.h) of every cell of the whole period of job's source,
// in its own rows and columns, into flow: a plan's values made for it, a held map's samples
// (which hold the whole period). Returns success, or no_memory.
map_status route_whole_map(const render_job &job, std::vector<float> *flow, std::int64_t *period_y,
                           std::int64_t *period_x)
{
    const map_plan *plan = job.Source.Plan;
    const held_map *held = job.Source.Held;
    *period_y = plan != nullptr ? plan->Size : held->PeriodY;
    *period_x = plan != nullptr ? plan->Size : held->PeriodX;
    const auto cells = static_cast<std::size_t>(*period_y * *period_x);
    std::vector<float> heights, area;
    try {
        heights.resize(cells);
        area.resize(cells);
    } catch (const std::bad_alloc &) {
        return make_status(map_fault::no_memory);
    }
    if (plan != nullptr) {
        const picture_window whole = {*period_y, *period_x, false, 0, 0, *period_y, *period_x};
        const map_status made = make_picture_values(plan, &whole, job.Threads, heights.data());
        if (failed(made))
            return made;
    } else {
        std::copy(held->Samples, held->Samples + cells, heights.begin());
    }
    const map_status routed = route_flow(heights.data(), *period_x, *period_y, area.data());
    if (failed(routed))
        return routed;
    // The heights' room holds the shares.
    fill_flow_shares(area.data(), static_cast<std::int64_t>(cells), static_cast<double>(cells), heights.data());
    flow->swap(heights);
    return make_status(map_fault::none);
}

// The picture the options describe (of the input's samples when input is not null, else of
// plan's map), written to file (when not null) saying about, and each derived map into its own;
// shown (when preview is not null) and its samples' range found (when range is not null).
// False, with the reason in why (and the derived file's name in what, when it was one of them),
// with the files left as they were.
bool write_picture(const cli_options *o, const map_image *input, const map_plan *plan, out_file *file,
                   const map_about *about, std::vector<derived_file> *derived, map_preview *preview,
                   sample_range *range, const char **what, char *why, std::size_t size)
{
    const int top = calc_top_sample(o->Request.Depth);
    render_job job = {};
    find_request_window(&o->Request, &job.Window);
    job.Threads = o->Request.Threads;
    job.Values = o->Floats;
    held_map held = {};
    bool ok = true;
    if (o->Classic) {
        ok = hold_classic(&held, why, size);
    } else if (input != nullptr || erodes(&o->Request) || drains(&o->Request)) {
        const hold_request h = find_hold_request(o, input, plan);
        progress_bar bar;
        start_progress(&bar,
                       std::int64_t{drains(&o->Request) ? o->Request.Rivers.Steps : 0} + o->Request.Erode.Hydraulic +
                           o->Request.Erode.Thermal,
                       "steps", STDERR_FILENO, o->Quiet);
        const progress_callback steps = {report_to_bar, &bar};
        const map_status s = hold_map(&h.Source, h.Y0, h.Rows, h.X0, h.Cols, top, o->Request.Threads, &steps, &held);
        ok = !failed(s);
        word_map_status(&s, nullptr, nullptr, why, size);
        end_progress(&bar);
        if (ok && held.Held > 0)
            std::fprintf(stderr,
                         "heightmap: warning: %lld samples of the eroded map went past the 16-bit range and were "
                         "held to it (a lower --capacity or --erosion-rate, or a larger --relief, keeps them "
                         "within it)\n",
                         static_cast<long long>(held.Held));
    }
    job.Source = {held.Samples != nullptr ? nullptr : plan, &held};
    // The derived maps' heights are in cell widths at the relief, whatever the source's top.
    const double height_top = held.Samples != nullptr ? held.Top : static_cast<double>(plan->Top);
    derive_params params[max_derived];
    for (std::size_t d = 0; d < derived->size(); ++d) {
        params[d] = (*derived)[d].Params;
        params[d].HeightTop = height_top;
        params[d].Rise = static_cast<double>(o->Request.Erode.Relief) / height_top;
    }
    job.Derived = params;
    job.DerivedCount = static_cast<int>(derived->size());
    std::vector<float> flow;
    if (ok && o->Flow != nullptr) {
        const map_status routed = route_whole_map(job, &flow, &job.FlowPeriodY, &job.FlowPeriodX);
        ok = !failed(routed);
        word_map_status(&routed, nullptr, nullptr, why, size);
        job.Flow = flow.data();
    }
    const std::int64_t rows = job.Window.Rows, cols = job.Window.Cols;
    // Every sink is begun before the pass; one that failed to begin is named, as is one whose
    // write failed (the render's status says which) or whose end did.
    map_status s = make_status(map_fault::none);
    map_sink sink = {};
    map_sink sinks[max_derived] = {};
    map_sink *derived_sinks[max_derived] = {};
    // The PNGs share the run's threads among them by the bytes a cell each writes, at least one
    // each: their threads deflate all through the run, and each with all of them, the cores
    // would take turns. A TIFF's or an EXR's compress a batch at a time while the pass waits,
    // so each takes them all; PGM and r16 are written as they come.
    const auto bytes_of = [](map_format f, int depth, int channels) {
        return f == map_format::png ? depth / 8 * channels : 0;
    };
    const int main_bytes = file != nullptr ? bytes_of(o->Format, find_file_depth(*o), 1) : 0;
    int all_bytes = main_bytes;
    for (int d = 0; d < job.DerivedCount; ++d) {
        const derived_file &f = (*derived)[static_cast<std::size_t>(d)];
        all_bytes += bytes_of(f.Format, f.Depth, count_derived_channels(f.Params.Kind));
    }
    const auto threads_for = [&](int bytes) {
        const std::int64_t share = bytes > 0 ? std::int64_t{job.Threads} * bytes / all_bytes : job.Threads;
        return share > 1 ? static_cast<int>(share) : 1;
    };
    int begun = 0;
    if (ok && file != nullptr)
        s = begin_sink(&sink, o->Format, file->Stream, cols, rows, find_file_depth(*o), threads_for(main_bytes), about);
    for (; ok && !failed(s) && begun < job.DerivedCount; ++begun) {
        const derived_file &d = (*derived)[static_cast<std::size_t>(begun)];
        const map_about says = {about->Software, d.Description.c_str(), d.Place, 1, 0, about->Codec, about->Tiled};
        const int channels = count_derived_channels(d.Params.Kind);
        derived_sinks[begun] = &sinks[begun];
        s = begin_derived_sink(&sinks[begun], d.Format, d.File.Stream, cols, rows, d.Depth, channels,
                               threads_for(bytes_of(d.Format, d.Depth, channels)), &says);
        if (failed(s))
            *what = d.Path;
    }
    if (ok && !failed(s)) {
        progress_bar bar;
        start_progress(&bar, rows * cols, "cells", STDERR_FILENO, o->Quiet);
        const render_outputs to = {file != nullptr ? &sink : nullptr, preview, &bar, range, derived_sinks};
        s = render_map(&job, &to);
        end_progress(&bar);
        if (s.Fault == map_fault::system && s.N[1] > 0)
            *what = (*derived)[static_cast<std::size_t>(s.N[1] - 1)].Path;
    }
    // Releases what each begin took, however far it got; finishes the files only after a whole run.
    const bool whole = ok && !failed(s);
    if (file != nullptr) {
        const map_status ended = end_sink(&sink, whole);
        s = !failed(s) ? ended : s;
    }
    for (int d = 0; d < begun; ++d) {
        const map_status ended = end_sink(&sinks[d], whole && !failed(s));
        if (!failed(s) && failed(ended))
            *what = (*derived)[static_cast<std::size_t>(d)].Path;
        s = !failed(s) ? ended : s;
    }
    if (ok && failed(s)) {
        ok = false;
        word_map_status(&s, nullptr, nullptr, why, size);
    }
    free_held_map(&held);
    return ok;
}

// Whether status is success; else its words, in the command's names, in why.
bool succeeded(const map_status &status, char *why, std::size_t size)
{
    if (!failed(status))
        return true;
    word_map_status(&status, &command_words, "", why, size);
    return false;
}

// Whether the map goes to a file of the name given, beside which another can lie: not to a
// descriptor, a pipe or a device.
bool names_a_file(const out_file &file)
{
    struct stat st = {};
    return file.Descriptor < 0 && fstat(fileno(file.Stream), &st) == 0 && S_ISREG(st.st_mode);
}

// The ground units up that a sample stands for (the factor gdaldem hillshade -z takes), and
// that a float file's heights are their values times.
double find_unit(const cli_options &o)
{
    if (o.HeightUnit != 0)
        return o.HeightUnit * 65535.0 / calc_top_sample(o.Request.Depth);
    return static_cast<double>(o.Request.Erode.Relief) / calc_top_sample(o.Request.Depth) * o.CellSize;
}

// What the files of a run say of it: the words that make it again, and what a sample stands for.
std::string describe_run(const cli_options &o, const std::string &made_by)
{
    char scale[160];
    if (o.Floats && o.Base != 0)
        std::snprintf(scale, sizeof scale, "; heights in ground units, %.17g plus a sample's value times %.17g", o.Base,
                      find_unit(o));
    else if (o.Floats)
        std::snprintf(scale, sizeof scale, "; heights in ground units, a sample's value times %.17g", find_unit(o));
    else if (o.Base != 0)
        std::snprintf(scale, sizeof scale, "; a sample s stands for %.17g + s * %.17g ground units up", o.Base,
                      find_unit(o));
    else
        std::snprintf(scale, sizeof scale, "; a sample s stands for s * %.17g ground units up", find_unit(o));
    return "made by: " + made_by + scale;
}

// A file that places a picture beside it: its path and its text.
struct place_file {
    std::string Path, Text;
};

// The files that place a picture of format at path: its world file or ENVI header, and for a
// world file, where a coordinate system is named, GDAL's auxiliary file, which holds it.
std::vector<place_file> list_place_files(map_format format, const map_georef &where, const map_about &about,
                                         const char *path)
{
    const std::string said = std::string(about.Software) + ", " + about.Description;
    std::vector<place_file> files = {{find_georef_path(path, format), make_georef_text(&where, format, said.c_str())}};
    if (format != map_format::r16 && where.Wkt != nullptr)
        files.push_back({find_aux_path(path), make_aux_text(where.Wkt)});
    return files;
}

// A file that places a written picture, opened beside it (whole or not at all, as the picture
// is) and filled. False, with the reason in why, when it cannot be.
bool begin_place_file(const cli_options &o, const place_file &f, out_file *side, char *why, std::size_t size)
{
    if (!succeeded(open_out_file(side, f.Path.c_str(), static_cast<std::int64_t>(f.Text.size()), o.Force), why, size))
        return false;
    if (std::fwrite(f.Text.data(), 1, f.Text.size(), side->Stream) == f.Text.size())
        return true;
    std::snprintf(why, size, "%s", std::strerror(errno));
    discard_out_file(side);
    return false;
}

// Puts file (a picture of format at path, named name in messages) in place when ok, and the
// files that place it beside it after it when placing (all made whole first); else discards
// it. Returns whether all of it went, with the name of what failed in what (side_path holds a
// placing file's name) and the reason in why.
bool finish_file(bool ok, bool placing, const cli_options &o, map_format format, const map_georef &where,
                 const map_about &about, const char *path, const char *name, out_file *file, std::string *side_path,
                 const char **what, char *why, std::size_t size)
{
    placing = ok && placing && names_a_file(*file);
    const std::vector<place_file> sides =
        placing ? list_place_files(format, where, about, path) : std::vector<place_file>();
    std::vector<out_file> opened(sides.size());
    std::size_t open = 0;
    for (; ok && open < sides.size(); ++open)
        if (!begin_place_file(o, sides[open], &opened[open], why, size)) {
            ok = false;
            *side_path = sides[open].Path;
            *what = side_path->c_str();
            break;
        }
    if (ok) {
        ok = succeeded(commit_out_file(file), why, size);
        *what = ok ? *what : name;
    } else {
        discard_out_file(file);
    }
    for (std::size_t i = 0; i < open; ++i)
        if (!ok) {
            discard_out_file(&opened[i]);
        } else if (!succeeded(commit_out_file(&opened[i]), why, size)) {
            ok = false;
            *side_path = sides[i].Path;
            *what = side_path->c_str();
        }
    return ok;
}

// The derived maps the options ask for, their files not yet opened.
std::vector<derived_file> list_derived(const cli_options &o, const std::string &made_by)
{
    std::vector<derived_file> derived;
    const std::string words = "made by: " + made_by;
    char line[300];
    // The slope and the flow, of any format: floats in a TIFF or an EXR, else 16-bit samples.
    const auto add_any_format = [&](const char *path, map_format format, derived_kind kind, const char *of_floats,
                                    const char *of_samples) {
        const bool floats = format == map_format::tiff || format == map_format::exr;
        derived_file d = {path, format, floats ? 32 : 16, {}, {}, nullptr, {}, {}};
        d.Params = {kind, floats ? 0 : 65535, 1, 1, o.Bands, false};
        d.Description = words + (floats ? of_floats : of_samples);
        derived.push_back(d);
    };
    if (o.Slope != nullptr)
        add_any_format(o.Slope, o.SlopeFormat, derived_kind::slope, "; slope in degrees",
                       "; slope, a sample s standing for s * 90 / 65535 degrees");
    if (o.Normals != nullptr) {
        const int top = calc_top_sample(o.NormalDepth);
        derived_file d = {o.Normals, map_format::png, o.NormalDepth, {}, {}, nullptr, {}, {}};
        d.Params = {derived_kind::normals, top, 1, 1, o.Bands, o.DirectX};
        std::snprintf(line, sizeof line,
                      "; tangent-space normals of %s, a component n written as round((n + 1) / 2 * %d)",
                      o.DirectX ? "DirectX's convention (green down)" : "OpenGL's convention (green up)", top);
        d.Description = words + line;
        derived.push_back(d);
    }
    if (o.Flow != nullptr)
        add_any_format(o.Flow, o.FlowFormat, derived_kind::flow,
                       "; drainage: ln A / ln N of the area A (in cells) draining through a cell, N the map's cells",
                       "; drainage: a sample s is 65535 ln A / ln N of the area A (in cells) draining through a "
                       "cell, N the map's cells");
    if (o.Splat != nullptr) {
        derived_file d = {o.Splat, map_format::png, 8, {}, {}, nullptr, {}, {}};
        d.Params = {derived_kind::splat, 255, 1, 1, o.Bands, false};
        std::snprintf(line, sizeof line,
                      "; splat weights summing to 255: red flats below %.17g degrees, green slopes, blue rock above "
                      "%.17g degrees, alpha high ground above %.17g of the height range",
                      o.Bands.Flat, o.Bands.Rock, o.Bands.High);
        d.Description = words + line;
        derived.push_back(d);
    }
    return derived;
}

// --info: what the samples written stand for, in ground units (a cell is CellSize of them
// wide, and the full range of samples Relief cells high), and the numbers that make Unity's and
// Unreal's terrains of the file keep its slopes: Unity takes a terrain's width, length and
// height in metres, Unreal scales in centimetres a cell, at Z scale 100 the full range
// spanning 512 m.
// On standard output, or standard error when the map goes there.
void print_info(const cli_options &o, const char *what, const sample_range &range)
{
    std::FILE *to = o.Output != nullptr && std::strcmp(o.Output, "-") == 0 ? stderr : stdout;
    picture_window w = {};
    find_request_window(&o.Request, &w);
    const std::int64_t rows = w.Rows, cols = w.Cols;
    const int top = calc_top_sample(o.Request.Depth);
    const double unit = find_unit(o), span = unit * top;
    std::fprintf(to, "map: %s\n", what);
    if (o.Floats)
        std::fprintf(to, "heights: %lld x %lld, 32-bit floats, in ground units\n", static_cast<long long>(cols),
                     static_cast<long long>(rows));
    else
        std::fprintf(to, "samples: %lld x %lld, %d bits\n", static_cast<long long>(cols), static_cast<long long>(rows),
                     o.Request.Depth);
    std::fprintf(to, "cell size: %.9g ground units\n", o.CellSize);
    std::fprintf(to, "vertical scale: %.9g ground units a sample (0 to %d spans %.9g)\n", unit, top, span);
    if (range.Low <= range.High)
        std::fprintf(to, "samples from %d to %d: heights from %.9g to %.9g\n", range.Low, range.High,
                     o.Base + range.Low * unit, o.Base + range.High * unit);
    // Unity's terrain has its samples at the corners of its cells.
    std::fprintf(to, "unity: terrain width %.9g, length %.9g, height %.9g\n",
                 static_cast<double>(cols - 1) * o.CellSize, static_cast<double>(rows - 1) * o.CellSize, span);
    std::fprintf(to, "unreal: scale X %.9g, Y %.9g, Z %.9g\n", 100 * o.CellSize, 100 * o.CellSize, 100 * span / 512);
    std::fflush(to);
}

// Writes and shows the picture the options describe. Returns the exit status.
int run(const cli_options *op, const std::string &made_by, const map_image *input, bool output_closed)
{
    const cli_options &o = *op;
    char why[512];
    const char *what = o.Output == nullptr ? "--show" : std::strcmp(o.Output, "-") == 0 ? "standard output" : o.Output;
    // The map's plan, and whether what is held in memory fits, before any window or file is made.
    std::unique_ptr<map_plan> plan;
    if (!o.Classic && input == nullptr) {
        plan.reset(new (std::nothrow) map_plan);
        if (plan == nullptr)
            return fail(what, ENOMEM);
        plan_map(&o.Request.Map, erodes(&o.Request) || drains(&o.Request) ? 65535 : calc_top_sample(o.Request.Depth),
                 plan.get());
    }
    if (!o.Classic && (input != nullptr || erodes(&o.Request) || drains(&o.Request))) {
        const hold_request h = find_hold_request(&o, input, plan.get());
        const map_status s = check_hold_memory(&h.Source, h.Y0, h.Rows, h.X0, h.Cols);
        if (failed(s)) {
            word_map_status(&s, nullptr, nullptr, why, sizeof why);
            std::fprintf(stderr, "heightmap: %s: %s: --region makes a part of the map at a time\n", what, why);
            return 1;
        }
    }
    // The flow's routing holds the whole period's heights, areas and its own arrays.
    if (o.Flow != nullptr) {
        const std::int64_t hgt = input != nullptr ? input->Hgt : o.Request.Map.Size;
        const std::int64_t wid = input != nullptr ? input->Wid : o.Request.Map.Size;
        const auto bytes = static_cast<unsigned __int128>(hgt) * static_cast<unsigned __int128>(wid) *
                           static_cast<unsigned __int128>(8 + flow_cell_bytes);
        const map_status s = check_memory(bytes);
        if (failed(s)) {
            word_map_status(&s, nullptr, nullptr, why, sizeof why);
            std::fprintf(stderr, "heightmap: %s: %s: --flow routes the whole map\n", what, why);
            return 1;
        }
    }
    // A tiled TIFF holds a row of its tiles at a time: 4 bytes a sample at most.
    if (o.Tiled) {
        picture_window w = {};
        find_request_window(&o.Request, &w);
        const map_status s = check_memory(static_cast<unsigned __int128>(w.Cols) * tiff_tile_side * 4 * count_tiffs(o));
        if (failed(s)) {
            word_map_status(&s, nullptr, nullptr, why, sizeof why);
            std::fprintf(stderr, "heightmap: %s: %s: --tiled holds %d rows of each TIFF at a time\n", what, why,
                         static_cast<int>(tiff_tile_side));
            return 1;
        }
    }
    // Without a display there is nothing to show: said before any work is done.
    int screen_wid = 0, screen_hgt = 0;
    if (o.Show && !open_display(&screen_wid, &screen_hgt, why, sizeof why)) {
        std::fprintf(stderr, "heightmap: --show: %s\n", why);
        return 1;
    }
    map_preview preview = {};
    picture_window window = {};
    find_request_window(&o.Request, &window);
    const std::int64_t rows = window.Rows, cols = window.Cols;
    // Four copies, with room around them for the window's frame and the desktop's panels.
    if (o.Show && !start_preview(&preview, cols, rows, calc_top_sample(o.Request.Depth), screen_wid * 9 / 20,
                                 screen_hgt * 9 / 20)) {
        free_preview(&preview);
        close_display();
        return fail(what, ENOMEM);
    }
    out_file file = {};
    sample_range range = {65535, 0};
    bool made = true;
    if (o.Output != nullptr) {
        made = succeeded(
            open_out_file(&file, o.Output, calc_least_file_bytes(o.Format, cols, rows, find_file_depth(o)), o.Force),
            why, sizeof why);
        if (made && file.Descriptor == STDOUT_FILENO && output_closed) {
            made = false; // nothing would reach anybody; the file is discarded below
            std::snprintf(why, sizeof why, "%s", std::strerror(EBADF));
        }
    }
    const std::string software = std::string("heightmap ") + HEIGHTMAP_VERSION, description = describe_run(o, made_by);
    std::vector<derived_file> derived = list_derived(o, made_by);
    for (std::size_t i = 0; made && i < derived.size(); ++i) {
        derived_file &d = derived[i];
        const int channels = count_derived_channels(d.Params.Kind);
        made = succeeded(
            open_out_file(&d.File, d.Path, calc_least_file_bytes(d.Format, cols * channels, rows, d.Depth), o.Force),
            why, sizeof why);
        if (!made) {
            what = d.Path;
            for (std::size_t j = 0; j < i; ++j)
                discard_out_file(&derived[j].File);
        }
    }
    // A TIFF holds its place itself (GeoTIFF); the other formats get a file beside them.
    const map_georef where = {o.OriginX,   o.OriginY,   o.CellSize,
                              window.Row0, window.Col0, window.Rows,
                              window.Cols, &o.Keys,     o.CrsText.empty() ? nullptr : o.CrsText.c_str()};
    const bool inside = o.Placed && o.Format == map_format::tiff;
    const map_about about = {
        software.c_str(), description.c_str(), inside ? &where : nullptr, find_unit(o), o.Base, o.Codec, o.Tiled};
    for (derived_file &d : derived)
        d.Place = o.Placed && d.Format == map_format::tiff ? &where : nullptr;
    const bool opened = made;
    if (made)
        made = write_picture(&o, input, plan.get(), o.Output != nullptr ? &file : nullptr, &about, &derived,
                             o.Show ? &preview : nullptr, o.Info ? &range : nullptr, &what, why, sizeof why);
    // An EXR holds no place: its --cell-size scales its heights alone. The derived maps are put
    // in place after the map, or discarded with it.
    std::string side_path;
    if (o.Output != nullptr)
        made = finish_file(made, o.Placed && !inside && o.Format != map_format::exr, o, o.Format, where, about,
                           o.Output, what, &file, &side_path, &what, why, sizeof why);
    for (derived_file &d : derived) {
        const map_about says = {about.Software, d.Description.c_str(), nullptr, 1, 0, about.Codec, about.Tiled};
        if (opened)
            made = finish_file(made, o.Placed && d.Format != map_format::tiff && d.Format != map_format::exr, o,
                               d.Format, where, says, d.Path, d.Path, &d.File, &d.SidePath, &what, why, sizeof why);
    }
    if (!made) {
        free_preview(&preview);
        if (o.Show)
            close_display();
        std::fprintf(stderr, "heightmap: %s: %s\n", what, why);
        return 1;
    }
    if (o.Info)
        print_info(o, what, range);
    if (o.Show) {
        const bool shown = show_preview(&preview, o.Request.Erode.Relief, why, sizeof why);
        free_preview(&preview);
        if (!shown) {
            std::fprintf(stderr, "heightmap: --show: %s\n", why);
            return 1;
        }
    }
    return 0;
}

// Whether a file of the run is placed by one beside it that can name its coordinate system
// (an ENVI header or GDAL's auxiliary file): any but a TIFF, which holds the keys itself, or
// an EXR, which holds none.
bool names_crs_beside(const cli_options &o)
{
    const auto beside = [](map_format f) { return f != map_format::tiff && f != map_format::exr; };
    return beside(o.Format) || o.Normals != nullptr || o.Splat != nullptr ||
           (o.Slope != nullptr && beside(o.SlopeFormat)) || (o.Flow != nullptr && beside(o.FlowFormat));
}

// An input GeoTIFF's coordinate system for the files beside the outputs too, as --crs would
// give it: the WKT of its EPSG code. Where there is none to be had, the outputs are still
// written, and the line says what they lack.
void name_input_crs(cli_options *o)
{
    if (o->Keys.Directory.empty() || !names_crs_beside(*o))
        return;
    const int code = find_epsg_code(o->Keys);
    if (code == 0) {
        std::fprintf(stderr,
                     "heightmap: warning: %s: its coordinate system has no EPSG code, and goes into a TIFF only: "
                     "--crs EPSG:N names it beside the other files\n",
                     o->Input);
        return;
    }
    map_crs crs;
    bool unknown = false;
    char why[256];
    if (find_crs(code, &crs, &unknown, why, sizeof why))
        o->CrsText = crs.Wkt;
    else
        std::fprintf(stderr, "heightmap: warning: %s: its EPSG:%d goes into a TIFF only: %s\n", o->Input, code, why);
}

} // namespace

int main(int argc, char **argv)
{
    const bool output_closed = guard_standard_streams();
    cli_options o;
    char why[512];
    switch (parse_command_line(argc, argv, count_usable_cores(), &o, why, sizeof why)) {
    case cli_result::help:
        std::fputs(usage_text, stdout);
        return finish_output("heightmap");
    case cli_result::version:
        std::printf("heightmap (heightmaps) %s\n", HEIGHTMAP_VERSION);
        return finish_output("heightmap");
    case cli_result::usage:
        std::fprintf(stderr, "heightmap: %s\n", why);
        return 2;
    case cli_result::run:
        break;
    }

    // The coordinate system first: a code PROJ does not know is the user's to mend.
    if (o.CrsCode != 0) {
        map_crs crs;
        bool unknown = false;
        if (!find_crs(o.CrsCode, &crs, &unknown, why, sizeof why)) {
            std::fprintf(stderr, "heightmap: %s\n", why);
            return unknown ? 2 : 1;
        }
        o.Keys = crs.Keys;
        o.CrsText = crs.Wkt;
    }
    // The input is read before anything else is done: its size is the picture's.
    map_image input = {};
    if (o.Input != nullptr) {
        map_format named = map_format::png;
        const bool r16 = find_path_format(o.Input, &named) && named == map_format::r16;
        const map_status read = read_map_file(
            o.Input, r16, (o.Request.Given & field_bit(map_field::size)) != 0 ? o.Request.Map.Size : 0, &input);
        if (failed(read)) {
            word_map_status(&read, &command_words, "", why, sizeof why);
            std::fprintf(stderr, "heightmap: %s: %s\n", o.Input, why);
            return 1;
        }
        const bool usable = take_input(&o, &input, why, sizeof why) == cli_result::run;
        if (!usable) {
            std::free(input.Samples);
            std::fprintf(stderr, "heightmap: %s\n", why);
            return 2;
        }
        if (o.CrsCode == 0 && o.Placed)
            name_input_crs(&o);
    }
    const int status = run(&o, remake_words(argc, argv), o.Input != nullptr ? &input : nullptr, output_closed);
    std::free(input.Samples);
    return status;
}
