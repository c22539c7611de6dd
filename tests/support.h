// What the tests that run programs share: a shell command's standard output and how it
// ended, and the environment in which SDL keeps quiet.
#ifndef TESTS_SUPPORT_H
#define TESTS_SUPPORT_H

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace support {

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

// SDL with no D-Bus session and no shader cache. The programs keep their maps until they
// end; that is no leak to report.
const std::string sdl_environment = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent MESA_SHADER_CACHE_DISABLE=true "
                                    "ASAN_OPTIONS=detect_leaks=0 ";
// The same, and no signal handlers of SDL's own.
const std::string quiet_sdl = "SDL_NO_SIGNAL_HANDLERS=1 " + sdl_environment;

} // namespace support

#endif
