// progress: how far a long call of the engine has got, for whoever asked, and a way to stop it.
#ifndef HEIGHTMAPS_PROGRESS_H
#define HEIGHTMAPS_PROGRESS_H

#include <cstdint>

// erode_map, run_rivers and hold_map call Report(Context, done, total) after each of their
// steps, on the thread that called them (never two at once): done of the call's total steps.
// Report returns false to stop the call, which then ends after that step with the status
// canceled (status.h), its output as it was. Without Report, nobody hears.
struct progress_callback {
    bool (*Report)(void *context, std::int64_t done, std::int64_t total);
    void *Context;
};

// progress's Report of done of total, when progress is not null and has one: whether to go on.
bool report_progress(const progress_callback *progress, std::int64_t done, std::int64_t total);

#endif
