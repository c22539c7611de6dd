// array2d: bounds-checked two-dimensional grids of bytes and of ints on the heap.
//
// Coordinates come row first: height before width, y before x. Row 0 is the top and
// column 0 the left; storage is row-major, element (y, x) at Data[y * Xsize + x].
//
// Ownership: a creation hands the caller a record and its storage; one call to the
// matching free_ gives both back. Users read Xsize and Ysize; only the library writes.
//
// Failures are reported by one line on standard output and the call carries on:
//   "Couldn't MALLOC memory.\n"          a creation could not get its memory
//   "Array access was out of bounds.\n"  an access position lay outside the grid
#ifndef ARRAY2D_H
#define ARRAY2D_H

#include <cstdint>
#include <cstring>

typedef std::uint8_t byte;

struct d2byte {
    std::int32_t Xsize; // columns: elements in a row
    std::int32_t Ysize; // rows
    long Tsize;         // Xsize * Ysize
    byte *Data;         // Tsize elements, owned by the record
};

struct d2int {
    std::int32_t Xsize;
    std::int32_t Ysize;
    long Tsize;
    std::int32_t *Data;
};

// A new grid of hgt rows and wid columns whose elements hold no value yet. On a failed
// allocation, or for a shape that cannot exist (a negative side, or more elements than
// long or the address space can count), reports "Couldn't MALLOC memory.\n", keeps
// nothing allocated and returns a null pointer. A side of 0 gives a grid with no elements.
d2byte *create_d2byte(int hgt, int wid);
d2int *create_d2int(int hgt, int wid);

// Store val at (y, x). The bound test is on the position y * Xsize + x alone: a position
// inside 0..Tsize-1 is written even when a coordinate lies outside its own range (x = Xsize
// reaches the start of the next row). Outside it, reports the access and writes nothing.
void set_d2byte(d2byte *array, int y, int x, byte val);
void set_d2int(d2int *array, int y, int x, std::int32_t val);

// The element at (y, x), under the same bound test. A refused position is reported and
// yields 0, a value that carries no meaning.
byte get_d2byte(const d2byte *array, int y, int x);
std::int32_t get_d2int(const d2int *array, int y, int x);

// Runs: n consecutive positions from (y, x) on, the same as n single accesses at (y, x),
// (y, x + 1), ... (x + n - 1 must fit an int), in that order, under the same bound rule; a
// length of 0 or below accesses nothing. A run wholly inside 0..Tsize-1 is copied at once; any
// other is taken element by element, so that each refused position is reported in its turn,
// the others are still accessed and a refused fetch yields 0. vals must not overlap the grid's
// storage, as with memcpy: a run from one part of a grid to another goes through a buffer. Being inline, the test of a
// whole run costs no call: it is what lets a row of checked accesses run at the speed of a plain copy, in any build.
inline bool holds_run_d2byte(const d2byte *array, int y, int x, int n)
{
    // 64-bit positions: no pair of int coordinates and no int length can wrap into the grid.
    const long long pos = static_cast<long long>(y) * array->Xsize + x;
    return n >= 0 && pos >= 0 && pos + n <= array->Tsize;
}

inline void set_run_d2byte(d2byte *array, int y, int x, const byte *vals, int n)
{
    if (holds_run_d2byte(array, y, x, n)) {
        std::memcpy(array->Data + static_cast<long long>(y) * array->Xsize + x, vals, static_cast<std::size_t>(n));
        return;
    }
    for (int i = 0; i < n; ++i)
        set_d2byte(array, y, x + i, vals[i]);
}

inline void get_run_d2byte(const d2byte *array, int y, int x, byte *vals, int n)
{
    if (holds_run_d2byte(array, y, x, n)) {
        std::memcpy(vals, array->Data + static_cast<long long>(y) * array->Xsize + x, static_cast<std::size_t>(n));
        return;
    }
    for (int i = 0; i < n; ++i)
        vals[i] = get_d2byte(array, y, x + i);
}

// Release the storage, then the record. The record must come from a creation and must
// not be used again; a null pointer (a failed creation's result) is let be.
void free_d2byte(d2byte *array);
void free_d2int(d2int *array);

#endif
