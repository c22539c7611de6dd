#include "outfile.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary that a signal must remove, as the handler reads it: set before the handlers
// are in place and cleared after they are gone.
char pending[PATH_MAX];
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction saved[3];

extern "C" void remove_pending(int sig)
{
    unlink(pending);
    signal(sig, SIG_DFL);
    raise(sig); // blocked until the handler returns, then ends the process as before
}

void guard_pending(const char *temp)
{
    std::strncpy(pending, temp, sizeof pending - 1);
    struct sigaction action = {};
    action.sa_handler = remove_pending;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; ++i) {
        sigaction(cleanup_signals[i], nullptr, &saved[i]);
        // A signal that was ignored (nohup's SIGHUP) stays ignored.
        if (saved[i].sa_handler != SIG_IGN)
            sigaction(cleanup_signals[i], &action, nullptr);
    }
}

void unguard_pending()
{
    for (int i = 0; i < 3; ++i)
        sigaction(cleanup_signals[i], &saved[i], nullptr);
    pending[0] = '\0';
}

// "dir/.name.XXXXXX" for "dir/name": hidden, and in the folder of path, so that the rename is
// one step on one file system.
char *temp_name(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    const std::size_t dir = slash != nullptr ? static_cast<std::size_t>(slash - path + 1) : 0;
    const std::size_t size = std::strlen(path) + sizeof "..XXXXXX";
    char *name = static_cast<char *>(std::malloc(size));
    if (name != nullptr) {
        std::memcpy(name, path, dir);
        std::snprintf(name + dir, size - dir, ".%s.XXXXXX", path + dir);
    }
    return name;
}

// A pipe's buffer is 64 KiB unless asked otherwise: a reader then wakes for every few rows of
// a large map, and the writer waits on it. A larger one, where the system grants it, lets
// both run longer at a time. Anything else is let be.
void widen_pipe(std::FILE *stream)
{
    struct stat st;
    if (fstat(fileno(stream), &st) == 0 && S_ISFIFO(st.st_mode))
        fcntl(fileno(stream), F_SETPIPE_SZ, 1 << 20);
}

} // namespace

int open_out_file(out_file *file, const char *path)
{
    file->Path = path;
    file->Temp = nullptr;
    file->Stream = nullptr;
    if (std::strcmp(path, "-") == 0) {
        file->Stream = stdout;
        widen_pipe(stdout);
        return 0;
    }
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        file->Stream = std::fopen(path, "wb");
        if (file->Stream == nullptr)
            return errno;
        widen_pipe(file->Stream);
        return 0;
    }
    char *temp = temp_name(path);
    if (temp == nullptr)
        return ENOMEM;
    if (std::strlen(temp) >= sizeof pending) {
        std::free(temp);
        return ENAMETOOLONG;
    }
    const int fd = mkstemp(temp);
    if (fd < 0) {
        const int reason = errno;
        std::free(temp);
        return reason;
    }
    guard_pending(temp);
    const mode_t mask = umask(0);
    umask(mask);
    file->Temp = temp;
    file->Stream = fchmod(fd, 0666 & ~mask) == 0 ? fdopen(fd, "wb") : nullptr;
    if (file->Stream == nullptr) {
        const int reason = errno;
        close(fd);
        discard_out_file(file);
        return reason;
    }
    return 0;
}

int commit_out_file(out_file *file)
{
    errno = 0;
    bool ok = std::fflush(file->Stream) == 0 && !std::ferror(file->Stream);
    int reason = errno;
    if (file->Stream != stdout) {
        if (std::fclose(file->Stream) != 0 && ok) {
            ok = false;
            reason = errno;
        }
        file->Stream = nullptr;
    }
    if (ok && file->Temp != nullptr && std::rename(file->Temp, file->Path) != 0) {
        ok = false;
        reason = errno;
    }
    if (!ok) {
        discard_out_file(file);
        return reason != 0 ? reason : EIO;
    }
    if (file->Temp != nullptr) {
        unguard_pending();
        std::free(file->Temp);
        file->Temp = nullptr;
    }
    return 0;
}

void discard_out_file(out_file *file)
{
    if (file->Stream != nullptr && file->Stream != stdout)
        std::fclose(file->Stream);
    file->Stream = nullptr;
    if (file->Temp != nullptr) {
        unlink(file->Temp);
        unguard_pending();
        std::free(file->Temp);
        file->Temp = nullptr;
    }
}
