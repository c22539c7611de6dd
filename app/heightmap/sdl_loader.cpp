// The SDL functions heightmap and the display module call, each loading SDL at its first call:
// a run without --show never loads SDL and the X, Wayland and sound libraries it brings (3.5
// ms of a small map's run, and more address space than a tight ulimit -v gives). When SDL
// cannot be loaded, each call fails as SDL's own would, and SDL_GetError says why.
//
// The definitions are hidden (SDL's declarations too, in this file alone), so that SDL's calls
// among its own functions never come here.
#define DECLSPEC __attribute__((visibility("hidden")))
#include <SDL.h>

#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>

namespace {

char load_failure[512];

void *sdl_library()
{
    static void *const handle = [] {
        void *h = dlopen("libSDL-1.2.so.0", RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr)
            std::snprintf(load_failure, sizeof load_failure, "%s", dlerror());
        return h;
    }();
    return handle;
}

// The function name in SDL, or null when SDL is not to be had.
template <typename F> F find_sdl(const char *name)
{
    void *h = sdl_library();
    return h != nullptr ? reinterpret_cast<F>(dlsym(h, name)) : nullptr;
}

} // namespace

// Each forwards to SDL's own function of its name, or gives what SDL gives when it fails.
#define FORWARD(result, name, params, args, failed)                                                                    \
    extern "C" result name params                                                                                      \
    {                                                                                                                  \
        static const auto sdl = find_sdl<decltype(&::name)>(#name);                                                    \
        if (sdl == nullptr)                                                                                            \
            return failed;                                                                                             \
        return sdl args;                                                                                               \
    }

FORWARD(int, SDL_Init, (Uint32 flags), (flags), -1)
FORWARD(void, SDL_Quit, (), (), void())
FORWARD(char *, SDL_VideoDriverName, (char *name, int size), (name, size), nullptr)
FORWARD(const SDL_VideoInfo *, SDL_GetVideoInfo, (), (), nullptr)
FORWARD(SDL_Surface *, SDL_SetVideoMode, (int w, int h, int bpp, Uint32 flags), (w, h, bpp, flags), nullptr)
FORWARD(void, SDL_WM_SetCaption, (const char *title, const char *icon), (title, icon), void())
FORWARD(int, SDL_LockSurface, (SDL_Surface * s), (s), -1)
FORWARD(void, SDL_UnlockSurface, (SDL_Surface * s), (s), void())
FORWARD(Uint32, SDL_MapRGB, (const SDL_PixelFormat *f, Uint8 r, Uint8 g, Uint8 b), (f, r, g, b), 0)
FORWARD(int, SDL_FillRect, (SDL_Surface * s, SDL_Rect *r, Uint32 colour), (s, r, colour), -1)
FORWARD(void, SDL_UpdateRect, (SDL_Surface * s, Sint32 x, Sint32 y, Uint32 w, Uint32 h), (s, x, y, w, h), void())
FORWARD(int, SDL_WaitEvent, (SDL_Event * event), (event), 0)

extern "C" char *SDL_GetError()
{
    static const auto f = find_sdl<decltype(&::SDL_GetError)>("SDL_GetError");
    return f != nullptr ? f() : load_failure;
}

extern "C" void SDL_SetError(const char *format, ...)
{
    static const auto f = find_sdl<decltype(&::SDL_SetError)>("SDL_SetError");
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (f != nullptr)
        f("%s", text);
    else
        std::snprintf(load_failure, sizeof load_failure, "%s", text);
}
