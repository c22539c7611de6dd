#include "array2d.h"
#include "array2d_P.h"
#include "support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <stdio_ext.h>
#include <string>

namespace {

using support::stdout_of;

const std::string out_of_bounds = "Array access was out of bounds.\n";

TEST(Array2dShape, SidesAndCountComeFromRowsAndColumns)
{
    struct Case {
        int hgt, wid;
    };
    for (const Case c : {Case{3, 5}, Case{5, 3}, Case{1, 1}, Case{0, 7}, Case{7, 0}, Case{0, 0}}) {
        SCOPED_TRACE(std::to_string(c.hgt) + " x " + std::to_string(c.wid));
        d2byte *b = nullptr;
        d2int *i = nullptr;
        EXPECT_EQ(stdout_of([&] {
                      b = create_d2byte(c.hgt, c.wid);
                      i = create_d2int(c.hgt, c.wid);
                  }),
                  "");
        ASSERT_NE(b, nullptr);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(b->Xsize, c.wid);
        EXPECT_EQ(b->Ysize, c.hgt);
        EXPECT_EQ(b->Tsize, long{c.hgt} * c.wid);
        EXPECT_EQ(i->Xsize, c.wid);
        EXPECT_EQ(i->Ysize, c.hgt);
        EXPECT_EQ(i->Tsize, long{c.hgt} * c.wid);
        free_d2byte(b);
        free_d2int(i);
    }
}

// A 3 x 5 grid whose element at position p holds 100 + p.
class Grid3x5 : public testing::Test {
protected:
    void SetUp() override
    {
        grid = create_d2byte(3, 5);
        ASSERT_NE(grid, nullptr);
        fill();
    }
    void fill()
    {
        for (int p = 0; p < 15; ++p)
            set_d2byte(grid, p / 5, p % 5, static_cast<byte>(100 + p));
    }
    void TearDown() override { free_d2byte(grid); }
    void expect_untouched_except(int pos, byte val)
    {
        for (int p = 0; p < 15; ++p)
            EXPECT_EQ(grid->Data[p], p == pos ? val : 100 + p) << "position " << p;
    }
    d2byte *grid = nullptr;
};

// The bound test is on the linear position alone: y * 5 + x must lie in 0..14.
struct Access {
    int y, x;
    int pos; // the element reached, or -1 for a refused access
};
const Access accesses[] = {
    {0, 0, 0},
    {2, 4, 14},
    {3, 0, -1},  // position 15, one past the end
    {0, 5, 5},   // past the row's end: the start of the next row
    {1, -1, 4},  // before the row's start: the end of the row above
    {3, -1, 14}, // a row past the last, one column back: the last element
    {0, -1, -1}, // position -1
    {-1, 4, -1},
    {INT_MAX, INT_MAX, -1},
    {INT_MIN, INT_MIN, -1},
    {INT_MIN, INT_MAX, -1},
    {858993459, 1, -1}, // 5 * 858993459 + 1 wraps to 0 in 32 bits
};

TEST_F(Grid3x5, FetchTestsThePositionAlone)
{
    for (const Access a : accesses) {
        SCOPED_TRACE("(" + std::to_string(a.y) + ", " + std::to_string(a.x) + ")");
        byte got = 0;
        EXPECT_EQ(stdout_of([&] { got = get_d2byte(grid, a.y, a.x); }), a.pos < 0 ? out_of_bounds : "");
        if (a.pos >= 0) {
            EXPECT_EQ(got, 100 + a.pos);
        }
        expect_untouched_except(-1, 0);
    }
}

TEST_F(Grid3x5, StoreTestsThePositionAloneAndARefusalWritesNothing)
{
    for (const Access a : accesses) {
        SCOPED_TRACE("(" + std::to_string(a.y) + ", " + std::to_string(a.x) + ")");
        fill();
        EXPECT_EQ(stdout_of([&] { set_d2byte(grid, a.y, a.x, 7); }), a.pos < 0 ? out_of_bounds : "");
        expect_untouched_except(a.pos, 7);
    }
}

// A run of n is its n single accesses in turn: each position inside the grid is reached,
// each one outside is refused with its own line, and a refused fetch yields 0.
TEST_F(Grid3x5, ARunIsItsSingleAccessesInTurn)
{
    struct Run {
        int y, x, n;
    };
    const Run runs[] = {
        {0, 0, 15},        // the whole grid
        {1, 3, 4},         // across the end of a row into the next
        {2, 2, 5},         // three inside, two past the end
        {0, -2, 4},        // two before the start, two inside
        {-1, 0, 21},       // from before the start to past the end
        {1, 1, 0},         // nothing
        {INT_MAX, 0, 3},   // far past the end
        {2, 1, 4},         // ending exactly at the last element
        {2, 1, 5},         // ending one past it: that one alone refused
        {0, -1, 3},        // starting at -1
        {0, 0, -1},        // a negative length: nothing, and no report
        {1, 2, INT_MIN},   // the most negative one
        {858993460, 0, 3}, // y * 5 is 2^32 + 4: a 32-bit product would wrap to position 4
    };
    for (const Run r : runs) {
        SCOPED_TRACE("(" + std::to_string(r.y) + ", " + std::to_string(r.x) + ") n " + std::to_string(r.n));
        const long long pos = static_cast<long long>(r.y) * 5 + r.x;
        auto inside = [&](int i) { return pos + i >= 0 && pos + i < 15; };
        std::string refusals;
        for (int i = 0; i < r.n; ++i)
            refusals += inside(i) ? "" : out_of_bounds;

        fill();
        byte vals[32];
        for (int i = 0; i < r.n; ++i)
            vals[i] = static_cast<byte>(200 + i);
        EXPECT_EQ(stdout_of([&] { set_run_d2byte(grid, r.y, r.x, vals, r.n); }), refusals);
        for (int p = 0; p < 15; ++p) {
            const long long i = p - pos;
            EXPECT_EQ(grid->Data[p], i >= 0 && i < r.n ? 200 + i : 100 + p) << "position " << p;
        }

        fill();
        byte got[32];
        EXPECT_EQ(stdout_of([&] { get_run_d2byte(grid, r.y, r.x, got, r.n); }), refusals);
        for (int i = 0; i < r.n; ++i)
            EXPECT_EQ(got[i], inside(i) ? 100 + pos + i : 0) << "element " << i;
        expect_untouched_except(-1, 0);
    }
}

TEST_F(Grid3x5, EachRefusalPrintsOneLineAndTheGridStaysUsable)
{
    EXPECT_EQ(stdout_of([&] {
                  set_d2byte(grid, 3, 0, 1);
                  get_d2byte(grid, 0, -1);
                  get_d2byte(grid, -7, 2);
              }),
              out_of_bounds + out_of_bounds + out_of_bounds);

    EXPECT_EQ(stdout_of([&] {
                  set_d2byte(grid, 1, 2, 42);
                  EXPECT_EQ(get_d2byte(grid, 1, 2), 42);
              }),
              "");
}

TEST(Array2dValues, EveryByteValueComesBackUnchanged)
{
    d2byte *grid = create_d2byte(16, 16);
    ASSERT_NE(grid, nullptr);
    for (int v = 0; v < 256; ++v)
        set_d2byte(grid, v / 16, v % 16, static_cast<byte>(v));
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(get_d2byte(grid, v / 16, v % 16), v);
    free_d2byte(grid);
}

TEST(Array2dValues, IntGridCarriesTheWholeSignedRange)
{
    const std::int32_t values[] = {INT32_MIN, INT32_MIN + 1, -65536, -256,          -1,       0, 1,
                                   255,       256,           65535,  INT32_MAX - 1, INT32_MAX};
    const int n = sizeof values / sizeof values[0];
    d2int *grid = create_d2int(3, 4);
    ASSERT_NE(grid, nullptr);
    for (int p = 0; p < n; ++p)
        set_d2int(grid, p / 4, p % 4, values[p]);
    for (int p = 0; p < n; ++p)
        EXPECT_EQ(get_d2int(grid, p / 4, p % 4), values[p]);

    EXPECT_EQ(stdout_of([&] {
                  set_d2int(grid, 0, 12, 5);
                  get_d2int(grid, 0, -1);
              }),
              out_of_bounds + out_of_bounds);
    for (int p = 0; p < n; ++p)
        EXPECT_EQ(grid->Data[p], values[p]);
    free_d2int(grid);
}

TEST(Array2dValues, AGridWithoutElementsRefusesEveryAccess)
{
    for (const int wid : {0, 4}) {
        d2byte *b = create_d2byte(4 - wid, wid);
        d2int *i = create_d2int(wid, 4 - wid);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(stdout_of([&] {
                      set_d2byte(b, 0, 0, 1);
                      get_d2byte(b, 0, 0);
                      set_d2int(i, 1, 0, 1);
                      get_d2int(i, 0, 1);
                  }),
                  out_of_bounds + out_of_bounds + out_of_bounds + out_of_bounds);
        free_d2byte(b);
        free_d2int(i);
    }
}

TEST(Array2dReport, ThrowPrintsItsLineUnflushedAndNothingForUnknownValues)
{
    struct Case {
        int exception;
        const char *line;
    };
    for (const Case c :
         {Case{Nda_NO_MEM, "Couldn't MALLOC memory.\n"}, Case{Nda_OUT_OF_BOUNDS, "Array access was out of bounds.\n"},
          Case{2, ""}, Case{-1, ""}, Case{1000, ""}}) {
        SCOPED_TRACE(c.exception);
        EXPECT_EQ(stdout_of([&] {
                      std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
                      Nda_throw(static_cast<Nda_except_t>(c.exception));
                      // The line waits in the stream's buffer: the reporter does not flush.
                      EXPECT_EQ(__fpending(stdout), std::string(c.line).size());
                  }),
                  c.line);
    }
}

} // namespace
