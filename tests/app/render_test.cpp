// heightmap's bands over threads into a sink, and its preview: the bands are the map made in
// one piece, in every format's bytes, and a preview pixel is the mean of its cells.
#include "engine_maps.h"
#include "preview.h"
#include "read_map.h"
#include "render.h"
#include "side_by_side.h"
#include "sink.h"
#include "support.h"
#include "write_png.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <numeric>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A writer's blocks are taken on its own thread in order, each once its work is done, while
// the threads work on: here later tasks finish first.
TEST(HeightmapWriters, BlocksAreTakenInOrderEachAfterItsWork)
{
    constexpr int n = 64;
    struct log {
        std::atomic<bool> Done[n];
        std::vector<int> Taken;
        int Early = 0, Elsewhere = 0;
        std::thread::id Caller = std::this_thread::get_id();
    } l;
    const side_task work = [](void *c, int i, int) {
        std::this_thread::sleep_for(std::chrono::microseconds(i < 8 ? 3000 - 300 * i : 10));
        static_cast<log *>(c)->Done[i] = true;
    };
    const side_then take = [](void *c, int i) {
        auto *l = static_cast<log *>(c);
        l->Early += !l->Done[i];
        l->Elsewhere += std::this_thread::get_id() != l->Caller;
        l->Taken.push_back(i);
    };
    for (int threads : {1, 4, 9}) {
        l.Taken.clear();
        for (auto &d : l.Done)
            d = false;
        run_side_by_side(n, threads, work, take, &l);
        std::vector<int> order(n);
        std::iota(order.begin(), order.end(), 0);
        EXPECT_EQ(l.Taken, order) << threads << " threads";
    }
    EXPECT_EQ(l.Early, 0);
    EXPECT_EQ(l.Elsewhere, 0);
}

// The bands that render_map streams out, over any number of threads, are the map made in one
// piece: here a flipped window taller than many bands, as r16 into memory.
TEST(HeightmapRender, StreamedBandsAreTheWholeMapMadeAtOnce)
{
    const map_def def = {2048, 8, 8, 0.6, 21};
    const auto plan = plan_of(def, 65535);
    const std::int64_t rows = 1500, cols = 301, row0 = 400, col0 = 1900;
    const std::vector<std::uint16_t> once = window(plan.get(), def.Size - row0 - rows, rows, col0, cols);
    for (int threads : {1, 3, 16}) {
        SCOPED_TRACE(threads);
        char *bytes = nullptr;
        std::size_t size = 0;
        std::FILE *out = open_memstream(&bytes, &size);
        map_sink sink;
        ASSERT_EQ(begin_sink(&sink, map_format::r16, out, cols, rows, 16, 1, nullptr).Fault, map_fault::none);
        render_job job = {};
        job.Source = {plan.get(), nullptr};
        job.Window = {def.Size, def.Size, true, row0, col0, rows, cols};
        job.Threads = threads;
        const render_outputs to_sink = {&sink, nullptr, nullptr, nullptr, nullptr};
        EXPECT_EQ(render_map(&job, &to_sink).Fault, map_fault::none);
        EXPECT_EQ(end_sink(&sink, true).Fault, map_fault::none);
        std::fclose(out);
        ASSERT_EQ(size, once.size() * 2);
        int differ = 0;
        for (std::int64_t r = 0; r < rows; ++r) {
            for (std::int64_t c = 0; c < cols; ++c) {
                const std::size_t at = static_cast<std::size_t>(2 * (r * cols + c));
                const auto got = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                                            static_cast<unsigned char>(bytes[at + 1]) << 8);
                differ += got != once[static_cast<std::size_t>((rows - 1 - r) * cols + c)];
            }
        }
        EXPECT_EQ(differ, 0);
        std::free(bytes);
    }
}

// A PNG of several deflate chunks (each a megabyte of rows), made on several threads, reads
// back as the samples it was given. A writer that waits for a chunk no thread makes ends the
// test at the alarm, with its name, rather than at the suite's timeout.
TEST(HeightmapRender, APngOfSeveralChunksReadsBackAsTheMapsSamples)
{
    const map_def def = {1024, 4, 8, 0.5, 31};
    const auto plan = plan_of(def, 65535);
    const std::int64_t rows = 1100, cols = 1000; // 2 MB of rows: three chunks
    const std::vector<std::uint16_t> once = window(plan.get(), 0, rows, 0, cols);
    char path[] = "/tmp/heightmap-png-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::FILE *out = fdopen(fd, "wb");
    ASSERT_NE(out, nullptr);
    alarm(60);
    map_sink sink;
    ASSERT_EQ(begin_sink(&sink, map_format::png, out, cols, rows, 16, 3, nullptr).Fault, map_fault::none);
    render_job job = {};
    job.Source = {plan.get(), nullptr};
    job.Window = {def.Size, def.Size, false, 0, 0, rows, cols};
    job.Threads = 3;
    const render_outputs to_sink = {&sink, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(render_map(&job, &to_sink).Fault, map_fault::none);
    EXPECT_EQ(end_sink(&sink, true).Fault, map_fault::none);
    alarm(0);
    std::fclose(out);
    map_image image = {};
    ASSERT_EQ(read_map_file(path, false, 0, &image).Fault, map_fault::none);
    std::remove(path);
    ASSERT_EQ(image.Wid, cols);
    ASSERT_EQ(image.Hgt, rows);
    EXPECT_TRUE(std::equal(once.begin(), once.end(), image.Samples));
    std::free(image.Samples);
}

// The chunks a PNG writer holds in flight take at most 128 MB, however many threads it is
// given: here rows of a megabyte, a chunk each, and 64 threads, which at two chunks a thread
// would hold 384 MB. The threads' own buffers (a row and a deflater each) come on top.
TEST(HeightmapRender, APngWritersChunksInFlightStayWithin128MB)
{
    if (support::under_address_sanitizer)
        GTEST_SKIP() << "the address sanitizer's allocator reports no heap figures";
    const std::int64_t wid = std::int64_t{1} << 19, hgt = 256;
    const int threads = 64;
    const auto heap = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    std::FILE *out = std::fopen("/dev/null", "wb");
    ASSERT_NE(out, nullptr);
    const std::size_t before = heap();
    png_writer *png = begin_png(out, wid, hgt, 16, 1, false, threads, nullptr, nullptr);
    ASSERT_NE(png, nullptr);
    const std::size_t held = heap() - before;
    EXPECT_FALSE(end_png(png, false));
    std::fclose(out);
    if (held == 0)
        GTEST_SKIP() << "this allocator reports no heap figures";
    const std::size_t row = static_cast<std::size_t>(wid) * 2, per_thread = row + (std::size_t{512} << 10);
    EXPECT_LE(held, (std::size_t{128} << 20) + 2 * row + (threads + 1) * per_thread);
}

// The preview's pixel is the rounded mean of the source cells that fall in it, whether the
// source comes in whole rows or in blocks of a row's columns, as wide rows do.
TEST(HeightmapPreview, APixelIsTheMeanOfItsCellsInWholeRowsOrInBlocks)
{
    const std::int64_t wid = 10, hgt = 7;
    std::vector<std::uint16_t> source(static_cast<std::size_t>(wid * hgt));
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<std::uint16_t>((i * 7919) % 65536);
    map_preview rows = {}, blocks = {};
    ASSERT_TRUE(start_preview(&rows, wid, hgt, 65535, 4, 3));
    ASSERT_TRUE(start_preview(&blocks, wid, hgt, 65535, 4, 3));
    ASSERT_EQ(rows.Wid, 4); // 0.4 of the source, which fits both ways
    ASSERT_EQ(rows.Hgt, 2);
    add_preview_block(&rows, source.data(), 0, hgt, 0, wid);
    for (std::int64_t y = 0; y < hgt; ++y)
        for (const auto &[c0, n] : {std::pair<std::int64_t, std::int64_t>{0, 3}, {3, 6}, {9, 1}}) {
            std::vector<std::uint16_t> part(source.begin() + y * wid + c0, source.begin() + y * wid + c0 + n);
            add_preview_block(&blocks, part.data(), y, 1, c0, n);
        }
    for (int py = 0; py < 2; ++py)
        for (int px = 0; px < 4; ++px) {
            // Source cell (y, x) falls in pixel (y * 2 / 7, x * 4 / 10): unevenly.
            double sum = 0;
            int count = 0;
            for (std::int64_t y = 0; y < hgt; ++y)
                for (std::int64_t x = 0; x < wid; ++x)
                    if (y * 2 / hgt == py && x * 4 / wid == px) {
                        sum += source[static_cast<std::size_t>(y * wid + x)];
                        ++count;
                    }
            const double want = sum / count / 65535;
            EXPECT_DOUBLE_EQ(get_preview_mean(&rows, py, px), want) << py << ", " << px;
            EXPECT_DOUBLE_EQ(get_preview_mean(&blocks, py, px), want) << py << ", " << px;
        }
    free_preview(&rows);
    free_preview(&blocks);
}

} // namespace
