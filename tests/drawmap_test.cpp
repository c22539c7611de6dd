// The display on SDL's dummy driver. The test is linked with --wrap for the SDL calls that
// drawmap makes, so each call is recorded on its way to SDL.
#include "drawmap.h"
#include "reference.h"
#include "support.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct Fill {
    int X, Y, W, H;
    Uint32 Colour;
};

struct Calls {
    std::vector<std::string> Order; // SetVideoMode, Fills, UpdateRect, Quit, as they came
    std::vector<int> Mode;          // width, height, depth, flags
    std::vector<Fill> Fills;
    std::vector<int> Update;
};
Calls calls;
bool crash_in_set_video_mode = false; // stands for a driver that dies inside SDL
bool crash_in_init = false;           // the same, inside SDL_Init
bool mark_set_video_mode = false;     // SDL_SetVideoMode writes a line to stderr when asked
bool report_init_driver = false;      // SDL_Init writes the driver it is asked for to stderr
const char *driver_name = nullptr;    // when set, the name SDL is made to give for its driver
bool init_gives_way = false;          // SDL_Init starts the dummy driver whatever was asked, as sdl12-compat may
bool report_rendering = false;        // SDL_SetVideoMode writes the rendering settings to stderr and fails

void note(const std::string &call)
{
    if (calls.Order.empty() || calls.Order.back() != call)
        calls.Order.push_back(call);
}

} // namespace

extern "C" {
int __real_SDL_Init(Uint32 flags);
SDL_Surface *__real_SDL_SetVideoMode(int width, int height, int bpp, Uint32 flags);
int __real_SDL_FillRect(SDL_Surface *dst, SDL_Rect *dstrect, Uint32 color);
void __real_SDL_UpdateRect(SDL_Surface *screen, Sint32 x, Sint32 y, Uint32 w, Uint32 h);
void __real_SDL_Quit();
char *__real_SDL_VideoDriverName(char *namebuf, int maxlen);

char *__wrap_SDL_VideoDriverName(char *namebuf, int maxlen)
{
    if (driver_name == nullptr)
        return __real_SDL_VideoDriverName(namebuf, maxlen);
    std::snprintf(namebuf, static_cast<std::size_t>(maxlen), "%s", driver_name);
    return namebuf;
}

int __wrap_SDL_Init(Uint32 flags)
{
    if (crash_in_init)
        std::abort();
    const char *driver = std::getenv("SDL_VIDEODRIVER");
    if (report_init_driver)
        std::fprintf(stderr, "init %s\n", driver != nullptr ? driver : "(unset)");
    if (init_gives_way)
        setenv("SDL_VIDEODRIVER", "dummy", 1);
    return __real_SDL_Init(flags);
}

SDL_Surface *__wrap_SDL_SetVideoMode(int width, int height, int bpp, Uint32 flags)
{
    note("SetVideoMode");
    if (mark_set_video_mode)
        std::fprintf(stderr, "(SDL_SetVideoMode asked)\n");
    if (crash_in_set_video_mode)
        std::abort();
    if (report_rendering) {
        const char *renderer = std::getenv("SDL_RENDER_DRIVER");
        const char *acceleration = std::getenv("SDL_FRAMEBUFFER_ACCELERATION");
        std::fprintf(stderr, "renderer %s, acceleration %s\n", renderer != nullptr ? renderer : "unset",
                     acceleration != nullptr ? acceleration : "unset");
        return nullptr;
    }
    calls.Mode = {width, height, bpp, static_cast<int>(flags)};
    return __real_SDL_SetVideoMode(width, height, bpp, flags);
}

int __wrap_SDL_FillRect(SDL_Surface *dst, SDL_Rect *dstrect, Uint32 color)
{
    note("FillRect");
    calls.Fills.push_back({dstrect->x, dstrect->y, dstrect->w, dstrect->h, color});
    return __real_SDL_FillRect(dst, dstrect, color);
}

void __wrap_SDL_UpdateRect(SDL_Surface *screen, Sint32 x, Sint32 y, Uint32 w, Uint32 h)
{
    note("UpdateRect");
    calls.Update.insert(calls.Update.end(),
                        {static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h)});
    __real_SDL_UpdateRect(screen, x, y, w, h);
}

void __wrap_SDL_Quit()
{
    note("Quit");
    __real_SDL_Quit();
}
}

namespace {

class QuietSdl : public testing::Environment {
    void SetUp() override { support::quiet_sdl_here(); }
};
const testing::Environment *const quiet_sdl = testing::AddGlobalTestEnvironment(new QuietSdl);

const std::string no_window = "SDL initialised.\nOpening SDL display...\nARGH! Window not allocated.\n";

// A death test's regex that matches text and nothing else: its dots and the like escaped,
// anchored at both ends. tail, when given, is a regex of its own for what follows text. The
// one line SDL's probe for Wayland may write first, with no session about, is SDL's own.
std::string exactly(const std::string &text, const std::string &tail = "")
{
    std::string re = "^(error: XDG_RUNTIME_DIR is invalid or not set in the environment\\.\n)?";
    for (const char c : text) {
        if (std::strchr(".[]()*+?{}|^$\\", c) != nullptr)
            re += '\\';
        re += c;
    }
    return re + tail + "$";
}

// A map of wid columns and hgt rows whose cells all differ from their neighbours.
d2byte *make_pattern(int hgt, int wid)
{
    d2byte *map = create_d2byte(hgt, wid);
    for (int y = 0; y < hgt; ++y)
        for (int x = 0; x < wid; ++x)
            set_d2byte(map, y, x, static_cast<byte>((7 * y + 13 * x) % 256));
    return map;
}

TEST(Drawmap, OpensAWindowOfTheMapsSizeFillsEachCellOnceUpdatesOnceAndShutsDown)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    const int hgt = 200, wid = 300;
    d2byte *map = make_pattern(hgt, wid);
    calls = Calls{};

    EXPECT_EQ(support::stdout_of([&] { drawmap(map); }), "SDL initialised.\nOpening SDL display...\nGot window OK.\n");

    EXPECT_EQ(calls.Order, (std::vector<std::string>{"SetVideoMode", "FillRect", "UpdateRect", "Quit"}));
    EXPECT_EQ(calls.Mode, (std::vector<int>{wid, hgt, 16, 0}));
    EXPECT_EQ(calls.Update, (std::vector<int>{0, 0, 0, 0}));
    ASSERT_EQ(calls.Fills.size(), static_cast<std::size_t>(hgt * wid));
    int mismatches = 0;
    for (int y = 0; y < hgt; ++y) {
        for (int x = 0; x < wid; ++x) {
            const Fill &f = calls.Fills[y * wid + x];
            const int v = (7 * y + 13 * x) % 256;
            mismatches +=
                f.X != x || f.Y != y || f.W != 1 || f.H != 1 || f.Colour != reference::pixel565(reference::grey(v));
            EXPECT_EQ(get_d2byte(map, y, x), v);
        }
    }
    EXPECT_EQ(mismatches, 0) << "fills out of row-major order, of another size or colour";
    EXPECT_EQ(SDL_WasInit(SDL_INIT_EVERYTHING), 0u) << "SDL left running";
    free_d2byte(map);
}

TEST(Drawmap, PaintsEveryByteValueInItsExactGrey)
{
    SDL_Surface *surface = SDL_CreateRGBSurface(SDL_SWSURFACE, 16, 16, 32, 0xff0000, 0x00ff00, 0x0000ff, 0);
    ASSERT_NE(surface, nullptr);
    d2byte *map = create_d2byte(16, 16);
    for (int v = 0; v < 256; ++v)
        set_d2byte(map, v / 16, v % 16, static_cast<byte>(v));
    paint_map(surface, map);
    for (int v = 0; v < 256; ++v) {
        const auto *row =
            static_cast<const Uint8 *>(surface->pixels) + static_cast<std::ptrdiff_t>(v / 16) * surface->pitch;
        const Uint32 pixel = reinterpret_cast<const Uint32 *>(row)[v % 16];
        const Uint32 g = static_cast<Uint32>(reference::grey(v));
        EXPECT_EQ(pixel, g << 16 | g << 8 | g) << "value " << v;
        EXPECT_EQ(calc_grey(static_cast<byte>(v)), g) << "value " << v;
    }
    // The levels that a plain double product gets wrong, and those past the heights.
    const int table[][2] = {{0, 0},    {1, 2},    {20, 50},   {40, 101}, {50, 127}, {60, 152},
                            {80, 203}, {99, 252}, {100, 254}, {101, 1},  {255, 138}};
    for (const auto &[v, g] : table)
        EXPECT_EQ(calc_grey(static_cast<byte>(v)), g) << "value " << v;
    free_d2byte(map);
    SDL_FreeSurface(surface);
}

// No display: the lines of the no-window path, then the reason, and nothing else: SDL's own
// when SDL_Init failed with the driver named (and no window was asked for after it), or that
// none of the drivers that show a window could start.
TEST(DrawmapDeathTest, WithoutADisplayThereIsNoWindowAndTheProcessEndsWithStatus1)
{
    d2byte *map = make_pattern(4, 4);
    const struct {
        const char *Driver, *Reason;
    } cases[] = {
        {"", "no display: no driver of SDL's that shows a window could start \\(x11: [^\n]*\\)\n"},
        {"x11", "SDL_Init: [^\n]+\n"},
        {"foo", "SDL_Init: [^\n]+\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("SDL_VIDEODRIVER=") + c.Driver);
        auto run = [&] {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            if (*c.Driver != '\0')
                setenv("SDL_VIDEODRIVER", c.Driver, 1);
            else
                unsetenv("SDL_VIDEODRIVER");
            mark_set_video_mode = true;
            dup2(2, 1); // stdout to stderr, where the death test reads
            drawmap(map);
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(1), exactly(no_window + "drawmap: ", c.Reason));
    }
    free_d2byte(map);
}

// A crash inside SDL loses nothing that was printed before the call: standard output, a
// file and so fully buffered here, holds every line up to the call when the call begins.
TEST(DrawmapDeathTest, WhatWasPrintedBeforeACallIntoSdlSurvivesACrashInIt)
{
    d2byte *map = make_pattern(4, 4);
    const std::string out = support::temp_path("drawmap_crash.out");
    for (const bool in_init : {true, false}) {
        SCOPED_TRACE(in_init ? "SDL_Init" : "SDL_SetVideoMode");
        auto run = [&] {
            setenv("SDL_VIDEODRIVER", "dummy", 1);
            std::freopen(out.c_str(), "w", stdout);
            std::printf("12 34 ");
            (in_init ? crash_in_init : crash_in_set_video_mode) = true;
            drawmap(map);
        };
        EXPECT_EXIT(run(), testing::KilledBySignal(SIGABRT), "");
        std::ifstream file(out);
        std::stringstream got;
        got << file.rdbuf();
        EXPECT_EQ(got.str(), in_init ? "12 34 " : "12 34 SDL initialised.\nOpening SDL display...\n");
    }
    free_d2byte(map);
}

// With no driver named, SDL is never left to fall back on one that shows no window: only the
// drivers that do are tried, by name, in turn, and SDL_VIDEODRIVER is as it was afterwards.
TEST(DrawmapDeathTest, OnlyDriversThatShowAWindowAreTriedWhenNoneIsNamed)
{
    d2byte *map = make_pattern(2, 2);
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "SDL_VIDEODRIVER=" : "SDL_VIDEODRIVER unset");
        auto run = [&] {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            if (empty)
                setenv("SDL_VIDEODRIVER", "", 1);
            else
                unsetenv("SDL_VIDEODRIVER");
            report_init_driver = true;
            mark_set_video_mode = true;
            // How drawmap left the setting, said as the process ends.
            std::atexit([] {
                const char *d = std::getenv("SDL_VIDEODRIVER");
                std::fprintf(stderr, "left %s\n", d == nullptr ? "unset" : *d == '\0' ? "empty" : d);
            });
            dup2(2, 1);
            drawmap(map);
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                    exactly("init x11\ninit wayland\ninit kmsdrm\ninit windows\ninit cocoa\ninit dga\ninit "
                            "Quartz\ninit windib\ninit directx\n" +
                                no_window +
                                "drawmap: no display: no driver of SDL's that shows a window could start (x11: ",
                            "[^\n]*\\)\nleft " + std::string(empty ? "empty" : "unset") + "\n"));
    }
    free_d2byte(map);
}

// A driver asked for by name may give way to another as SDL starts (sdl12-compat's does when
// the named one fails): what started must be a driver that shows a window too.
TEST(DrawmapDeathTest, ADriverThatGaveWayToAWindowlessOneIsRefused)
{
    d2byte *map = make_pattern(2, 2);
    auto run = [&] {
        unsetenv("SDL_VIDEODRIVER");
        init_gives_way = true;
        driver_name = "offscreen";
        mark_set_video_mode = true;
        dup2(2, 1);
        drawmap(map);
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                exactly(no_window + "drawmap: no display: no driver of SDL's that shows a window could start (x11: "
                                    "SDL started its 'offscreen' driver instead)\n"));
    free_d2byte(map);
}

// The window is shown without OpenGL unless the user asks SDL for something else: the
// settings as SDL finds them when the window is asked for.
TEST(DrawmapDeathTest, AsksForTheSoftwareRendererUnlessTheUserNamesOne)
{
    d2byte *map = make_pattern(2, 2);
    struct Case {
        const char *Renderer, *Acceleration; // as the user set them, or null
        const char *Want;
    };
    for (const Case &c :
         {Case{nullptr, nullptr, "renderer software, acceleration 0"},
          Case{"", "", "renderer software, acceleration 0"}, Case{"opengl", "1", "renderer opengl, acceleration 1"}}) {
        SCOPED_TRACE(c.Want);
        auto run = [&] {
            setenv("SDL_VIDEODRIVER", "dummy", 1);
            for (const auto &[name, value] : {std::pair{"SDL_RENDER_DRIVER", c.Renderer},
                                              std::pair{"SDL_FRAMEBUFFER_ACCELERATION", c.Acceleration}}) {
                if (value != nullptr)
                    setenv(name, value, 1);
                else
                    unsetenv(name);
            }
            report_rendering = true;
            drawmap(map);
        };
        // The wrapped SDL_SetVideoMode fails after it has said what it found: its own reason.
        EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                    exactly(std::string(c.Want) + "\ndrawmap: SDL_SetVideoMode: ", "[^\n]*\n"));
    }
    free_d2byte(map);
}

// SDL takes a side of 0 as "any size": a map with no cells gets no window, and the reason.
TEST(DrawmapDeathTest, AMapWithNoCellsGetsNoWindow)
{
    for (const auto &[hgt, wid] : {std::pair{0, 0}, std::pair{0, 7}, std::pair{7, 0}}) {
        SCOPED_TRACE(std::to_string(hgt) + " x " + std::to_string(wid));
        d2byte *map = create_d2byte(hgt, wid);
        auto run = [&] {
            setenv("SDL_VIDEODRIVER", "dummy", 1);
            std::freopen("/dev/null", "w", stdout);
            mark_set_video_mode = true;
            drawmap(map);
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                    exactly("drawmap: the map has no cells to show (" + std::to_string(wid) + " x " +
                            std::to_string(hgt) + ")\n"));
        free_d2byte(map);
    }
}

} // namespace
