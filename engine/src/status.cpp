/*
 * Turns a map_status, which carries a fault code with its numbers and text, into one line of
 * English in the caller's buffer. word_map_status switches on the fault, and each case reads the
 * slots of N, X and Text in that fault's own sense, so whoever fills a status and the case that
 * words it must agree slot by slot. The pieces go through append, which shares one write position,
 * so a sentence can be built from several calls and a small buffer only cuts it short. The option
 * names, joiner and force hint come from field_words, which may be null.
 */
#include "status.h"

#include "request.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Adds the words to out + *at, as far as size allows.
__attribute__((format(printf, 4, 5))) void append(char *out, std::size_t size, std::size_t *at, const char *format, ...)
{
    // The position can stand past the end after an earlier cut, and size - *at would then wrap
    // round to a huge unsigned length. This test also covers a size of 0.
    if (*at >= size)
        return;
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the whole text would have, not what it wrote. With size 16 and
    // *at 10, a text of 20 characters leaves 5 of them and the ending zero in the buffer, and *at
    // becomes 30, so later calls add nothing. A failed conversion moves *at to size for the same
    // effect.
    const int n = std::vsnprintf(out + *at, size - *at, format, args);
    va_end(args);
    *at = n < 0 ? size : *at + static_cast<std::size_t>(n);
}

double gibibytes(std::int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0); }

// "3.1 GiB of memory, more than its cgroup's limit of 1.0 GiB".
void append_memory(const map_status &s, char *out, std::size_t size, std::size_t *at)
{
    // N[3] is the number of bytes needed; a negative one stands for an amount too large to give as
    // a figure.
    if (s.N[3] < 0) {
        append(out, size, at, "more memory than an address space holds");
        return;
    }
    append(out, size, at, "%.1f GiB of memory, more than ", gibibytes(s.N[3]));
    const double usable = gibibytes(s.N[4]);
    // N[5] tells which limit N[4] comes from: 1 for the cgroup, 2 for the address space, and any
    // other value for the machine itself.
    if (s.N[5] == 1)
        append(out, size, at, "its cgroup's limit of %.1f GiB", usable);
    else if (s.N[5] == 2)
        append(out, size, at, "the %.1f GiB its address-space limit (ulimit -v) leaves", usable);
    else
        append(out, size, at, "this machine's %.1f GiB", usable);
}

// " (--force writes it anyway)", where the front end has a way to force.
void append_force(const field_words *words, const char *does, char *out, std::size_t size, std::size_t *at)
{
    // The hint brings its own leading space, so the sentence before it is complete with or without
    // it.
    if (words != nullptr && words->Force != nullptr)
        append(out, size, at, " (%s %s)", words->Force, does);
}

// "1.5 GiB"
void format_bytes(char *out, std::size_t size, std::int64_t bytes)
{
    static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double v = static_cast<double>(bytes);
    int unit = 0;
    // 1610612736 bytes are divided three times, giving 1.5 and unit 3, "1.5 GiB". The bound on
    // unit keeps the index inside the table. Rounding comes only when printing, so 1048575 bytes
    // read "1024.0 KiB".
    while (v >= 1024 && unit < 6) {
        v /= 1024;
        ++unit;
    }
    if (unit == 0)
        std::snprintf(out, size, "%lld bytes", static_cast<long long>(bytes));
    else
        std::snprintf(out, size, "%.1f %s", v, units[unit]);
}

} // namespace

map_status system_status(int reason)
{
    map_status s = make_status(map_fault::system);
    // A reason of 0 would be worded as a success, so a failure that left no errno is given as an
    // input/output error.
    s.N[0] = reason != 0 ? reason : EIO;
    return s;
}

void word_map_status(const map_status *s, const field_words *words, const char *value, char *out, std::size_t size)
{
    // Names is indexed by the number of the map_field, so its order must follow that enum.
    const auto name = [words](map_field f) { return words != nullptr ? words->Names[static_cast<int>(f)] : "?"; };
    const char *joiner = words != nullptr ? words->Joiner : " ";
    // The cast makes the argument match %lld on platforms where std::int64_t is a plain long.
    const auto n = [s](int i) { return static_cast<long long>(s->N[i]); };
    std::size_t at = 0;
    // map_fault::none appends nothing, so the buffer must already hold an empty string. With a
    // size of 0, out is not touched.
    if (size > 0)
        out[0] = '\0';
    switch (s->Fault) {
    case map_fault::none:
        break;
    case map_fault::out_of_range:
        // This is the only case that reads value; it goes to %s, so it must be a string here.
        append(out, size, &at, "%s: %s %s", name(s->Field), value, describe_field_range(s->Field));
        break;
    case map_fault::not_a_multiple:
        // The bracket opened here is closed by the pieces below. With N starting 100, 24, 3, 3,
        // 96, 120 the text says that 100 is no whole multiple of 24, that 24 is 3 times 2^3, and
        // that 96 or 120 would work.
        append(out, size, &at, "%s%s%lld is no whole multiple of %lld (", name(map_field::size), joiner, n(0), n(1));
        if (s->N[3] < 0)
            append(out, size, &at, "twice %s%s%lld", name(map_field::cells), joiner, n(2));
        else
            append(out, size, &at, "%s%s%lld times 2^%lld", name(map_field::cells), joiner, n(2), n(3));
        // N[4] is the lower size to offer, and 0 means there is none. The hint below tests for 0
        // again, since a size of 1 would otherwise match 0 and be offered it.
        if (s->N[4] == 0)
            append(out, size, &at, "): %lld would work", n(5));
        else
            append(out, size, &at, "): %lld or %lld would work", n(4), n(5));
        // A size one past a multiple is most often a sample count (Unity's 1025, 2049): the
        // multiple with the edge writes that many.
        if (s->N[4] != 0 && s->N[4] == s->N[0] - 1 && s->N[6] == 0)
            append(out, size, &at, ", and %s%s%lld %s writes %lld samples a side", name(map_field::size), joiner, n(4),
                   name(map_field::edge), n(0));
        break;
    case map_fault::too_many_seeds:
        append(out, size, &at, "%s%s%lld and %s%s%lld ask for more seed cells than any size holds",
               name(map_field::cells), joiner, n(0), name(map_field::octaves), joiner, n(1));
        break;
    case map_fault::goes_with:
        // An Other of erode stands for either kind of erosion, so both options are named.
        if (s->Other == map_field::erode)
            append(out, size, &at, "%s goes with %s or %s", name(s->Field), name(map_field::erode),
                   name(map_field::thermal));
        else
            append(out, size, &at, "%s goes with %s", name(s->Field), name(s->Other));
        break;
    case map_fault::too_fast:
        append(out, size, &at, "%s%s%g at %s%s%g %s", name(s->Field), joiner, s->X[0], name(s->Other), joiner, s->X[1],
               s->Field == map_field::evaporation ? "would take more water than a cell holds in a step"
                                                  : "is more than 0.25, past which creep is unstable");
        break;
    case map_fault::region_outside:
        // The picture's sides are printed in the reverse of their stored order, N[5] before N[4].
        append(out, size, &at, "%s%s%lld,%lld,%lld,%lld leaves the %lld x %lld picture", name(map_field::region),
               joiner, n(0), n(1), n(2), n(3), n(5), n(4));
        break;
    case map_fault::no_memory:
        append(out, size, &at, "%s", std::strerror(ENOMEM));
        break;
    case map_fault::canceled:
        append(out, size, &at, "%s", std::strerror(ECANCELED));
        break;
    case map_fault::beyond_memory:
        // Without a positive N[0] the subject is left out and the message starts at the amount of
        // memory.
        if (s->N[0] > 0)
            append(out, size, &at, "%lld x %lld %s take ", n(0), n(1),
                   s->N[2] == 2   ? "samples"
                   : s->N[2] == 1 ? "cells (the window and its margin)"
                                  : "cells");
        append_memory(*s, out, size, &at);
        break;
    case map_fault::too_many_cells:
        append(out, size, &at, "%lld x %lld cells are more than the %lld the rivers route at once", n(0), n(1), n(2));
        break;
    case map_fault::system:
        append(out, size, &at, "%s", std::strerror(static_cast<int>(s->N[0])));
        break;
    case map_fault::not_regular:
        append(out, size, &at, "not a regular file");
        break;
    case map_fault::empty_file:
        append(out, size, &at, "the file is empty");
        break;
    case map_fault::unknown_kind:
        append(out, size, &at,
               "neither a PNG, a binary PGM, a TIFF nor an EXR (r16 samples go in a file named .r16 or .raw)");
        break;
    case map_fault::bad_sides:
        append(out, size, &at, "%lld x %lld samples: a side from 1 to %lld is needed", n(0), n(1), n(2));
        break;
    case map_fault::unreadable_png:
        append(out, size, &at, "not a readable PNG: %s", s->Text);
        break;
    case map_fault::colour_png:
        append(out, size, &at, "a PNG in colour (RGB or a palette): give a grey one");
        break;
    case map_fault::claims_too_much:
        append(out, size, &at, "its header claims %lld x %lld samples, more than %lld bytes can hold", n(0), n(1),
               n(2));
        break;
    case map_fault::png_rows:
        append(out, size, &at, "a PNG whose rows do not read as %lld grey samples", n(0));
        break;
    case map_fault::cut_short:
        append(out, size, &at, "the file ends after %lld of its %lld x %lld samples", n(0), n(1), n(2));
        break;
    case map_fault::pgm_header:
        append(out, size, &at,
               "not a binary PGM: its header is not P5, a width, a height and a largest value from 1 to 65535");
        break;
    case map_fault::sample_above:
        append(out, size, &at, "sample %lld is %lld, above the largest value %lld", n(0), n(1), n(2));
        break;
    case map_fault::no_square:
        // Without words, name would give "?", so a plain phrase takes its place.
        append(out, size, &at, "%lld bytes are no square of 16-bit samples: give %s", n(0),
               words != nullptr ? name(map_field::size) : "its size");
        break;
    case map_fault::wrong_bytes:
        // The map is square, so N[1] is printed for both sides; a side of 8 goes with 8 x 8 x 2 =
        // 128 bytes.
        append(out, size, &at, "%lld bytes, and a %lld x %lld r16 map has %lld", n(0), n(1), n(1), n(2));
        break;
    case map_fault::shrank:
        append(out, size, &at, "the file ended after %lld of its %lld bytes: it shrank while it was read", n(0), n(1));
        break;
    case map_fault::unreadable_tiff:
        append(out, size, &at, "not a readable TIFF: %s", s->Text);
        break;
    case map_fault::unreadable_exr:
        append(out, size, &at, "not a readable EXR: %s", s->Text);
        break;
    case map_fault::not_a_map:
        append(out, size, &at, "%s: give one channel of grey samples or heights", s->Text);
        break;
    case map_fault::no_heights:
        append(out, size, &at, "none of its %lld x %lld cells holds a height (each is NaN or its no-data value)", n(0),
               n(1));
        break;
    case map_fault::odd_cells:
        // Nine digits show a small difference between the sides: 30.00001 would print as 30 with a
        // plain %g, and the cells would look square.
        append(out, size, &at, "its cells are %.9g x %.9g: they must be square, north up", s->X[0], s->X[1]);
        break;
    case map_fault::terminal:
        // The text starts at the verb, so the caller has to put the file's name before it.
        append(out, size, &at, "is a terminal, and a map is binary");
        append_force(words, "writes it anyway", out, size, &at);
        break;
    case map_fault::read_only:
        append(out, size, &at, "is read-only");
        append_force(words, "replaces it", out, size, &at);
        break;
    case map_fault::no_temporary:
        append(out, size, &at, "no temporary file can be made beside it: %s", std::strerror(static_cast<int>(s->N[0])));
        break;
    case map_fault::no_new_file:
        append(out, size, &at, "%s: its folder takes no new file, and the file is replaced only whole",
               std::strerror(static_cast<int>(s->N[0])));
        append_force(words, "writes over it in place", out, size, &at);
        break;
    case map_fault::no_room: {
        // 32 bytes hold the longest result of format_bytes, a 20-character number followed by "
        // bytes".
        char needed[32], free[32];
        format_bytes(needed, sizeof needed, s->N[0]);
        format_bytes(free, sizeof free, s->N[1]);
        append(out, size, &at, "needs at least %s, and its file system has %s free", needed, free);
        append_force(words, "writes anyway", out, size, &at);
        break;
    }
    case map_fault::foreign_link:
        append(out, size, &at, "is another user's link in a shared folder, and is not followed");
        break;
    case map_fault::foreign_node:
        append(out, size, &at, "is another user's %s in a shared folder, and is not written to", s->Text);
        break;
    }
}
