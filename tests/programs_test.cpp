// octavize and smoothmap as a user runs them: their standard output and exit status, the
// picture on SDL's dummy driver and on a real X server, the paths without a display and
// with a refused allocation.
#include "reference.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Program {
    const char *Name;
    const char *Path;
    const char *Probed; // its test build: a heap that can refuse a request, a picture recorder
    reference::Program (*Expect)();
    int Requests; // the array library's requests in one run
};
const Program programs[] = {
    {"octavize", OCTAVIZE_PATH, OCTAVIZE_PROBED_PATH, reference::octavize, 18},
    {"smoothmap", SMOOTHMAP_PATH, SMOOTHMAP_PROBED_PATH, reference::smoothmap, 4},
};

const std::string shown_lines = "SDL initialised.\nOpening SDL display...\nGot window OK.\n";
const std::string no_window = "SDL initialised.\nOpening SDL display...\nARGH! Window not allocated.\n";
const std::string no_mem = "Couldn't MALLOC memory.\n";

using support::Ended;
using support::run;
using support::status_of;
const std::string program_environment = support::quiet_sdl;

// Starts command with /bin/sh, with SIGINT and SIGTERM at their defaults whatever this
// process inherited, as a program started from a terminal has them.
pid_t spawn_shell(const std::string &command)
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const char *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    const int failed = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char **>(argv), environ);
    posix_spawnattr_destroy(&attr);
    return failed != 0 ? -1 : pid;
}

// Starts p on the dummy driver after the shell words setup, and waits until its picture is
// held: the hold begins after the last line, which has gone out before it. Its pid, or -1
// when it ended before.
pid_t start_held(const Program &p, const std::string &setup)
{
    const std::string out = support::temp_path(std::string(p.Name) + ".held");
    std::remove(out.c_str());
    const pid_t pid = spawn_shell(setup + support::sdl_environment + "SDL_VIDEODRIVER=dummy exec " + p.Path + " >" +
                                  out + " 2>/dev/null");
    int status = 0;
    while (pid > 0 && run("cat " + out).Out.find("Got window OK.\n") == std::string::npos) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return -1;
        usleep(10000);
    }
    return pid;
}

// How a started program ended, as a shell gives it.
int end_of(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return status_of(status);
}

TEST(Programs, PrintTheirSeedsAndMessagesAndEndWithStatus0AfterAShownPicture)
{
    for (const Program &p : programs) {
        SCOPED_TRACE(p.Name);
        const Ended e = run(program_environment + "SDL_VIDEODRIVER=dummy " + p.Path + " 2>/dev/null");
        EXPECT_EQ(e.Out, p.Expect().Out + shown_lines);
        EXPECT_EQ(e.Status, 0);
    }
}

TEST(Programs, WithoutADisplayPrintTheDisplaysRefusalAndEndWithStatus1)
{
    for (const Program &p : programs) {
        for (const char *driver :
             {"-u SDL_VIDEODRIVER", "SDL_VIDEODRIVER=x11", "SDL_VIDEODRIVER=", "SDL_VIDEODRIVER=foo"}) {
            SCOPED_TRACE(std::string(p.Name) + " " + driver);
            const std::string errors = support::temp_path(std::string(p.Name) + ".err");
            const Ended e = run(program_environment + "env -u DISPLAY -u WAYLAND_DISPLAY " + driver + " " + p.Path +
                                " 2>" + errors);
            EXPECT_EQ(e.Out, p.Expect().Out + no_window);
            EXPECT_EQ(e.Status, 1);
            // SDL's reason, or that it fell back on a driver that shows nothing, on one line.
            EXPECT_EQ(run("grep -c '^drawmap: ..*' " + errors).Out, "1\n");
            if (std::string(driver) == "SDL_VIDEODRIVER=foo") {
                EXPECT_EQ(run("grep -c '^drawmap: SDL_Init: ..*' " + errors).Out, "1\n") << "SDL_Init's own reason";
            }
        }
    }
}

// Output that cannot be written ends as a failure, with the reason on standard error, and at
// once: no window is opened and the hold is not waited out. One run gives all three.
TEST(Programs, AWriteErrorEndsWithStatus1AndItsReasonWithNoWindow)
{
    for (const Program &p : programs) {
        SCOPED_TRACE(p.Name);
        const std::string picture = support::temp_path(std::string(p.Name) + ".unwritten");
        const std::string errors = support::temp_path(std::string(p.Name) + ".write-error");
        std::remove(picture.c_str());
        const Ended e = run(program_environment + "SDL_VIDEODRIVER=dummy MAPS_RECORD_PICTURE=" + picture + " " +
                            p.Probed + " >/dev/full 2>" + errors);
        EXPECT_EQ(e.Status, 1);
        const std::string said = run("grep -v XDG " + errors).Out;
        EXPECT_EQ(said, std::string(p.Name) + ": write error: No space left on device\n");
        EXPECT_NE(run("test -e " + picture).Status, 0) << "a picture reached the screen";
    }
}

// A program started with SIGINT ignored (a background job of a shell, nohup) keeps it ignored:
// SIGINT during the hold changes nothing, and the run ends as usual.
TEST(Programs, ASignalIgnoredAtTheStartStaysIgnored)
{
    for (const Program &p : programs) {
        SCOPED_TRACE(p.Name);
        const pid_t pid = start_held(p, "trap '' INT; ");
        ASSERT_GT(pid, 0) << "ended before the hold";
        kill(pid, SIGINT);
        EXPECT_EQ(end_of(pid), 0);
    }
}

// Under the classic SDL 1.2, with no display, SDL would fall back on its text-mode driver by
// itself: terminal escapes on standard output and status 0, or, with TERM unset, ncurses ending
// the process inside SDL_Init. Only drivers that show a window are tried, so the output is the
// usual refusal. The library's package file is unpacked here (scripts/deps fetches it).
TEST(Programs, UnderTheClassicLibraryNoTextDriverIsTaken)
{
    const std::string deb = run("ls " CLASSIC_SDL_DIR "/libsdl1.2debian_*.deb 2>/dev/null | head -n 1").Out;
    if (deb.empty())
        GTEST_SKIP() << "no package file of the classic SDL 1.2 in " CLASSIC_SDL_DIR " (scripts/deps fetches it)";
    const std::string root = support::temp_path("classic-sdl");
    ASSERT_EQ(run("rm -rf " + root + " && dpkg -x " + deb.substr(0, deb.size() - 1) + " " + root).Status, 0);
    const std::string lib = root + "/usr/lib/x86_64-linux-gnu";
    for (const Program &p : programs) {
        for (const char *term : {"TERM=xterm", "-u TERM"}) {
            SCOPED_TRACE(std::string(p.Name) + " " + term);
            const std::string errors = support::temp_path(std::string(p.Name) + ".classic.err");
            const Ended e = run(program_environment + "env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER " + term +
                                " LD_LIBRARY_PATH=" + lib + " " + p.Path + " 2>" + errors);
            EXPECT_EQ(e.Out, p.Expect().Out + no_window);
            EXPECT_EQ(e.Status, 1);
            EXPECT_EQ(run("grep -c '^drawmap: no display: ' " + errors).Out, "1\n");
            // The classic library it ran with, not the compat one.
            EXPECT_EQ(run("LD_LIBRARY_PATH=" + lib + " ldd " + p.Path + " | grep -c " + lib).Out, "1\n");
        }
    }
}

// SIGINT and SIGTERM during the hold end the program as they end any other, although SDL
// installs handlers of its own: the test lets it (no SDL_NO_SIGNAL_HANDLERS).
TEST(Programs, ASignalDuringTheHoldEndsTheProgram)
{
    for (const Program &p : programs) {
        for (const int signal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(p.Name) + " signal " + std::to_string(signal));
            const pid_t pid = start_held(p, "");
            ASSERT_GT(pid, 0) << "ended before the hold";
            kill(pid, signal);
            EXPECT_EQ(end_of(pid), 128 + signal);
        }
    }
}

// octavize releases each seed map once its layer is made, and keeps the four layers and the
// result (two blocks each) to the end; smoothmap keeps both of its maps.
TEST(Programs, KeepOnlyTheMapsTheyUseToTheEnd)
{
    for (const Program &p : programs) {
        SCOPED_TRACE(p.Name);
        const int kept = std::string(p.Name) == "octavize" ? 5 : 2;
        const Ended e = run(program_environment + "SDL_VIDEODRIVER=dummy MAPS_REPORT_LIVE=1 " + p.Probed +
                            " 2>&1 >/dev/null | grep '^live blocks'");
        EXPECT_EQ(e.Out, "live blocks: " + std::to_string(2 * kept) + "\n");
    }
}

// Each request of the array library refused in turn: the output stops after the library's
// line, with the values drawn so far, the status is not 0, and no window is opened.
TEST(Programs, ARefusedMapEndsTheRunAfterTheLibrarysLine)
{
    // What each program prints before each of its maps is made, in the order it makes them:
    // octavize a seed map and its layer for each side, then the result; smoothmap its seed
    // map, then, after "Interpolating.", the enlarged map.
    std::vector<std::string> octavize_before(1);
    std::srand(1);
    for (const int side : {16, 32, 64, 128}) {
        std::string echo = octavize_before.back();
        reference::draw_seeds(side, &echo);
        octavize_before.push_back(echo); // the layer
        octavize_before.push_back(echo); // the next seed map, or the result
    }
    std::string smoothmap_seeds;
    std::srand(1);
    reference::draw_seeds(10, &smoothmap_seeds);
    const std::vector<std::string> smoothmap_before = {"", smoothmap_seeds + "Interpolating.\n"};

    for (const Program &p : programs) {
        const std::vector<std::string> &before = std::string(p.Name) == "octavize" ? octavize_before : smoothmap_before;
        for (int request = 0; request < p.Requests; ++request) {
            SCOPED_TRACE(std::string(p.Name) + ", request " + std::to_string(request));
            // Each map takes two requests, its record and its storage.
            const Ended e =
                run(program_environment + "SDL_VIDEODRIVER=dummy MAPS_REFUSE_ALLOCATION=" + std::to_string(request) +
                    " " + p.Probed + " 2>&1");
            EXPECT_EQ(e.Out, before[request / 2] + no_mem);
            EXPECT_NE(e.Status, 0);
            EXPECT_LT(e.Status, 128) << "ended by a signal";
        }
    }
}

struct Picture {
    int Width = 0, Height = 0;
    std::vector<std::uint16_t> Pixels;
};

// A 16-bit xwd dump: a header of big-endian 32-bit fields, the colour map, the pixels.
bool parse_xwd(const std::string &data, Picture *picture)
{
    auto field = [&](std::size_t i) {
        const auto *b = reinterpret_cast<const unsigned char *>(data.data()) + 4 * i;
        return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    };
    if (data.size() < 100)
        return false;
    const std::uint32_t header_size = field(0), width = field(4), height = field(5), byte_order = field(7);
    const std::uint32_t bits_per_pixel = field(11), bytes_per_line = field(12), colours = field(19);
    const std::size_t start = header_size + 12u * colours;
    if (bits_per_pixel != 16 || data.size() < start + std::size_t{bytes_per_line} * height)
        return false;
    picture->Width = static_cast<int>(width);
    picture->Height = static_cast<int>(height);
    picture->Pixels.clear();
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto *p = reinterpret_cast<const unsigned char *>(data.data()) + start +
                            std::size_t{y} * bytes_per_line + 2 * std::size_t{x};
            picture->Pixels.push_back(
                static_cast<std::uint16_t>(byte_order == 0 ? p[0] | p[1] << 8 : p[0] << 8 | p[1]));
        }
    }
    return true;
}

// The pixels of picture unlike the grey levels of map, or -1 when their sizes differ.
long count_mismatches(const Picture &picture, const reference::Rows &map)
{
    const int hgt = static_cast<int>(map.size()), wid = static_cast<int>(map[0].size());
    if (picture.Width != wid || picture.Height != hgt)
        return -1;
    long mismatched = 0;
    for (int y = 0; y < hgt; ++y)
        for (int x = 0; x < wid; ++x)
            mismatched += picture.Pixels[y * wid + x] != reference::pixel565(reference::grey(map[y][x]));
    return mismatched;
}

// What the picture recorder of the test builds wrote: "width height", then the pixels.
bool parse_recorded(const std::string &data, Picture *picture)
{
    const std::size_t line_end = data.find('\n');
    int width = 0, height = 0;
    if (line_end == std::string::npos || std::sscanf(data.substr(0, line_end).c_str(), "%d %d", &width, &height) != 2 ||
        width <= 0 || height <= 0 || data.size() - line_end - 1 != std::size_t{2} * width * height)
        return false;
    picture->Width = width;
    picture->Height = height;
    picture->Pixels.resize(static_cast<std::size_t>(width) * height);
    std::memcpy(picture->Pixels.data(), data.data() + line_end + 1, 2 * picture->Pixels.size());
    return true;
}

// The octave sum and smoothmap's enlargement, as they reach the screen, without an X server:
// the surface of the dummy driver when it is brought to the screen.
TEST(Programs, PutTheirMapsOnTheScreenPixelForPixel)
{
    for (const Program &p : programs) {
        SCOPED_TRACE(p.Name);
        const std::string file = support::temp_path(std::string(p.Name) + ".picture");
        std::remove(file.c_str());
        const Ended e = run(program_environment + "SDL_VIDEODRIVER=dummy MAPS_RECORD_PICTURE=" + file + " " + p.Probed +
                            " 2>/dev/null");
        const reference::Program want = p.Expect();
        EXPECT_EQ(e.Out, want.Out + shown_lines);
        Picture picture;
        ASSERT_TRUE(parse_recorded(run("cat " + file).Out, &picture)) << "no picture recorded";
        EXPECT_EQ(picture.Width, static_cast<int>(want.Map[0].size()));
        EXPECT_EQ(picture.Height, static_cast<int>(want.Map.size()));
        EXPECT_EQ(count_mismatches(picture, want.Map), 0) << "pixels that differ from the map's grey levels";
    }
}

// An X server of its own at depth 16, where a window's pixels are the surface's 5-6-5 values.
class OnXvfb : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Each repetition of the suite (--gtest_repeat) starts a server of its own.
        display.clear();
        log_path = "/tmp/heightmaps-xvfb-" + std::to_string(getpid()) + ".log";
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const std::string fd = std::to_string(fds[1]);
        // -noreset: a server resets when its last client leaves, and refuses the clients that
        // come meanwhile; the runs here come one by one, each killed at once.
        const char *argv[] = {"Xvfb",       "-displayfd", fd.c_str(), "-screen",  "0",
                              "640x480x16", "-nolisten",  "tcp",      "-noreset", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(posix_spawnp(&server, "Xvfb", &actions, nullptr, const_cast<char **>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            display += c;
        close(fds[0]);
        ASSERT_FALSE(display.empty()) << "Xvfb did not start: " << server_log();
        display = ":" + display;
        // The number comes before the server takes clients on a loaded machine: wait until one
        // can talk to it, so that no program run sees no display.
        const Ended up = run("for i in $(seq 3000); do DISPLAY=" + display +
                             " xdotool getdisplaygeometry >/dev/null 2>&1 && exit 0; sleep 0.01; done; exit 1");
        ASSERT_EQ(up.Status, 0) << "Xvfb on " << display << " takes no client: " << server_log();
    }
    // What the server said on its standard error.
    static std::string server_log()
    {
        std::ifstream in(log_path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static void TearDownTestSuite()
    {
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
            server = -1;
        }
        std::remove(log_path.c_str());
    }
    static pid_t server;
    static std::string display, log_path;
};
pid_t OnXvfb::server = -1;
std::string OnXvfb::display, OnXvfb::log_path;

// What a run of a program on the display showed, and how it ended.
struct Shown {
    std::string Window;   // the id of its window, or empty when none appeared
    Picture Seen;         // the window's last capture
    long Mismatched = -1; // pixels of that capture unlike the map's grey levels; -1 when sizes differ
    bool Gl = false;      // an OpenGL library was loaded while the picture was up
    int Status = -1;
    std::string Out;
};

// Runs p on display, after shell_setup, and captures its window until the content is the
// map, for as long as the program holds it: the window is black until the picture is
// brought to the screen.
Shown show(const Program &p, const std::string &display, const std::string &shell_setup)
{
    const reference::Program want = p.Expect();
    const std::string out = support::temp_path(std::string(p.Name) + ".out");
    const std::string env = program_environment + "DISPLAY=" + display + " ";
    const pid_t pid = spawn_shell(shell_setup + env + "exec " + p.Path + " >" + out + " 2>/dev/null");
    Shown shown;
    if (pid <= 0)
        return shown;
    const Ended search = run(env + "timeout 60 xdotool search --sync --onlyvisible --classname " + p.Name);
    shown.Window = search.Out.substr(0, search.Out.find('\n'));
    int status = 0;
    bool ended = false;
    while (!shown.Window.empty() && shown.Mismatched != 0 && !(ended = waitpid(pid, &status, WNOHANG) == pid)) {
        if (!parse_xwd(run(env + "xwd -silent -id " + shown.Window + " 2>/dev/null").Out, &shown.Seen))
            continue;
        const std::string gl = run("grep -c libGL /proc/" + std::to_string(pid) + "/maps 2>/dev/null").Out;
        shown.Gl = shown.Gl || (!gl.empty() && gl != "0\n");
        shown.Mismatched = count_mismatches(shown.Seen, want.Map);
    }
    if (!ended)
        waitpid(pid, &status, 0);
    shown.Status = status_of(status);
    shown.Out = run("cat " + out).Out;
    return shown;
}

void expect_map_shown(const Program &p, const Shown &shown)
{
    const reference::Program want = p.Expect();
    EXPECT_FALSE(shown.Window.empty()) << "no window of class " << p.Name;
    EXPECT_EQ(shown.Seen.Width, static_cast<int>(want.Map[0].size()));
    EXPECT_EQ(shown.Seen.Height, static_cast<int>(want.Map.size()));
    EXPECT_EQ(shown.Mismatched, 0) << "pixels that differ from the map's grey levels";
    EXPECT_EQ(shown.Status, 0);
    EXPECT_EQ(shown.Out, want.Out + shown_lines);
}

TEST_F(OnXvfb, EachProgramShowsItsMapPixelForPixel)
{
    for (const Program &p : programs) {
        SCOPED_TRACE(p.Name);
        const Shown shown = show(p, display, "");
        expect_map_shown(p, shown);
        EXPECT_FALSE(shown.Gl) << "the window was shown through OpenGL";
    }
}

// Without GL, a limit on the address space leaves the window alone: the GL driver crashed
// inside SDL_SetVideoMode under such a limit. The address sanitizer reserves more than the
// limit for itself.
TEST_F(OnXvfb, AMapIsShownUnderALimitedAddressSpace)
{
    if (support::under_address_sanitizer)
        GTEST_SKIP() << "the address sanitizer cannot run under ulimit -v";
    for (const Program &p : programs) {
        SCOPED_TRACE(p.Name);
        expect_map_shown(p, show(p, display, "ulimit -v 1000000 && "));
    }
}

// A closed standard output at the start is no descriptor for SDL's X connection to take: the
// progress lines would go into the X protocol stream and the run would wait for ever. The run
// ends, reporting the write error.
TEST_F(OnXvfb, AClosedStandardOutputEndsTheRunWithTheWriteError)
{
    for (const Program &p : programs) {
        SCOPED_TRACE(p.Name);
        const Ended e =
            run(program_environment + "DISPLAY=" + display + " timeout 60 " + p.Path + " 2>&1 >&- | grep -v XDG");
        EXPECT_EQ(e.Out, std::string(p.Name) + ": write error: Bad file descriptor\n");
    }
}

// A signal that lands while SDL is starting ends the program too: SDL never has handlers of
// its own. On an X server SDL takes tens of milliseconds to start, long enough for a signal
// to land there; sent at a range of delays after the start, up to and into the hold.
TEST_F(OnXvfb, ASignalAtAnyMomentOfTheStartEndsTheProgram)
{
    const std::string err = log_path + ".program";
    for (const Program &p : programs) {
        for (const int signal : {SIGINT, SIGTERM}) {
            for (int delay_ms = 0; delay_ms <= 300; delay_ms += 20) {
                SCOPED_TRACE(std::string(p.Name) + " signal " + std::to_string(signal) + " after " +
                             std::to_string(delay_ms) + " ms");
                const pid_t pid = spawn_shell(support::sdl_environment + "DISPLAY=" + display + " exec " + p.Path +
                                              " >/dev/null 2>" + err);
                ASSERT_GT(pid, 0);
                usleep(static_cast<useconds_t>(delay_ms) * 1000);
                kill(pid, signal);
                int status = 0;
                waitpid(pid, &status, 0);
                EXPECT_EQ(status_of(status), 128 + signal) << "its standard error: " << run("cat " + err).Out;
            }
        }
    }
    std::remove(err.c_str());
}

} // namespace
