// The array library's failed allocations. Its object is linked with malloc and free renamed
// to seam_malloc and seam_free, so this file plays the heap for the library alone.
#include "array2d.h"
#include "support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Each request is logged, granted or not, while live counts grants minus releases of non-null
// pointers, so a balanced library brings it back to 0.
struct Heap {
    int refuse_call = -1;                     // the 0-based request to refuse, or -1
    std::size_t limit = std::size_t{1} << 30; // larger requests are refused, as by a real heap
    std::vector<std::size_t> requests;
    long live = 0;
};
Heap heap;

using support::stdout_of;

const std::string no_mem = "Couldn't MALLOC memory.\n";

class Array2dAlloc : public testing::Test {
protected:
    void SetUp() override { heap = Heap{}; }
    void TearDown() override { EXPECT_EQ(heap.live, 0) << "the library kept memory"; }
};

} // namespace

extern "C" void *seam_malloc(std::size_t n)
{
    // The count before this request is logged is its 0-based number: the record of a first grid is
    // call 0 and its storage call 1.
    const int call = static_cast<int>(heap.requests.size());
    // Logged before the refusal test, so that a test can also read the size of a request that was
    // turned down.
    heap.requests.push_back(n);
    if (call == heap.refuse_call || n > heap.limit)
        return nullptr;
    ++heap.live;
    return std::malloc(n);
}

extern "C" void seam_free(void *p)
{
    // A refused request never raised live, so releasing its null pointer must not lower it.
    if (p != nullptr)
        --heap.live;
    std::free(p);
}

namespace {

TEST_F(Array2dAlloc, AGridTakesTheRecordThenItsStorageAndGivesBothBack)
{
    d2int *grid = create_d2int(3, 5);
    ASSERT_NE(grid, nullptr);
    ASSERT_EQ(heap.requests.size(), 2u);
    EXPECT_EQ(heap.requests[0], sizeof(d2int));
    EXPECT_EQ(heap.requests[1], 3u * 5u * 4u);
    free_d2int(grid);
}

TEST_F(Array2dAlloc, ARefusedRecordOrStorageReportsOnceAndKeepsNothing)
{
    for (const int refused : {0, 1}) {
        SCOPED_TRACE(refused == 0 ? "record" : "storage");
        // Calls are numbered from the start of the log, so each creation needs a fresh heap for
        // refuse_call to hit the intended request.
        heap = Heap{};
        heap.refuse_call = refused;
        d2byte *b = nullptr;
        EXPECT_EQ(stdout_of([&] { b = create_d2byte(3, 5); }), no_mem);
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(heap.requests.size(), refused == 0 ? 1u : 2u) << "no storage is asked for without a record";
        EXPECT_EQ(heap.live, 0);

        heap = Heap{};
        heap.refuse_call = refused;
        d2int *i = nullptr;
        EXPECT_EQ(stdout_of([&] { i = create_d2int(3, 5); }), no_mem);
        EXPECT_EQ(i, nullptr);
        EXPECT_EQ(heap.live, 0);

        // What a failed creation gives can be released like any other result.
        free_d2byte(b);
        free_d2int(i);
        EXPECT_EQ(heap.live, 0);
    }
}

TEST_F(Array2dAlloc, ShapesThatCannotBeHeldAreRefusedLikeAFailedRequest)
{
    struct Case {
        int hgt, wid;
    };
    // -3 x -3 has the positive product 9, and INT_MIN x 0 has the product 0, so a test of the
    // product's sign alone would let both through.
    for (const Case c : {Case{-1, 5}, Case{5, -1}, Case{-3, -3}, Case{INT_MIN, 0}, Case{0, INT_MIN}}) {
        SCOPED_TRACE(std::to_string(c.hgt) + " x " + std::to_string(c.wid));
        heap = Heap{};
        d2byte *b = nullptr;
        d2int *i = nullptr;
        EXPECT_EQ(stdout_of([&] {
                      b = create_d2byte(c.hgt, c.wid);
                      i = create_d2int(c.hgt, c.wid);
                  }),
                  no_mem + no_mem);
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(i, nullptr);
        static_assert(sizeof(d2byte) == sizeof(d2int), "one record size stands for both");
        // The log may be empty or hold records, so a shape may be refused before or after its
        // record is requested, but not after asking for storage.
        for (const std::size_t n : heap.requests)
            EXPECT_EQ(n, sizeof(d2byte)) << "a storage request";
        EXPECT_EQ(heap.live, 0);
    }
}

TEST_F(Array2dAlloc, TheLargestShapeAsksForItsExactSizeWithoutWrapping)
{
    d2int *grid = nullptr;
    EXPECT_EQ(stdout_of([&] { grid = create_d2int(INT_MAX, INT_MAX); }), no_mem);
    EXPECT_EQ(grid, nullptr);
    ASSERT_EQ(heap.requests.size(), 2u);
    const unsigned long long side = INT_MAX;
    // (2^31 - 1)^2 * 4 is 2^64 - 2^34 + 4, which just fits in 64 unsigned bits. The heap's limit
    // of 2^30 refuses it, so the real malloc never sees it.
    EXPECT_EQ(heap.requests[1], side * side * 4u);
}

} // namespace
