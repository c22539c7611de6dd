// A benchmark main for code that prints: standard output goes to /dev/null, and the report
// to the terminal through a descriptor of its own.
#ifndef BENCH_REPORT_H
#define BENCH_REPORT_H

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace bench {

// Items are cells; per_cell is the time of one.
inline void count_cells(benchmark::State &state, long cells)
{
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * cells);
    state.counters["per_cell"] = benchmark::Counter(
        static_cast<double>(cells), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

inline int run_quietly(int argc, char **argv)
{
    const int report_fd = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (report_fd < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0)
        return 1;
    // Appended to, not truncated: the report may go to a file that an earlier benchmark wrote.
    std::ofstream report("/proc/self/fd/" + std::to_string(report_fd), std::ios::app);
    benchmark::Initialize(&argc, argv);
    // Colours only on a terminal: a report kept in a file stays plain text.
    benchmark::ConsoleReporter console(isatty(report_fd) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                         : benchmark::ConsoleReporter::OO_Tabular);
    console.SetOutputStream(&report);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    return 0;
}

} // namespace bench

#endif
