/*
 * Draws a one-line progress bar that rewrites itself in place and keeps quiet on short runs.
 * start_progress must come first, since it sets the clock and the Enabled flag that later calls
 * rely on. Each update passes two time gates, then formats a line for the terminal's current width
 * and writes it straight to the descriptor. Nothing here locks the progress_bar, so its calls must
 * not overlap between threads.
 */
#include "progress_bar.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr double first_after = 1.0, redraw_every = 0.1;

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int terminal_width(int fd)
{
    // A failed query or a reported width of zero falls back to 80 columns.
    winsize size;
    return ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

void put(int fd, const char *text)
{
    // write may take only part of the text, so the loop goes on from where it stopped.
    for (std::size_t left = std::strlen(text); left > 0;) {
        const ssize_t n = write(fd, text, left);
        if (n <= 0)
            return; // a bar that cannot be shown is no failure of the run
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

void format_progress(char *line, int size, int width, std::int64_t done, std::int64_t total, const char *unit,
                     double seconds)
{
    // A total of zero counts as finished, which also avoids dividing by it.
    const double part = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    const long left = rate > 0 ? std::lround(static_cast<double>(total - done) / rate) : 0;
    char speed[32];
    if (rate >= 1e6)
        std::snprintf(speed, sizeof speed, "%.0f M%s/s", rate / 1e6, unit);
    else if (rate >= 1e3)
        std::snprintf(speed, sizeof speed, "%.0f k%s/s", rate / 1e3, unit);
    else
        std::snprintf(speed, sizeof speed, "%.1f %s/s", rate, unit);
    char percent[8], remaining[32];
    // The cast cuts rather than rounds: 999 of 1000 shows 99%, and 100% waits for the end.
    std::snprintf(percent, sizeof percent, " %3d%%", static_cast<int>(part * 100));
    std::snprintf(remaining, sizeof remaining, "  %ld:%02ld left", left / 60, left % 60);
    // The line never wraps: the parts go, the rate first and then the time left, while the bar
    // has less than its least room; then the bar goes, and the parts come back as they fit.
    const int room = width - 1;
    const int least_bar = 5, most_bar = 50;
    char tails[3][80];
    std::snprintf(tails[0], sizeof tails[0], "%s  %s%s", percent, speed, remaining);
    std::snprintf(tails[1], sizeof tails[1], "%s%s", percent, remaining);
    std::snprintf(tails[2], sizeof tails[2], "%s", percent);
    int n = 0;
    const char *tail = nullptr;
    for (const char *t : tails) {
        // The 2 is for the brackets. At width 80, a 30-character tail leaves 79 - 30 - 2 = 47
        // cells; at 42% done, 19 of them are filled.
        const int bar = room - static_cast<int>(std::strlen(t)) - 2;
        if (bar < least_bar)
            continue;
        const int wide = bar > most_bar ? most_bar : bar, full = static_cast<int>(part * wide);
        n += std::snprintf(line, static_cast<std::size_t>(size), "[");
        for (int i = 0; i < wide && n < size - 1; ++i)
            line[n++] = i < full ? '#' : ' ';
        n += std::snprintf(line + n, static_cast<std::size_t>(size - n), "]");
        tail = t;
        break;
    }
    // Reached without a bar, n is still 0; the bare percentage is taken even if too wide, and cut
    // to room below.
    for (int i = 0; tail == nullptr && i < 3; ++i)
        if (static_cast<int>(std::strlen(tails[i])) <= room || i == 2)
            tail = tails[i];
    std::snprintf(line + n, static_cast<std::size_t>(size - n), "%s", tail);
    if (room >= 0 && room<size &&static_cast<int>(std::strlen(line))> room)
        line[room] = '\0';
}

void start_progress(progress_bar *bar, std::int64_t total, const char *unit, int fd, bool quiet)
{
    bar->Unit = unit;
    bar->Enabled = !quiet && isatty(fd) == 1;
    bar->Fd = fd;
    bar->Total = total;
    bar->Start = now();
    // Zero cannot delay the first drawing, which already waits first_after from Start.
    bar->Drawn = 0;
    bar->Shown = false;
}

void update_progress(progress_bar *bar, std::int64_t done)
{
    if (!bar->Enabled)
        return;
    const double t = now();
    if (t - bar->Start < first_after || t - bar->Drawn < redraw_every)
        return;
    char line[256];
    format_progress(line, sizeof line, terminal_width(bar->Fd), done, bar->Total, bar->Unit, t - bar->Start);
    put(bar->Fd, "\r");
    put(bar->Fd, line);
    // Erases what a longer previous line left to the right.
    put(bar->Fd, "\033[K");
    bar->Drawn = t;
    bar->Shown = true;
}

bool report_to_bar(void *bar, std::int64_t done, std::int64_t)
{
    update_progress(static_cast<progress_bar *>(bar), done);
    return true;
}

void end_progress(progress_bar *bar)
{
    // Shown is set only by a drawing, so a disabled or short run writes nothing here.
    if (bar->Shown)
        put(bar->Fd, "\r\033[K");
    bar->Shown = false;
}
