// Linked into the programs and tests that run SDL, in a build with LeakSanitizer. SDL 2 (under
// the SDL 1.2 API) and the X and D-Bus libraries it loads keep allocations to the end that
// they never release; the leak checker leaves those alone and reports everything else, with no
// setting needed. The suppressions go by module, which needs no symbolizer; the slow unwinder
// sees through SDL's frames, which they are matched against.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libSDL2\n"
           "leak:libSDL-1.2\n"
           "leak:libX11\n"
           "leak:libxcb\n"
           "leak:libdbus\n";
}

extern "C" const char *__lsan_default_options() { return "fast_unwind_on_malloc=0:print_suppressions=0"; }
