// The display's speed: the drawing pass in fills per second on SDL's dummy driver, and the
// time from a run's start to the octavize picture on the screen, once with SDL's calls and
// once with them stubbed out, which leaves the program's own share.
//
// Linked with --wrap for the SDL calls of the path: while `stubbed` is set they return at
// once (SDL_SetVideoMode with a surface made beforehand).
#include "drawmap.h"
#include "layers.h"
#include "octave.h"
#include "report.h"

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {
bool stubbed = false;
SDL_Surface *stand_in = nullptr;
} // namespace

extern "C" {
int __real_SDL_Init(Uint32 flags);
SDL_Surface *__real_SDL_SetVideoMode(int width, int height, int bpp, Uint32 flags);
Uint32 __real_SDL_MapRGB(const SDL_PixelFormat *format, Uint8 r, Uint8 g, Uint8 b);
int __real_SDL_FillRect(SDL_Surface *dst, SDL_Rect *dstrect, Uint32 color);
void __real_SDL_UpdateRect(SDL_Surface *screen, Sint32 x, Sint32 y, Uint32 w, Uint32 h);
void __real_SDL_Quit();

int __wrap_SDL_Init(Uint32 flags) { return stubbed ? 0 : __real_SDL_Init(flags); }
SDL_Surface *__wrap_SDL_SetVideoMode(int width, int height, int bpp, Uint32 flags)
{
    return stubbed ? stand_in : __real_SDL_SetVideoMode(width, height, bpp, flags);
}
Uint32 __wrap_SDL_MapRGB(const SDL_PixelFormat *format, Uint8 r, Uint8 g, Uint8 b)
{
    return stubbed ? r : __real_SDL_MapRGB(format, r, g, b);
}
int __wrap_SDL_FillRect(SDL_Surface *dst, SDL_Rect *dstrect, Uint32 color)
{
    return stubbed ? 0 : __real_SDL_FillRect(dst, dstrect, color);
}
void __wrap_SDL_UpdateRect(SDL_Surface *screen, Sint32 x, Sint32 y, Uint32 w, Uint32 h)
{
    if (!stubbed)
        __real_SDL_UpdateRect(screen, x, y, w, h);
}
void __wrap_SDL_Quit()
{
    if (!stubbed)
        __real_SDL_Quit();
}
}

namespace {

constexpr int side = 256;

d2byte *make_octave_map()
{
    d2byte *layer[4];
    make_layers(side, true, layer);
    d2byte *map = sum_octaves(layer[0], layer[1], layer[2], layer[3]);
    for (d2byte *l : layer)
        free_d2byte(l);
    return map;
}

void paint_map_fills(benchmark::State &state)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    SDL_Init(SDL_INIT_VIDEO);
    SDL_Surface *surface = SDL_SetVideoMode(side, side, 16, 0);
    d2byte *map = make_octave_map();
    for (auto _ : state)
        paint_map(surface, map);
    SDL_Quit();
    unsetenv("SDL_VIDEODRIVER");
    free_d2byte(map);
    bench::count_cells(state, long{side} * side);
}
BENCHMARK(paint_map_fills)->Unit(benchmark::kMicrosecond);

// A run of octavize up to the picture on the screen: the seed maps, the layers and their
// sum, SDL's start, the window, the drawing pass and the screen update. The hold that
// follows is left out. Three ways: SDL's calls with the software renderer that drawmap
// asks for, with SDL's own choice (OpenGL where there is a display), and stubbed out.
enum class Display { software, sdl_default, stubbed };

void start_to_picture(benchmark::State &state)
{
    const auto way = static_cast<Display>(state.range(0));
    stubbed = way == Display::stubbed;
    if (way == Display::software) {
        setenv("SDL_RENDER_DRIVER", "software", 1);
        setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
    }
    stand_in = SDL_CreateRGBSurface(SDL_SWSURFACE, side, side, 16, 0xf800, 0x07e0, 0x001f, 0);
    for (auto _ : state) {
        std::srand(1);
        d2byte *map = make_octave_map();
        SDL_Init(SDL_INIT_VIDEO);
        SDL_Surface *window = SDL_SetVideoMode(map->Xsize, map->Ysize, 16, 0);
        paint_map(window, map);
        SDL_UpdateRect(window, 0, 0, 0, 0);
        state.PauseTiming();
        SDL_Quit();
        free_d2byte(map);
        state.ResumeTiming();
    }
    SDL_FreeSurface(stand_in);
    stubbed = false;
    unsetenv("SDL_RENDER_DRIVER");
    unsetenv("SDL_FRAMEBUFFER_ACCELERATION");
    const char *display = std::getenv("DISPLAY");
    const std::string on = std::string(", DISPLAY=") + (display != nullptr ? display : "unset");
    const char *labels[] = {"software renderer", "SDL's default renderer", "own share, SDL stubbed"};
    state.SetLabel(labels[state.range(0)] + (way == Display::stubbed ? "" : on));
}
BENCHMARK(start_to_picture)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return bench::run_quietly(argc, argv); }
