#include "memory.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The first number in the file, or 0 when there is none ("max" says there is no limit).
std::uint64_t read_number(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr)
        return 0;
    unsigned long long v = 0;
    if (std::fscanf(f, "%llu", &v) != 1)
        v = 0;
    std::fclose(f);
    return v;
}

void take_least(std::uint64_t v, memory_limit why, std::uint64_t *least, memory_limit *which)
{
    if (v != 0 && (*least == 0 || v < *least)) {
        *least = v;
        *which = why;
    }
}

// The limit of the cgroup at path under root, and of each cgroup above it, in file.
std::uint64_t find_cgroup_limit(const std::string &root, std::string path, const char *file)
{
    std::uint64_t least = 0;
    memory_limit unused = memory_limit::cgroup;
    for (;;) {
        take_least(read_number(root + path + "/" + file), memory_limit::cgroup, &least, &unused);
        const std::size_t slash = path.rfind('/');
        if (path.empty() || slash == std::string::npos)
            break;
        path.erase(slash);
    }
    return least;
}

// The least memory limit of this process's cgroups, from /proc/self/cgroup: "0::/path" for
// v2, "N:memory:/path" (or "N:...,memory,...:/path") for v1.
std::uint64_t find_cgroups_limit()
{
    std::FILE *f = std::fopen("/proc/self/cgroup", "re");
    if (f == nullptr)
        return 0;
    std::uint64_t least = 0;
    memory_limit unused = memory_limit::cgroup;
    char line[4096];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        char *first = std::strchr(line, ':');
        char *second = first != nullptr ? std::strchr(first + 1, ':') : nullptr;
        if (second == nullptr)
            continue;
        const std::string controllers(first + 1, second), path = std::strcmp(second + 1, "/") == 0 ? "" : second + 1;
        if (controllers.empty())
            take_least(find_cgroup_limit("/sys/fs/cgroup", path, "memory.max"), memory_limit::cgroup, &least, &unused);
        else if (("," + controllers + ",").find(",memory,") != std::string::npos)
            take_least(find_cgroup_limit("/sys/fs/cgroup/memory", path, "memory.limit_in_bytes"), memory_limit::cgroup,
                       &least, &unused);
    }
    std::fclose(f);
    return least;
}

// What RLIMIT_AS leaves beyond the address space mapped now; 0 when there is no such limit.
std::uint64_t find_address_room()
{
    rlimit limit = {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    const std::uint64_t pages = read_number("/proc/self/statm");
    const long page = sysconf(_SC_PAGESIZE);
    const std::uint64_t mapped = page > 0 ? pages * static_cast<std::uint64_t>(page) : 0;
    return limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 1;
}

} // namespace

std::uint64_t find_usable_memory(memory_limit *which)
{
    std::uint64_t least = 0;
    *which = memory_limit::machine;
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0)
        take_least(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page), memory_limit::machine, &least,
                   which);
    take_least(find_cgroups_limit(), memory_limit::cgroup, &least, which);
    take_least(find_address_room(), memory_limit::address_space, &least, which);
    return least;
}

map_status check_memory(unsigned __int128 bytes)
{
    memory_limit which = memory_limit::machine;
    const std::uint64_t usable = find_usable_memory(&which);
    // Past what any address space holds, whatever the limits known.
    if (bytes <= INT64_MAX && (usable == 0 || bytes <= usable))
        return make_status(map_fault::none);
    map_status s = make_status(map_fault::beyond_memory);
    s.N[3] = bytes > INT64_MAX ? -1 : static_cast<std::int64_t>(bytes);
    s.N[4] = static_cast<std::int64_t>(usable > INT64_MAX ? INT64_MAX : usable);
    s.N[5] = static_cast<std::int64_t>(which);
    return s;
}
