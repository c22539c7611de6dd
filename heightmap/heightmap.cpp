// heightmap: writes seeded, seamlessly tileable 16-bit height maps as files (PNG, PGM, RAW)
// for terrain tools and game engines, and shows them.
#include "classic.h"
#include "cli.h"
#include "mapdef.h"
#include "outfile.h"
#include "output.h"
#include "preview.h"
#include "progress.h"
#include "render.h"
#include "sink.h"
#include "window.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <unistd.h>

namespace {

// The cores this process may run on, which a container or taskset may have cut down.
int usable_cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

int fail(const char *what, int reason)
{
    std::fprintf(stderr, "heightmap: %s: %s\n", what, std::strerror(reason));
    return 1;
}

// The picture the options describe, written to file (when not null) and shown (when preview
// is not null). Returns 0, or the errno of the failure, with the file left as it was.
int make_picture(const cli_options *o, out_file *file, map_preview *preview)
{
    const int top = o->Depth == 8 ? 255 : 65535;
    render_job job = {};
    job.Extent = picture_side(o);
    job.Flip = o->Flip;
    job.Row0 = o->Region ? o->RegionY : 0;
    job.Col0 = o->Region ? o->RegionX : 0;
    job.Rows = o->Region ? o->RegionH : job.Extent;
    job.Cols = o->Region ? o->RegionW : job.Extent;
    job.Threads = o->Threads;
    map_plan *plan = nullptr;
    std::uint8_t *grey = nullptr;
    if (o->Classic) {
        grey = static_cast<std::uint8_t *>(std::malloc(std::size_t{classic_side} * classic_side));
        if (grey != nullptr)
            make_classic_grey(grey);
        job.Source = {nullptr, grey, classic_side};
    } else {
        plan = static_cast<map_plan *>(std::malloc(sizeof(map_plan)));
        if (plan != nullptr)
            plan_map(&o->Map, top, plan);
        job.Source = {plan, nullptr, o->Map.Size};
    }
    int error = plan == nullptr && grey == nullptr ? ENOMEM : 0;
    map_sink sink = {};
    bool begun = false;
    if (error == 0 && file != nullptr) {
        begun = begin_sink(&sink, o->Format, file->Stream, job.Cols, job.Rows, o->Depth);
        if (!begun)
            error = errno != 0 ? errno : EIO;
    }
    if (error == 0) {
        progress bar;
        start_progress(&bar, job.Rows * job.Cols, STDERR_FILENO, o->Quiet);
        error = render_map(&job, file != nullptr ? &sink : nullptr, preview, &bar);
        end_progress(&bar);
    }
    if (file != nullptr && !end_sink(&sink, error == 0 && begun) && error == 0)
        error = errno != 0 ? errno : EIO;
    std::free(plan);
    std::free(grey);
    return error;
}

} // namespace

int main(int argc, char **argv)
{
    const bool output_closed = guard_standard_streams();
    cli_options o;
    char why[512];
    switch (parse_command_line(argc, argv, usable_cores(), &o, why, sizeof why)) {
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

    // Without a display there is nothing to show: said before any work is done.
    int screen_wid = 0, screen_hgt = 0;
    if (o.Show && !open_display(&screen_wid, &screen_hgt, why, sizeof why)) {
        std::fprintf(stderr, "heightmap: --show: %s\n", why);
        return 1;
    }
    map_preview preview = {};
    const char *what = o.Output == nullptr ? "--show" : std::strcmp(o.Output, "-") == 0 ? "standard output" : o.Output;
    const std::int64_t side = picture_side(&o);
    // Four copies, with room around them for the window's frame and the desktop's panels.
    if (o.Show && !start_preview(&preview, o.Region ? o.RegionW : side, o.Region ? o.RegionH : side,
                                 o.Depth == 8 ? 255 : 65535, screen_wid * 9 / 20, screen_hgt * 9 / 20)) {
        free_preview(&preview);
        close_display();
        return fail(what, ENOMEM);
    }
    out_file file = {};
    int error = o.Output != nullptr ? open_out_file(&file, o.Output) : 0;
    if (error == 0 && o.Output != nullptr && std::strcmp(o.Output, "-") == 0 && output_closed)
        error = EBADF; // nothing would reach anybody
    if (error == 0)
        error = make_picture(&o, o.Output != nullptr ? &file : nullptr, o.Show ? &preview : nullptr);
    if (o.Output != nullptr && error == 0)
        error = commit_out_file(&file);
    else if (o.Output != nullptr)
        discard_out_file(&file);
    if (error != 0) {
        free_preview(&preview);
        if (o.Show)
            close_display();
        return fail(what, error);
    }
    if (o.Show) {
        const bool shown = show_preview(&preview, why, sizeof why);
        free_preview(&preview);
        if (!shown) {
            std::fprintf(stderr, "heightmap: --show: %s\n", why);
            return 1;
        }
    }
    return 0;
}
