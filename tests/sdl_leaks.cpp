// Linked into tests that run SDL in their own process. SDL 2 (under the SDL 1.2 API) and
// the X and D-Bus libraries it loads keep allocations that they never release; the leak
// checker leaves those alone (sdl_leaks.supp, which the programs' runs are given too) and
// reports everything else. The slow unwinder sees through SDL's frames, which the
// suppressions are matched against.
#include <fstream>
#include <iterator>
#include <string>

extern "C" const char *__lsan_default_suppressions()
{
    static const std::string text = [] {
        std::ifstream in(SDL_LEAKS_SUPPRESSIONS);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    return text.c_str();
}

extern "C" const char *__lsan_default_options() { return "fast_unwind_on_malloc=0:print_suppressions=0"; }
