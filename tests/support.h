// What the tests share: the standard output of code run in the test's own process, a shell
// command's output and how it ended, maps made from rows and taken back into rows, and the
// environment in which SDL keeps quiet.
#ifndef TESTS_SUPPORT_H
#define TESTS_SUPPORT_H

#include "array2d.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace support {

// The address sanitizer reserves more address space than any ulimit -v a test can set.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
constexpr bool under_address_sanitizer = __has_feature(address_sanitizer);
#else
constexpr bool under_address_sanitizer = false;
#endif

// Runs body with file descriptor 1 (and so stdout) going into a pipe, and gives all that body
// wrote there. A thread drains the pipe meanwhile, so output of any size fits. Output that
// body leaves in stdout's buffer is flushed into the pipe at the end, and what was buffered
// before is flushed out first.
template <typename Body> std::string stdout_of(Body &&body)
{
    std::fflush(stdout);
    int ends[2];
    if (pipe(ends) != 0)
        return "(no pipe for the capture)";
    const int saved = dup(1);
    dup2(ends[1], 1);
    close(ends[1]);
    std::string text;
    std::thread drain([&text, from = ends[0]] {
        char buf[4096];
        for (ssize_t n; (n = read(from, buf, sizeof buf)) != 0;) {
            if (n > 0)
                text.append(buf, static_cast<std::size_t>(n));
            else if (errno != EINTR)
                break;
        }
    });
    body();
    std::fflush(stdout);
    dup2(saved, 1); // the pipe's last writing end closes: the drain sees its end
    close(saved);
    drain.join();
    close(ends[0]);
    return text;
}

struct Ended {
    std::string Out;
    int Status; // the exit status, or 128 + the signal that ended it, as a shell gives it
};

inline int status_of(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Runs command with /bin/sh and collects its standard output.
inline Ended run(const std::string &command)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {"popen failed", -1};
    Ended e;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
        e.Out.append(buf, n);
    e.Status = status_of(pclose(pipe));
    return e;
}

// A folder of this test process's own, made at its first use and removed when the process
// ends, so that tests run at once, from one checkout or from several, never share a file.
inline const std::string &own_folder()
{
    // Never destroyed: the removal at exit runs after the destructors of statics made later.
    static const std::string &dir = *new std::string([] {
        const char *tmp = std::getenv("TMPDIR");
        std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/heightmaps-test.XXXXXX";
        if (mkdtemp(name.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        static const pid_t maker = getpid();
        // A child forked by a test that ends by exit() leaves it to its parent.
        std::atexit([] {
            if (getpid() == maker)
                run("rm -rf '" + own_folder() + "'");
        });
        return name;
    }());
    return dir;
}

// A path in the process's own folder.
inline std::string temp_path(const std::string &name) { return own_folder() + "/" + name; }

// A map of the rows given, which all have the same length; each value is taken as a byte.
inline d2byte *map_of(const std::vector<std::vector<int>> &rows)
{
    const int hgt = static_cast<int>(rows.size());
    const int wid = hgt > 0 ? static_cast<int>(rows[0].size()) : 0;
    d2byte *map = create_d2byte(hgt, wid);
    for (int y = 0; y < hgt; ++y)
        for (int x = 0; x < wid; ++x)
            set_d2byte(map, y, x, static_cast<byte>(rows[y][x]));
    return map;
}

// The cells of map, row after row; no rows for no map.
inline std::vector<std::vector<int>> rows_of(const d2byte *map)
{
    if (map == nullptr)
        return {};
    std::vector<std::vector<int>> rows(static_cast<std::size_t>(map->Ysize),
                                       std::vector<int>(static_cast<std::size_t>(map->Xsize)));
    for (int y = 0; y < map->Ysize; ++y)
        for (int x = 0; x < map->Xsize; ++x)
            rows[y][x] = get_d2byte(map, y, x);
    return rows;
}

// SDL with no D-Bus session and no shader cache.
struct Setting {
    const char *Name, *Value;
};
constexpr Setting sdl_settings[] = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                                    {"MESA_SHADER_CACHE_DISABLE", "true"}};
// The same, and no signal handlers of SDL's own.
constexpr Setting no_sdl_signal_handlers = {"SDL_NO_SIGNAL_HANDLERS", "1"};

// SDL quiet in this process, for the tests that call it here.
inline void quiet_sdl_here()
{
    for (const Setting &s : sdl_settings)
        setenv(s.Name, s.Value, 1);
    setenv(no_sdl_signal_handlers.Name, no_sdl_signal_handlers.Value, 1);
}

// The settings as the words before a shell command. A sanitizer build's programs leave SDL's
// own allocations alone by themselves (maps/sdl_leaks.cpp), as a user runs them; on a machine
// without llvm-symbolizer the leak checker would warn on standard error that it has none when
// it looks at those allocations, which it matches by module and needs no symbols for.
inline std::string shell_words(bool keep_sdls_signal_handlers)
{
    std::string words = "ASAN_OPTIONS=symbolize=0 ";
    for (const Setting &s : sdl_settings)
        words += std::string(s.Name) + "=" + s.Value + " ";
    if (!keep_sdls_signal_handlers)
        words += std::string(no_sdl_signal_handlers.Name) + "=" + no_sdl_signal_handlers.Value + " ";
    return words;
}
const std::string sdl_environment = shell_words(true);
const std::string quiet_sdl = shell_words(false);

} // namespace support

#endif
