// The clock and the core count that the benchmarks which set a figure beside its reference
// share: seconds on a monotonic clock, and the cores this process may run on.
#ifndef BENCH_TIMING_H
#define BENCH_TIMING_H

#include <chrono>
#include <sched.h>

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline int every_core()
{
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

#endif
