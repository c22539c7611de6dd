/*
 * Starts SDL video, reports the desktop's size and paints a tiled preview that stays up until the
 * user dismisses it. The functions share only SDL's own video state: open_display must succeed
 * first and leaves video running, and then either show_preview or close_display shuts it down.
 */
#include "window.h"

#include "drawmap.h"
#include "preview.h"

#include <SDL.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

bool open_display(int *screen_wid, int *screen_hgt, char *why, std::size_t size)
{
    if (!start_window_video(why, size))
        return false;
    // A driver the user named may be one that shows no window, on which the wait for a key
    // would never end: refused as the window's absence is.
    char driver[32] = "";
    if (SDL_VideoDriverName(driver, sizeof driver) == nullptr)
        driver[0] = '\0';
    for (const char *none : {"dummy", "offscreen", "caca", "aalib", "evdev"})
        if (std::strcmp(driver, none) == 0) {
            std::snprintf(why, size, "SDL's '%s' driver shows no window (SDL_VIDEODRIVER names one that does)", driver);
            SDL_Quit();
            return false;
        }
    // Read before any window exists, while SDL 1.2 still reports the desktop's size here; after
    // SDL_SetVideoMode it would be the window's. An unknown size falls back to 1024 x 768.
    const SDL_VideoInfo *info = SDL_GetVideoInfo();
    *screen_wid = info != nullptr && info->current_w > 0 ? info->current_w : 1024;
    *screen_hgt = info != nullptr && info->current_h > 0 ? info->current_h : 768;
    return true;
}

void close_display() { SDL_Quit(); }

bool show_preview(const map_preview *preview, double relief, char *why, std::size_t size)
{
    // With no SDL_ANYFORMAT flag, SDL gives 32-bit pixels whatever the display's depth, and the
    // Uint32 writes below need that.
    SDL_Surface *screen = SDL_SetVideoMode(2 * preview->Wid, 2 * preview->Hgt, 32, 0);
    if (screen == nullptr) {
        std::snprintf(why, size, "no window: %s", SDL_GetError());
        SDL_Quit();
        return false;
    }
    SDL_WM_SetCaption("heightmap", "heightmap");
    SDL_LockSurface(screen);
    for (int y = 0; y < screen->h; ++y) {
        auto *row = reinterpret_cast<Uint32 *>(static_cast<Uint8 *>(screen->pixels) +
                                               static_cast<std::ptrdiff_t>(y) * screen->pitch);
        for (int x = 0; x < screen->w; ++x) {
            // The remainders do the tiling: with Wid 300, window column 450 shows preview column
            // 150.
            const Uint8 v = get_preview_shade(preview, y % preview->Hgt, x % preview->Wid, relief);
            row[x] = SDL_MapRGB(screen->format, v, v, v);
        }
    }
    SDL_UnlockSurface(screen);
    SDL_UpdateRect(screen, 0, 0, 0, 0);
    // A failed wait returns 0 and ends the hold too.
    for (SDL_Event event; SDL_WaitEvent(&event) == 1;) {
        if (event.type == SDL_KEYDOWN || event.type == SDL_QUIT)
            break;
        if (event.type == SDL_VIDEOEXPOSE)
            SDL_UpdateRect(screen, 0, 0, 0, 0);
    }
    SDL_Quit();
    return true;
}
