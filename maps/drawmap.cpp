#include "drawmap.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int bits_per_pixel = 16;
constexpr int hold_count = 32700;

// Keeps the picture up for a fixed count of iterations that only swap two fields. The
// fields are volatile, so an optimising build still runs every iteration.
void hold_picture()
{
    volatile SDL_Rect rect = {0, 0, 1, 1};
    for (int x = 0; x < hold_count; ++x) {
        for (int y = 0; y < hold_count; ++y) {
            const Uint8 val = static_cast<Uint8>(rect.x);
            rect.x = rect.y;
            rect.y = val;
        }
    }
}

// A setting of SDL's, read from the environment when SDL starts, that the user may make: set
// only when it is unset or empty (an empty one is no choice).
void default_setting(const char *name, const char *value)
{
    const char *now = std::getenv(name);
    if (now == nullptr || *now == '\0')
        setenv(name, value, 1);
}

// SDL 2, beneath the SDL 1.2 calls, brings the window to the screen through OpenGL unless
// told otherwise, and the GL driver can crash inside SDL_SetVideoMode when the address space
// is limited (ulimit -v below about 2 GB). A window shown pixel for pixel needs no GL: the
// software renderer and framebuffer show the same pixels.
//
// SDL would also turn SIGINT and SIGTERM into quit events, which nobody here reads: the hold
// would swallow a Ctrl-C and end with status 0. With no handlers of SDL's at all, not even for
// the moments while it starts, such a signal ends the process as it would any other, closing
// the window with it.
void prefer_plain_sdl()
{
    default_setting("SDL_RENDER_DRIVER", "software");
    default_setting("SDL_FRAMEBUFFER_ACCELERATION", "0");
    default_setting("SDL_NO_SIGNAL_HANDLERS", "1");
}

} // namespace

namespace {

// The drivers that put a window on a display: SDL 2's (under SDL 1.2's calls) and the classic
// library's.
constexpr const char *windowed[] = {"x11", "wayland", "kmsdrm", "windows", "cocoa",
                                    "dga", "Quartz",  "windib", "directx"};

bool is_window_driver(const char *name)
{
    for (const char *w : windowed)
        if (std::strcmp(name, w) == 0)
            return true;
    return false;
}

} // namespace

bool start_window_video(char *why, std::size_t size)
{
    prefer_plain_sdl();
    const char *asked = std::getenv("SDL_VIDEODRIVER");
    if (asked != nullptr && *asked != '\0') {
        if (SDL_Init(SDL_INIT_VIDEO) == 0)
            return true;
        std::snprintf(why, size, "SDL_Init: %s", SDL_GetError());
        return false;
    }
    // Left to itself, SDL falls back on a driver that shows no window when there is no
    // display: its dummy or offscreen one, or the classic library's text-mode ones, which draw
    // on the terminal as they start (or end the process when TERM is unset). So only the
    // drivers that show one are tried, by name; and as a driver named may still give way to
    // another (sdl12-compat's does), the one that started must be one of them too.
    char first[160] = "";
    for (const char *name : windowed) {
        setenv("SDL_VIDEODRIVER", name, 1);
        bool started = SDL_Init(SDL_INIT_VIDEO) == 0;
        char got[32] = "";
        if (started && (SDL_VideoDriverName(got, sizeof got) == nullptr || !is_window_driver(got))) {
            SDL_SetError("SDL started its '%s' driver instead", got);
            started = false;
        }
        if (!started && first[0] == '\0')
            std::snprintf(first, sizeof first, "%s: %s", name, SDL_GetError());
        if (!started)
            SDL_Quit();
        // As the user had it: unset, or empty.
        if (asked != nullptr)
            setenv("SDL_VIDEODRIVER", "", 1);
        else
            unsetenv("SDL_VIDEODRIVER");
        if (started)
            return true;
    }
    std::snprintf(why, size, "no display: no driver of SDL's that shows a window could start (%s)", first);
    return false;
}

std::uint8_t calc_grey(byte v)
{
    // The product with the double nearest 2.55, taken exactly and truncated, is (51v - 1) / 20
    // for every byte: each multiple of 20 lands one below v * 2.55.
    return static_cast<std::uint8_t>((51 * v - 1) / 20);
}

void paint_map(SDL_Surface *surface, const d2byte *map)
{
    SDL_PixelFormat *fmt = surface->format;
    SDL_Rect destrect;
    destrect.w = 1;
    destrect.h = 1;
    for (int y = 0; y < map->Ysize; ++y) {
        for (int x = 0; x < map->Xsize; ++x) {
            destrect.x = static_cast<Sint16>(x);
            destrect.y = static_cast<Sint16>(y);
            const Uint8 val = calc_grey(get_d2byte(map, y, x));
            SDL_FillRect(surface, &destrect, SDL_MapRGB(fmt, val, val, val));
        }
    }
}

void drawmap(const d2byte *map)
{
    const int wid = map->Xsize;
    const int hgt = map->Ysize;
    // Whatever was printed before a call into SDL has gone out when the call begins, so that
    // a crash below SDL cannot take it along. Output that could not be written is a failed
    // run already: the caller reports it, with no window and no hold first.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return;
    // Why there is no window; empty while there may be one.
    char reason[256] = "";
    const bool started = start_window_video(reason, sizeof reason);
    std::printf("SDL initialised.\n");
    std::printf("Opening SDL display...\n");
    std::fflush(stdout);
    // SDL takes a side of 0 as "any size": a map with no cells would get a window as large
    // as the screen.
    SDL_Surface *mainwindow = nullptr;
    if (started && (wid <= 0 || hgt <= 0)) {
        std::snprintf(reason, sizeof reason, "the map has no cells to show (%d x %d)", wid, hgt);
    } else if (started) {
        mainwindow = SDL_SetVideoMode(wid, hgt, bits_per_pixel, 0);
        if (mainwindow == nullptr)
            std::snprintf(reason, sizeof reason, "SDL_SetVideoMode: %s", SDL_GetError());
    }
    if (mainwindow == nullptr) {
        std::printf("ARGH! Window not allocated.\n");
        std::fflush(stdout);
        std::fprintf(stderr, "drawmap: %s\n", reason);
        SDL_Quit();
        std::exit(1);
    }
    std::printf("Got window OK.\n");
    std::fflush(stdout);
    paint_map(mainwindow, map);
    SDL_UpdateRect(mainwindow, 0, 0, 0, 0);
    hold_picture();
    SDL_Quit();
}
