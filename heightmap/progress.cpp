/*
 * Draws a one-line progress bar on a terminal, rewriting it in place after a carriage return.
 * start_progress decides once whether anything is drawn; update_progress can then be called often,
 * since it returns early until a redraw is due, and end_progress wipes the line. format_progress
 * only builds the text and touches neither terminal nor clock.
 */
#include "progress.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// In seconds: a run shorter than first_after shows no bar, and redraws come at least redraw_every
// apart.
constexpr double first_after = 1.0, redraw_every = 0.1;

double now()
{
    // The monotonic clock, since a change of the system's date must not bend the rate or the time
    // left.
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int terminal_width(int fd)
{
    winsize size;
    return ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

void put(int fd, const char *text)
{
    // write may take only part of the text, so the rest is sent from where it stopped.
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
    char tail[80];
    std::snprintf(tail, sizeof tail, " %3d%%  %s  %ld:%02ld left", static_cast<int>(part * 100), speed, left / 60,
                  left % 60);
    // The bar takes what the line has left, within bounds, and the line never wraps.
    int bar = width - 1 - static_cast<int>(std::strlen(tail)) - 2;
    // With width 60 and a tail of 25 characters, 32 cells remain; at 25 % 8 are filled, and the
    // line ends at 59 columns. Under 5 cells the bar is left out and only the tail is printed.
    bar = bar > 50 ? 50 : bar;
    int n = 0;
    if (bar >= 5) {
        const int full = static_cast<int>(part * bar);
        n += std::snprintf(line, static_cast<std::size_t>(size), "[");
        for (int i = 0; i < bar && n < size - 1; ++i)
            line[n++] = i < full ? '#' : ' ';
        n += std::snprintf(line + n, static_cast<std::size_t>(size - n), "]");
    }
    std::snprintf(line + n, static_cast<std::size_t>(size - n), "%s", tail);
}

void start_progress(progress *bar, std::int64_t total, const char *unit, int fd, bool quiet)
{
    bar->Unit = unit;
    bar->Enabled = !quiet && isatty(fd) == 1;
    bar->Fd = fd;
    bar->Total = total;
    bar->Start = now();
    bar->Drawn = 0;
    bar->Shown = false;
}

void update_progress(progress *bar, std::int64_t done)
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
    // Erases to the end of the line, where a longer earlier text may still stand.
    put(bar->Fd, "\033[K");
    bar->Drawn = t;
    bar->Shown = true;
}

void end_progress(progress *bar)
{
    if (bar->Shown)
        put(bar->Fd, "\r\033[K");
    bar->Shown = false;
}
