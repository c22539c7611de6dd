#include "drawmap.h"

#include <SDL.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int bits_per_pixel = 16;
constexpr int hold_count = 32700;

// SDL falls back on an invisible driver by itself when there is no display; only a driver
// asked for by name may be one of those.
bool driver_shows_picture()
{
    const char *asked = std::getenv("SDL_VIDEODRIVER");
    if (asked != nullptr && *asked != '\0')
        return true;
    char name[32];
    if (SDL_VideoDriverName(name, sizeof name) == nullptr)
        return false;
    return std::strcmp(name, "offscreen") != 0 && std::strcmp(name, "dummy") != 0;
}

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

// SDL 2, beneath the SDL 1.2 calls, brings the window to the screen through OpenGL unless
// told otherwise, and the GL driver can crash inside SDL_SetVideoMode when the address space
// is limited (ulimit -v below about 2 GB). A window shown pixel for pixel needs no GL: the
// software renderer and framebuffer show the same pixels. Both are read from the
// environment when SDL starts; a user's own choice of either is kept.
void prefer_software_rendering()
{
    setenv("SDL_RENDER_DRIVER", "software", 0);
    setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 0);
}

// SDL turns SIGINT and SIGTERM into quit events, which nobody here reads: the hold would
// swallow a Ctrl-C and end with status 0. SDL_Init is wrapped so that the caller's handlers
// (the default ones, as a rule) are back when it returns, and such a signal ends the process
// as it would any other, closing the window with it.
void init_video_keeping_signals()
{
    prefer_software_rendering();
    struct sigaction interrupt, terminate;
    sigaction(SIGINT, nullptr, &interrupt);
    sigaction(SIGTERM, nullptr, &terminate);
    SDL_Init(SDL_INIT_VIDEO);
    sigaction(SIGINT, &interrupt, nullptr);
    sigaction(SIGTERM, &terminate, nullptr);
}

} // namespace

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
    // a crash below SDL cannot take it along.
    std::fflush(stdout);
    init_video_keeping_signals();
    std::printf("SDL initialised.\n");
    std::printf("Opening SDL display...\n");
    std::fflush(stdout);
    const bool shows = driver_shows_picture();
    SDL_Surface *mainwindow = shows ? SDL_SetVideoMode(wid, hgt, bits_per_pixel, 0) : nullptr;
    if (mainwindow == nullptr) {
        std::printf("ARGH! Window not allocated.\n");
        std::fflush(stdout);
        if (shows)
            std::fprintf(stderr, "drawmap: SDL_SetVideoMode: %s\n", SDL_GetError());
        else
            std::fprintf(stderr, "drawmap: no display: SDL fell back on a driver that shows nothing\n");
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
