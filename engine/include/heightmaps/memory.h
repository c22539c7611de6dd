// memory: how much memory this process may really take, so that work too large for it is
// refused with a reason before it starts, rather than ended by the kernel half way.
#ifndef HEIGHTMAP_MEMORY_H
#define HEIGHTMAP_MEMORY_H

#include <cstddef>
#include <cstdint>

// The least of the machine's memory, the memory limit of this process's cgroup (v1's
// memory.limit_in_bytes or v2's memory.max, of its own cgroup and every one above it) and
// what RLIMIT_AS leaves of the address space beyond what is mapped now. Sets *what to a
// format of the words for the one that binds, with a %.1f for its GiB ("its cgroup's limit
// of %.1f GiB"). 0 when none is known.
std::uint64_t find_usable_memory(const char **what);

// True when bytes fit in the usable memory (or none is known). Otherwise false, with
// "3.1 GiB of memory, more than its cgroup's limit of 1.0 GiB" in why.
bool check_memory(unsigned __int128 bytes, char *why, std::size_t size);

#endif
