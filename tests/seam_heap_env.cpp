// A heap for the array library's seam in the programs' test builds: it refuses the
// request whose 0-based number MAPS_REFUSE_ALLOCATION names, and gives every other one.
#include <cstddef>
#include <cstdlib>

namespace {
long requests = 0;
}

extern "C" void *seam_malloc(std::size_t n)
{
    static const char *refuse = std::getenv("MAPS_REFUSE_ALLOCATION");
    if (refuse != nullptr && std::atol(refuse) == requests++)
        return nullptr;
    return std::malloc(n);
}

extern "C" void seam_free(void *p) { std::free(p); }
