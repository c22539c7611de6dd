/*
 * Shows the preview in an SDL window until a key is pressed or the window is closed. open_display
 * comes first and reports the screen's size; show_preview then draws and waits, and shuts SDL down
 * itself on success and failure alike, so close_display is for a caller that shows nothing after
 * opening.
 */
#include "window.h"

#include "drawmap.h"
#include "preview.h"

#include <SDL.h>

#include <cstddef>
#include <cstdio>

bool open_display(int *screen_wid, int *screen_hgt, char *why, std::size_t size)
{
    if (!start_window_video(why, size))
        return false;
    // Asked before a video mode is set, SDL gives the size of the desktop.
    const SDL_VideoInfo *info = SDL_GetVideoInfo();
    *screen_wid = info != nullptr && info->current_w > 0 ? info->current_w : 1024;
    *screen_hgt = info != nullptr && info->current_h > 0 ? info->current_h : 768;
    return true;
}

void close_display() { SDL_Quit(); }

bool show_preview(const map_preview *preview, char *why, std::size_t size)
{
    // Two previews wide and high: the modulo below repeats the map in all four quarters, so its
    // opposite edges meet inside the window.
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
            const Uint8 v = get_preview_grey(preview, y % preview->Hgt, x % preview->Wid);
            row[x] = SDL_MapRGB(screen->format, v, v, v);
        }
    }
    SDL_UnlockSurface(screen);
    SDL_UpdateRect(screen, 0, 0, 0, 0);
    for (SDL_Event event; SDL_WaitEvent(&event) == 1;) {
        if (event.type == SDL_KEYDOWN || event.type == SDL_QUIT)
            break;
        // The surface still holds the pixels, so an uncovered window only needs them copied to the
        // screen again.
        if (event.type == SDL_VIDEOEXPOSE)
            SDL_UpdateRect(screen, 0, 0, 0, 0);
    }
    SDL_Quit();
    return true;
}
