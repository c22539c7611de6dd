/*
 * Reports progress to an optional callback; without one, work simply goes on.
 */
#include "progress.h"

bool report_progress(const progress_callback *progress, std::int64_t done, std::int64_t total)
{
    return progress == nullptr || progress->Report == nullptr || progress->Report(progress->Context, done, total);
}
