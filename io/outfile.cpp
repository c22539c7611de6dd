#include "outfile.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// ---- The temporary that a signal must remove ----------------------------------------------
//
// Set and cleared only with the signals blocked, so the handler sees either a whole name or
// none.
int pending_dir = -1;
char pending_name[NAME_MAX + 1];
struct sigaction saved[NSIG];
bool guarded[NSIG];

// Every signal whose default action ends the process, but SIGKILL and SIGSTOP's kin.
sigset_t cleanup_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig :
         {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,
          SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS})
        sigaddset(&set, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        sigaddset(&set, sig);
    return set;
}

extern "C" void remove_pending(int sig)
{
    if (pending_dir >= 0)
        unlinkat(pending_dir, pending_name, 0);
    signal(sig, SIG_DFL);
    // Blocked until the handler returns, then ends the process as it would have; a fault comes
    // back when its instruction runs again, and does the same.
    raise(sig);
}

// Runs with every cleanup signal blocked, so that none comes between a temporary's creation
// and its guard, or between its rename and the guard's end.
sigset_t block_cleanup_signals()
{
    const sigset_t set = cleanup_signals();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    return old;
}

void restore_signals(const sigset_t &old) { pthread_sigmask(SIG_SETMASK, &old, nullptr); }

void guard_pending(int dir, const char *name)
{
    pending_dir = dir;
    std::snprintf(pending_name, sizeof pending_name, "%s", name);
    struct sigaction action = {};
    action.sa_handler = remove_pending;
    action.sa_mask = cleanup_signals();
    for (int sig = 1; sig < NSIG; ++sig) {
        guarded[sig] = false;
        if (sigismember(&action.sa_mask, sig) != 1 || sigaction(sig, nullptr, &saved[sig]) != 0)
            continue;
        // A signal that is ignored (nohup's SIGHUP) or handled by someone else (a sanitizer's
        // fault handler) is left as it is.
        if ((saved[sig].sa_flags & SA_SIGINFO) == 0 && saved[sig].sa_handler == SIG_DFL)
            guarded[sig] = sigaction(sig, &action, nullptr) == 0;
    }
}

void unguard_pending()
{
    for (int sig = 1; sig < NSIG; ++sig)
        if (guarded[sig])
            sigaction(sig, &saved[sig], nullptr);
    pending_dir = -1;
    pending_name[0] = '\0';
}

// ---- Names ---------------------------------------------------------------------------------

// The descriptor a path names by itself: "-" and the names the system gives its descriptors.
int named_descriptor(const char *path)
{
    if (std::strcmp(path, "-") == 0 || std::strcmp(path, "/dev/stdout") == 0)
        return STDOUT_FILENO;
    if (std::strcmp(path, "/dev/stderr") == 0)
        return STDERR_FILENO;
    if (std::strcmp(path, "/dev/stdin") == 0)
        return STDIN_FILENO;
    for (const char *prefix : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"}) {
        const std::size_t n = std::strlen(prefix);
        if (std::strncmp(path, prefix, n) != 0 || path[n] == '\0')
            continue;
        long fd = 0;
        for (const char *c = path + n; *c != '\0'; ++c) {
            if (*c < '0' || *c > '9' || fd > INT_MAX / 10)
                return -1;
            fd = fd * 10 + (*c - '0');
        }
        return fd <= INT_MAX ? static_cast<int>(fd) : -1;
    }
    return -1;
}

// Splits path into its folder, opened (O_PATH) relative to at, and its last name, into base
// (NAME_MAX + 1 bytes).
int open_folder(int at, const char *path, char *base)
{
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    if (std::strlen(name) > NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::snprintf(base, NAME_MAX + 1, "%s", name);
    if (*name == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        errno = EISDIR;
        return -1;
    }
    if (slash == nullptr)
        return openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (slash == path)
        return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const std::string folder(path, static_cast<std::size_t>(slash - path));
    return openat(at, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// A link, a pipe or a device that the system's protected_symlinks and protected_fifos would not
// follow or open either: in a sticky folder that everybody may write to, one that is neither
// the user's nor the folder owner's may have been planted by anybody.
bool is_planted(int dir, const struct stat &st)
{
    struct stat folder;
    if (fstat(dir, &folder) != 0)
        return true;
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return shared && st.st_uid != geteuid() && st.st_uid != folder.st_uid;
}

// "dir/.name.XXXXXX" for "dir/name": hidden, and in the same folder, so that the rename is one
// step on one file system; a shorter one where that name would be too long. Made with the
// cleanup signals blocked, and guarded at once, so that none comes between its creation and
// its guard; with O_EXCL, so that no file of that name is written into.
bool make_named_temporary(out_file *file, int flags, int *fd)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
    const std::size_t name = std::strlen(file->Name);
    const bool room = name + sizeof "..XXXXXX" - 1 <= NAME_MAX;
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
            const unsigned long mix = static_cast<unsigned long>(getpid()) * 2654435761u +
                                      static_cast<unsigned long>(attempt) * 40503u +
                                      static_cast<unsigned long>(clock());
            for (int i = 0; i < 6; ++i)
                random[i] = static_cast<unsigned char>(mix >> (5 * i));
        }
        char suffix[7];
        for (int i = 0; i < 6; ++i)
            suffix[i] = letters[random[i] % 64];
        suffix[6] = '\0';
        std::snprintf(file->Temp, sizeof file->Temp, room ? ".%s.%s" : ".heightmap.%s", room ? file->Name : suffix,
                      suffix);
        // The caller has the cleanup signals blocked.
        const int made = flags != 0 ? openat(file->Dir, file->Temp, flags, 0600) : -1;
        const int reason = errno;
        if (flags != 0)
            *fd = made;
        if (flags == 0 || made >= 0) {
            guard_pending(file->Dir, file->Temp);
            return true;
        }
        if (reason != EEXIST) {
            errno = reason;
            break;
        }
    }
    file->Temp[0] = '\0';
    return false;
}

// The file the map is written to before it takes its name. Where the file system can, one with
// no name at all (O_TMPFILE), which nothing (not even SIGKILL or the OOM killer) can leave
// behind, and which is linked into its folder only when whole; elsewhere a named one.
bool make_temporary(out_file *file, int *fd)
{
    // Linking it needs /proc (or a privilege no user has): without /proc, the named one.
    if (access("/proc/self/fd", X_OK) == 0) {
        *fd = openat(file->Dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (*fd >= 0) {
            file->Anonymous = true;
            return true;
        }
        // A file system without it says so in several ways; a folder that refuses any new file
        // says the same to a named one, which is tried for its reason.
    }
    const sigset_t old = block_cleanup_signals();
    const bool made = make_named_temporary(file, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fd);
    restore_signals(old);
    return made;
}

map_status none() { return make_status(map_fault::none); }

// A stream on fd, taken over; a pipe's buffer widened. A pipe's buffer is 64 KiB unless asked
// otherwise: a reader then wakes for every few rows of a large map, and the writer waits on it.
map_status open_stream(out_file *file, int fd, bool force)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))
        fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    if (!force && isatty(fd)) {
        close(fd);
        return make_status(map_fault::terminal);
    }
    file->Stream = fdopen(fd, "wb");
    if (file->Stream == nullptr) {
        const map_status s = system_status(errno);
        close(fd);
        return s;
    }
    return none();
}

// Opens the file that was judged (file->Old, held with O_PATH) for writing: the same one,
// whatever its name names by now. Without /proc, by its name, and only when that still names the
// same file (then a truncation waits until that is known).
int reopen_for_writing(const out_file *file, int flags)
{
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", file->Old);
    const int fd = open(self, O_WRONLY | O_NOCTTY | O_CLOEXEC | flags);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    const int named = openat(file->Dir, file->Name, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW | (flags & ~O_TRUNC));
    struct stat was, is;
    if (named < 0 || fstat(file->Old, &was) != 0 || fstat(named, &is) != 0 || was.st_dev != is.st_dev ||
        was.st_ino != is.st_ino || ((flags & O_TRUNC) != 0 && ftruncate(named, 0) != 0)) {
        const int reason = named < 0 ? errno : ESTALE;
        if (named >= 0)
            close(named);
        errno = reason;
        return -1;
    }
    return named;
}

map_status open_descriptor(out_file *file, int fd, bool force)
{
    const int mode = fcntl(fd, F_GETFL);
    if (mode < 0 || (mode & O_ACCMODE) == O_RDONLY)
        return system_status(EBADF);
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
        return system_status(errno);
    file->Descriptor = fd;
    return open_stream(file, copy, force);
}

// The old file's place has a name in file->Dir and is file->Old (or nothing); makes the
// temporary that replaces it.
map_status open_replacement(out_file *file, const struct stat *old, std::int64_t need, bool force)
{
    const mode_t mask = umask(0);
    umask(mask);
    file->Mode = old != nullptr ? old->st_mode & 0777 : 0666 & ~mask;
    file->Owner = old != nullptr ? old->st_uid : static_cast<uid_t>(-1);
    file->Group = old != nullptr ? old->st_gid : static_cast<gid_t>(-1);
    if (old != nullptr && !force) {
        // As an open for writing would judge it (root may write anything), and a file that its
        // mode says no one may write, whoever asks.
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", file->Old);
        if ((old->st_mode & 0222) == 0 || (faccessat(AT_FDCWD, self, W_OK, AT_EACCESS) != 0 && errno == EACCES)) {
            return make_status(map_fault::read_only);
        }
    }
    // The map replaces the name alone, whatever other names the old file has: writing into it
    // would leave every name with part of a map while it is written, and with part of it for
    // good when the run is interrupted or the disk fills.
    int fd = -1;
    if (!make_temporary(file, &fd)) {
        const int reason = errno;
        const bool refused = reason == EACCES || reason == EPERM || reason == EROFS;
        if (old == nullptr && refused)
            return system_status(reason);
        if (!refused || !force) {
            map_status s = make_status(refused ? map_fault::no_new_file : map_fault::no_temporary);
            s.N[0] = reason;
            return s;
        }
        // Asked for: the old bytes go as the new ones come.
        fd = reopen_for_writing(file, O_TRUNC);
        if (fd < 0)
            return system_status(errno);
        return open_stream(file, fd, true);
    }
    struct statvfs fs;
    if (!force && need > 0 && fstatvfs(fd, &fs) == 0) {
        const std::uint64_t room = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
        if (static_cast<std::uint64_t>(need) > room) {
            close(fd);
            discard_out_file(file);
            map_status s = make_status(map_fault::no_room);
            s.N[0] = need;
            s.N[1] = room > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(room);
            return s;
        }
    }
    const map_status s = open_stream(file, fd, true);
    if (failed(s))
        discard_out_file(file);
    return s;
}

} // namespace

map_status open_out_file(out_file *file, const char *path, std::int64_t need, bool force)
{
    *file = {};
    file->Descriptor = file->Dir = file->Old = -1;
    const int fd = named_descriptor(path);
    if (fd >= 0)
        return open_descriptor(file, fd, force);

    // Each link followed by hand, from the folder that holds it, so that each can be judged.
    std::string target = path;
    int at = AT_FDCWD;
    struct stat st = {};
    for (int hops = 0;; ++hops) {
        const int dir = open_folder(at, target.c_str(), file->Name);
        if (at != AT_FDCWD)
            close(at);
        if (dir < 0)
            return system_status(errno);
        file->Dir = dir;
        const int held = openat(dir, file->Name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (held < 0) {
            const map_status s = errno != ENOENT ? system_status(errno) : open_replacement(file, nullptr, need, force);
            if (failed(s))
                discard_out_file(file);
            return s;
        }
        if (fstat(held, &st) != 0) {
            const map_status s = system_status(errno);
            close(held);
            discard_out_file(file);
            return s;
        }
        if (!S_ISLNK(st.st_mode)) {
            file->Old = held;
            break;
        }
        close(held);
        if (is_planted(dir, st)) {
            discard_out_file(file);
            return make_status(map_fault::foreign_link);
        }
        char link[PATH_MAX];
        const ssize_t n = readlinkat(dir, file->Name, link, sizeof link - 1);
        if (n < 0 || hops == 40) {
            const map_status s = system_status(n < 0 ? errno : ELOOP);
            discard_out_file(file);
            return s;
        }
        link[n] = '\0';
        if (named_descriptor(link) >= 0 && std::strcmp(link, "-") != 0) {
            discard_out_file(file);
            return open_descriptor(file, named_descriptor(link), force);
        }
        target = link;
        at = dir;
        file->Dir = -1;
    }

    if (S_ISREG(st.st_mode)) {
        const map_status s = open_replacement(file, &st, need, force);
        if (failed(s))
            discard_out_file(file);
        return s;
    }
    if (S_ISDIR(st.st_mode)) {
        discard_out_file(file);
        return system_status(EISDIR);
    }
    // A pipe, a terminal, a device: the very one that was judged. A pipe with no reader makes the
    // open wait for one, as a shell's redirection does: not for one that another user planted.
    if (is_planted(file->Dir, st)) {
        discard_out_file(file);
        map_status s = make_status(map_fault::foreign_node);
        std::snprintf(s.Text, sizeof s.Text, "%s", S_ISFIFO(st.st_mode) ? "pipe" : "device");
        return s;
    }
    const int out = reopen_for_writing(file, 0);
    const int reason = errno;
    discard_out_file(file);
    if (out < 0)
        return system_status(reason);
    return open_stream(file, out, force);
}

namespace {

// Gives the finished anonymous temporary fd a hidden name in its folder, guarded as a named
// temporary is, so that the rename below puts it in place in one step. The caller has the
// cleanup signals blocked. Returns 0, or the errno of what failed.
int name_temporary(out_file *file, int fd)
{
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!make_named_temporary(file, 0, nullptr))
            return errno;
        if (linkat(AT_FDCWD, self, file->Dir, file->Temp, AT_SYMLINK_FOLLOW) == 0)
            return 0;
        const int reason = errno;
        unguard_pending();
        file->Temp[0] = '\0';
        if (reason != EEXIST)
            return reason;
    }
    return EEXIST;
}

} // namespace

map_status commit_out_file(out_file *file)
{
    errno = 0;
    int reason = std::fflush(file->Stream) != 0 || std::ferror(file->Stream) ? (errno != 0 ? errno : EIO) : 0;
    const int fd = fileno(file->Stream);
    if (reason == 0 && (file->Anonymous || file->Temp[0] != '\0')) {
        // The owner first: changing it may clear bits the mode then sets. An owner (or else a
        // group) this user may not give the file leaves it the user's, as any new file is.
        if (file->Owner != static_cast<uid_t>(-1))
            static_cast<void>(fchown(fd, file->Owner, file->Group) == 0 ||
                              fchown(fd, static_cast<uid_t>(-1), file->Group) == 0);
        if (fchmod(fd, file->Mode) != 0)
            reason = errno;
    }
    const sigset_t old = block_cleanup_signals();
    if (reason == 0 && file->Anonymous)
        reason = name_temporary(file, fd);
    if (std::fclose(file->Stream) != 0 && reason == 0)
        reason = errno != 0 ? errno : EIO;
    file->Stream = nullptr;
    if (reason == 0 && file->Temp[0] != '\0') {
        if (renameat(file->Dir, file->Temp, file->Dir, file->Name) != 0)
            reason = errno;
        else {
            unguard_pending();
            file->Temp[0] = '\0';
        }
    }
    restore_signals(old);
    discard_out_file(file);
    return reason != 0 ? system_status(reason) : none();
}

void discard_out_file(out_file *file)
{
    if (file->Stream != nullptr)
        std::fclose(file->Stream);
    file->Stream = nullptr;
    if (file->Temp[0] != '\0') {
        const sigset_t old = block_cleanup_signals();
        unlinkat(file->Dir, file->Temp, 0);
        unguard_pending();
        restore_signals(old);
        file->Temp[0] = '\0';
    }
    file->Anonymous = false;
    if (file->Old >= 0)
        close(file->Old);
    if (file->Dir >= 0)
        close(file->Dir);
    file->Old = file->Dir = -1;
}
