// A heap for the array library's seam in the programs' test builds: it refuses the
// request whose 0-based number MAPS_REFUSE_ALLOCATION names, and gives every other one.
// With MAPS_REPORT_LIVE set, the count of the library's blocks still held when the process
// ends goes to standard error as "live blocks: N".
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace {
long requests = 0;
long live = 0;

void report_live() { std::fprintf(stderr, "live blocks: %ld\n", live); }

[[maybe_unused]] const bool reporting = std::getenv("MAPS_REPORT_LIVE") != nullptr && std::atexit(report_live) == 0;
} // namespace

extern "C" void *seam_malloc(std::size_t n)
{
    static const char *refuse = std::getenv("MAPS_REFUSE_ALLOCATION");
    if (refuse != nullptr && std::atol(refuse) == requests++)
        return nullptr;
    void *p = std::malloc(n);
    live += p != nullptr;
    return p;
}

extern "C" void seam_free(void *p)
{
    live -= p != nullptr;
    std::free(p);
}
