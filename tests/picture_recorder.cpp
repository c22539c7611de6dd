// Linked with --wrap=SDL_UpdateRect into the programs' test builds: with MAPS_RECORD_PICTURE
// naming a file, each update of the screen writes the picture to that file first, as a line
// "width height" and then its 16-bit pixels, row after row, in this machine's byte order.
// The picture that reaches the screen can so be checked on SDL's dummy driver, with no X server.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>

extern "C" {
void __real_SDL_UpdateRect(SDL_Surface *screen, Sint32 x, Sint32 y, Uint32 w, Uint32 h);

void __wrap_SDL_UpdateRect(SDL_Surface *screen, Sint32 x, Sint32 y, Uint32 w, Uint32 h)
{
    const char *path = std::getenv("MAPS_RECORD_PICTURE");
    FILE *file = path != nullptr && screen->format->BytesPerPixel == 2 ? std::fopen(path, "wb") : nullptr;
    if (file != nullptr) {
        std::fprintf(file, "%d %d\n", screen->w, screen->h);
        SDL_LockSurface(screen);
        for (int row = 0; row < screen->h; ++row)
            std::fwrite(static_cast<const Uint8 *>(screen->pixels) + static_cast<std::ptrdiff_t>(row) * screen->pitch,
                        2, static_cast<std::size_t>(screen->w), file);
        SDL_UnlockSurface(screen);
        std::fclose(file);
    }
    __real_SDL_UpdateRect(screen, x, y, w, h);
}
}
