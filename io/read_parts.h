// read_parts: what the map reader's formats share (within io): faults with their numbers, the
// room for the samples, and the quantising of a file's heights to samples.
#ifndef HEIGHTMAP_READ_PARTS_H
#define HEIGHTMAP_READ_PARTS_H

#include "read_map.h"

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

// A fault and the numbers that explain it.
map_status fault(map_fault f, std::initializer_list<std::int64_t> numbers = {});

// not_a_map, with what the file holds in its text, as format and what follows it say.
__attribute__((format(printf, 1, 2))) map_status not_a_map(const char *format, ...);

// A library's words into a status's text (of size bytes), each byte that is not printable ASCII
// as '?': they may quote the file's own bytes, line breaks too, and a message is one line.
void copy_words(char *text, std::size_t size, const char *words);

// Whether wid x hgt samples may be held, with extra bytes of working room beside them: both
// sides from 1 to max_map_size, and the bytes within the memory this process may use.
map_status check_room(std::int64_t wid, std::int64_t hgt, std::int64_t extra = 0);

// Room for wid x hgt samples, which check_room has let through; null when the heap refuses it
// (or a side is below 1).
std::uint16_t *make_samples(std::int64_t wid, std::int64_t hgt);

// The range of a file's heights, gathered in a first pass over them: a value is a height when it
// is finite and not the file's no-data value.
struct height_range {
    bool HasNoData;
    double NoData, Low, High;
    std::int64_t Count; // heights seen
};
inline bool is_height(const height_range &r, double v) { return v - v == 0 && !(r.HasNoData && v == r.NoData); }
inline void note_height(height_range *r, double v)
{
    if (!is_height(*r, v))
        return;
    r->Low = r->Count == 0 || v < r->Low ? v : r->Low;
    r->High = r->Count == 0 || v > r->High ? v : r->High;
    ++r->Count;
}

// Whether the first pass found heights to quantise, of wid x hgt cells: some, over a span a
// double holds.
inline map_status check_heights(const height_range &r, std::int64_t wid, std::int64_t hgt)
{
    if (r.Count == 0)
        return fault(map_fault::no_heights, {wid, hgt});
    if (!(r.High - r.Low <= 1.7976931348623157e308))
        return not_a_map("heights from %g to %g, a span past what a double holds", r.Low, r.High);
    return fault(map_fault::none);
}

// Whether the heights span a range whose 65535th part, a sample's step, a double holds (as a
// normal number, from about 1.5e-303 on); the others are flat.
inline bool spans(const height_range &r) { return r.High - r.Low >= 65535.0 * DBL_MIN; }

// The sample of height v in a range check_heights let through: the lowest 0, the highest
// 65535 (0 alone when they are flat), a cell without a height 0.
inline std::uint16_t quantise(const height_range &r, double v)
{
    if (!is_height(r, v) || !spans(r))
        return 0;
    const double q = (v - r.Low) / (r.High - r.Low) * 65535.0 + 0.5;
    return static_cast<std::uint16_t>(q >= 65535.0 ? 65535 : static_cast<int>(q));
}

// What image says of its samples, from the range its heights were quantised in (a flat one as
// if it spanned one unit).
inline void set_height_scale(const height_range &r, map_image *image)
{
    image->Heights = true;
    image->Base = r.Low;
    image->Unit = (spans(r) ? r.High - r.Low : 1.0) / 65535.0;
}

// The formats in files of their own, each from a descriptor at offset 0 of a regular file of
// bytes, which stays the caller's.
map_status read_tiff(int fd, std::int64_t bytes, map_image *image);
map_status read_exr(int fd, std::int64_t bytes, map_image *image);

#endif
