// memory: how much memory this process may really take, so that work too large for it is
// refused with a reason before it starts, rather than ended by the kernel half way.
#ifndef HEIGHTMAP_MEMORY_H
#define HEIGHTMAP_MEMORY_H

#include "status.h"

#include <cstdint>

// Which limit binds the memory this process may use.
enum class memory_limit : unsigned char { machine, cgroup, address_space };

// The least of the machine's memory, the memory limit of this process's cgroup (v1's
// memory.limit_in_bytes or v2's memory.max, of its own cgroup and every one above it) and
// what RLIMIT_AS leaves of the address space beyond what is mapped now, and in *which the
// one that binds. 0 when none is known.
std::uint64_t find_usable_memory(memory_limit *which);

// Success when bytes fit in the usable memory (or none is known); else beyond_memory
// (status.h) for bare bytes: "3.1 GiB of memory, more than its cgroup's limit of 1.0 GiB".
map_status check_memory(unsigned __int128 bytes);

#endif
