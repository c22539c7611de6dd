#include "array2d.h"
#include "array2d_P.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

void Nda_throw(Nda_except_t exception)
{
    if (exception == Nda_NO_MEM)
        std::printf("Couldn't MALLOC memory.\n");
    if (exception == Nda_OUT_OF_BOUNDS)
        std::printf("Array access was out of bounds.\n");
}

namespace {

// The element count of a hgt x wid grid of elements of elem_size bytes, or -1 when no such
// grid can be held: a negative side, or a count or byte size that its type cannot carry.
long count_elements(int hgt, int wid, std::size_t elem_size)
{
    if (hgt < 0 || wid < 0)
        return -1;
    const long long count = static_cast<long long>(hgt) * wid; // both below 2^31: no overflow
    if (count > LONG_MAX || static_cast<unsigned long long>(count) > SIZE_MAX / elem_size)
        return -1;
    return static_cast<long>(count);
}

template <typename Grid> Grid *create_grid(int hgt, int wid)
{
    using Elem = std::remove_pointer_t<decltype(Grid::Data)>;

    Grid *head = static_cast<Grid *>(std::malloc(sizeof(Grid)));
    if (head == nullptr) {
        Nda_throw(Nda_NO_MEM);
        return nullptr;
    }
    const long count = count_elements(hgt, wid, sizeof(Elem));
    // malloc(0) may answer with a null pointer that is no refusal; one byte keeps null meaning "no memory".
    void *datablock = count < 0 ? nullptr : std::malloc(count > 0 ? static_cast<std::size_t>(count) * sizeof(Elem) : 1);
    if (datablock == nullptr) {
        Nda_throw(Nda_NO_MEM);
        std::free(head);
        return nullptr;
    }
    head->Xsize = wid;
    head->Ysize = hgt;
    head->Tsize = count;
    head->Data = static_cast<Elem *>(datablock);
    return head;
}

// The linear position of (y, x), worked in 64 bits so that no pair of int coordinates can
// overflow it into the grid.
template <typename Grid> long long position(const Grid *array, int y, int x)
{
    return static_cast<long long>(y) * array->Xsize + x;
}

// Tsize is never negative, so one unsigned comparison refuses both ends.
template <typename Grid> bool inside(const Grid *array, long long pos)
{
    return static_cast<unsigned long long>(pos) < static_cast<unsigned long long>(array->Tsize);
}

template <typename Grid, typename Elem> void store(Grid *array, int y, int x, Elem val)
{
    const long long pos = position(array, y, x);
    if (inside(array, pos))
        array->Data[pos] = val;
    else
        Nda_throw(Nda_OUT_OF_BOUNDS);
}

template <typename Grid> auto fetch(const Grid *array, int y, int x) -> std::remove_pointer_t<decltype(Grid::Data)>
{
    const long long pos = position(array, y, x);
    if (inside(array, pos))
        return array->Data[pos];
    Nda_throw(Nda_OUT_OF_BOUNDS);
    return 0;
}

// A null record is what a failed creation gives: releasing it does nothing, as free does.
template <typename Grid> void free_grid(Grid *array)
{
    if (array == nullptr)
        return;
    std::free(array->Data);
    std::free(array);
}

} // namespace

d2byte *create_d2byte(int hgt, int wid) { return create_grid<d2byte>(hgt, wid); }
d2int *create_d2int(int hgt, int wid) { return create_grid<d2int>(hgt, wid); }

void set_d2byte(d2byte *array, int y, int x, byte val) { store(array, y, x, val); }
void set_d2int(d2int *array, int y, int x, std::int32_t val) { store(array, y, x, val); }
byte get_d2byte(const d2byte *array, int y, int x) { return fetch(array, y, x); }
std::int32_t get_d2int(const d2int *array, int y, int x) { return fetch(array, y, x); }
void free_d2byte(d2byte *array) { free_grid(array); }
void free_d2int(d2int *array) { free_grid(array); }
