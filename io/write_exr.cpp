#include "write_exr.h"

#include "float_heights.h"
#include "side_by_side.h"

#include <libdeflate.h>
#include <openexr.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// One block of a batch: its rows' heights, and their encoding.
struct height_block {
    float *Heights; // as the values came, until encode_block scales them
    std::int64_t Rows;
    exr_chunk_info_t Chunk;
    exr_encode_pipeline_t Encoder;
    bool Encoding; // Encoder is set up
    exr_result_t Result;
    bool Scaled;                     // Heights are heights
    bool Left;                       // by a thread that had no memory for its work, for the writer's own
    libdeflate_compressor *Deflater; // the encoding thread's
    // The packed bytes (the block's own, lent to the encoder, which would take its own as it
    // runs), made ready for deflate, and deflated.
    unsigned char *Packed, *Scratch, *Deflated;
    std::size_t DeflatedBytes;
};

} // namespace

struct exr_writer {
    exr_context_t Ctx;
    int Part;
    int Fd;
    int Errno; // a write's failure, kept for the library's caller
    int Threads;
    std::int64_t Wid, Hgt, Row, Have; // Row: the row being gathered; Have: its values so far
    double Unit, Base;
    std::int64_t BlockRows; // rows a block of the file
    std::size_t BlockBytes; // its heights' bytes
    int Batch, Filled;      // blocks a batch holds, and those it holds now
    bool BatchOk;           // every block of the batch so far written
    int BatchErrno;         // and else why not
    height_block *Blocks;
    // A deflater for each thread, as the TIFF writer keeps them: the writer's own, taken at the
    // start, and the others', each taken by its first batch.
    libdeflate_compressor **Deflaters;
};

namespace {

// Deflate's fastest level, as for the other formats: the low bits of float heights are close to
// noise, and higher levels make the file a few per cent smaller in several times the time.
// libdeflate's, not the zlib the library deflates with: it took four fifths of a file's time.
constexpr int deflate_level = 1;

// The library reports a failure by its result; its words would go to standard error.
void keep_quiet(exr_const_context_t, exr_result_t, const char *) {}

// The library's writes, at the offsets it gives, to the descriptor.
std::int64_t write_at(exr_const_context_t, void *user, const void *buffer, std::uint64_t bytes, std::uint64_t offset,
                      exr_stream_error_func_ptr_t)
{
    auto *w = static_cast<exr_writer *>(user);
    const auto *p = static_cast<const char *>(buffer);
    for (std::uint64_t done = 0; done < bytes;) {
        const ssize_t n = pwrite(w->Fd, p + done, bytes - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            w->Errno = n < 0 ? errno : EIO;
            return -1;
        }
        done += static_cast<std::uint64_t>(n);
    }
    return static_cast<std::int64_t>(bytes);
}

// Sets errno for a result of the library that is no success: the write's own reason, or what
// the library says.
bool failed(const exr_writer *w, exr_result_t r)
{
    if (r == EXR_ERR_SUCCESS)
        return false;
    errno = w->Errno != 0 ? w->Errno : r == EXR_ERR_OUT_OF_MEMORY ? ENOMEM : EIO;
    return true;
}

// The block's encoder ended, its lent buffer taken back first.
void end_encoding(exr_writer *w, height_block *b)
{
    if (!b->Encoding)
        return;
    b->Encoder.packed_buffer = nullptr;
    b->Encoder.packed_alloc_size = 0;
    exr_encoding_destroy(w->Ctx, &b->Encoder);
    b->Encoding = false;
}

void free_block(height_block *b)
{
    std::free(b->Heights);
    std::free(b->Packed);
    std::free(b->Scratch);
    std::free(b->Deflated);
    *b = {};
}

void release(exr_writer *w)
{
    for (int i = 0; w->Blocks != nullptr && i < w->Batch; ++i) {
        end_encoding(w, &w->Blocks[i]);
        free_block(&w->Blocks[i]);
    }
    std::free(w->Blocks);
    for (int i = 0; w->Deflaters != nullptr && i < w->Threads; ++i)
        libdeflate_free_compressor(w->Deflaters[i]);
    std::free(w->Deflaters);
    if (w->Ctx != nullptr)
        exr_finish(&w->Ctx);
    std::free(w);
}

// The encoder's last stage, which would write the block: the writer writes it in its place
// once the batch is encoded, so that the file is the same bytes on any number of threads.
exr_result_t hold_block(exr_encode_pipeline_t *) { return EXR_ERR_SUCCESS; }

// The encoder's ZIP stage, with libdeflate: the packed bytes, the even ones first and then the
// odd (a float's like bytes together), each as its difference from the one before plus 128,
// modulo 256, and that deflated into a zlib stream. A block that would not shrink is stored as
// packed, which is how a reader knows it.
exr_result_t deflate_block(exr_encode_pipeline_t *e)
{
    auto *b = static_cast<height_block *>(e->encoding_user_data);
    const auto *packed = static_cast<const unsigned char *>(e->packed_buffer);
    const std::size_t n = e->packed_bytes, half = (n + 1) / 2;
    unsigned char *t = b->Scratch;
    for (std::size_t i = 0; i < half; ++i)
        t[i] = packed[2 * i];
    for (std::size_t i = 0; i < n / 2; ++i)
        t[half + i] = packed[2 * i + 1];
    for (std::size_t i = n; i-- > 1;)
        t[i] = static_cast<unsigned char>(t[i] - t[i - 1] + 128);
    b->DeflatedBytes = libdeflate_zlib_compress(b->Deflater, t, n, b->Deflated, n);
    if (b->DeflatedBytes == 0 || b->DeflatedBytes >= n) {
        std::memcpy(b->Deflated, packed, n);
        b->DeflatedBytes = n;
    }
    return EXR_ERR_SUCCESS;
}

// Block i of the batch packed and deflated, on any thread.
void encode_block(void *context, int i, int worker)
{
    auto *w = static_cast<exr_writer *>(context);
    height_block &b = w->Blocks[i];
    libdeflate_compressor *&z = w->Deflaters[worker];
    if (z == nullptr)
        z = libdeflate_alloc_compressor(deflate_level);
    // A thread short of memory for its deflater or the encoder's buffers leaves the block to
    // the writer's own, which took its deflater at the start; the heights it scaled stay scaled.
    b.Left = worker != 0;
    b.Result = EXR_ERR_OUT_OF_MEMORY;
    if (z == nullptr)
        return;
    b.Deflater = z;
    for (std::int64_t k = 0; !b.Scaled && k < b.Rows * w->Wid; ++k)
        b.Heights[k] = static_cast<float>(place_height(b.Heights[k], w->Unit, w->Base));
    b.Scaled = true;
    exr_result_t r = b.Encoding ? exr_encoding_update(w->Ctx, w->Part, &b.Chunk, &b.Encoder)
                                : exr_encoding_initialize(w->Ctx, w->Part, &b.Chunk, &b.Encoder);
    if (r == EXR_ERR_SUCCESS) {
        const bool first = !b.Encoding;
        b.Encoding = true;
        exr_coding_channel_info_t &c = b.Encoder.channels[0];
        c.user_bytes_per_element = 4;
        c.user_data_type = EXR_PIXEL_FLOAT;
        c.user_pixel_stride = 4;
        c.user_line_stride = static_cast<std::int32_t>(w->Wid * 4);
        c.encode_from_ptr = reinterpret_cast<const std::uint8_t *>(b.Heights);
        if (first)
            r = exr_encoding_choose_default_routines(w->Ctx, w->Part, &b.Encoder);
    }
    // Nor does it wait for its turn to be written, which the library's own stage would.
    b.Encoder.yield_until_ready_fn = nullptr;
    b.Encoder.write_fn = hold_block;
    b.Encoder.compress_fn = deflate_block;
    b.Encoder.packed_buffer = b.Packed;
    b.Encoder.packed_alloc_size = w->BlockBytes;
    b.Encoder.encoding_user_data = &b;
    if (r == EXR_ERR_SUCCESS)
        r = exr_encoding_run(w->Ctx, w->Part, &b.Encoder);
    if (r == EXR_ERR_OUT_OF_MEMORY && worker != 0)
        return;
    b.Left = false;
    b.Result = r;
}

// Encodes the batch's blocks side by side on the writer's threads, and writes them in order.
bool write_batch(exr_writer *w);

// The memory of block i: false when it cannot be had.
bool hold_block_memory(exr_writer *w, int i)
{
    height_block &b = w->Blocks[i];
    if ((b.Heights = static_cast<float *>(std::malloc(w->BlockBytes))) != nullptr &&
        (b.Packed = static_cast<unsigned char *>(std::malloc(w->BlockBytes))) != nullptr &&
        (b.Scratch = static_cast<unsigned char *>(std::malloc(w->BlockBytes))) != nullptr &&
        (b.Deflated = static_cast<unsigned char *>(std::malloc(w->BlockBytes))) != nullptr)
        return true;
    free_block(&b);
    return false;
}

// The memory of the batch's next block, taken as it is first filled (once whatever else the run
// needs holds its own; the first block's was taken at the start): as many blocks as memory
// gives, down to that one, in smaller batches, the same bytes.
bool take_block(exr_writer *w)
{
    if (hold_block_memory(w, w->Filled))
        return true;
    w->Batch = w->Filled;
    return write_batch(w);
}

// Block i of the batch, encoded, written on the writer's own thread, after those before it (a
// block another thread left, encoded here first); none once one has failed.
void write_block(void *context, int i)
{
    auto *w = static_cast<exr_writer *>(context);
    height_block &b = w->Blocks[i];
    if (!w->BatchOk)
        return;
    if (b.Left)
        encode_block(w, i, 0);
    // The library takes a block to write only just after its chunk's information.
    exr_chunk_info_t chunk = {};
    w->BatchOk = !failed(w, b.Result) &&
                 !failed(w, exr_write_scanline_chunk_info(w->Ctx, w->Part, b.Chunk.start_y, &chunk)) &&
                 !failed(w, exr_write_scanline_chunk(w->Ctx, w->Part, b.Chunk.start_y, b.Deflated, b.DeflatedBytes));
    if (!w->BatchOk)
        w->BatchErrno = errno;
}

bool write_batch(exr_writer *w)
{
    w->BatchOk = true;
    run_side_by_side(w->Filled, w->Threads, encode_block, write_block, w);
    w->Filled = 0;
    if (!w->BatchOk)
        errno = w->BatchErrno;
    return w->BatchOk;
}

} // namespace

exr_writer *begin_exr(int fd, std::int64_t wid, std::int64_t hgt, double unit, double base, int threads,
                      const char *software, const char *description)
{
    if (wid < 1 || hgt < 1 || wid > max_exr_width || hgt > 0x7fffffff || threads < 1) {
        errno = EINVAL;
        return nullptr;
    }
    auto *w = static_cast<exr_writer *>(std::calloc(1, sizeof(exr_writer)));
    if (w == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    w->Fd = fd;
    w->Wid = wid;
    w->Hgt = hgt;
    w->Unit = unit;
    w->Base = base;
    w->Threads = threads;
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.error_handler_fn = keep_quiet;
    init.user_data = w;
    init.write_fn = write_at;
    // The image's size is checked here, and the library's own default bounds would refuse a
    // large map.
    init.max_image_width = 0x7fffffff;
    init.max_image_height = 0x7fffffff;
    exr_result_t r = exr_start_write(&w->Ctx, "map", EXR_WRITE_FILE_DIRECTLY, &init);
    if (r == EXR_ERR_SUCCESS)
        r = exr_add_part(w->Ctx, "heights", EXR_STORAGE_SCANLINE, &w->Part);
    if (r == EXR_ERR_SUCCESS)
        r = exr_initialize_required_attr_simple(w->Ctx, w->Part, static_cast<std::int32_t>(wid),
                                                static_cast<std::int32_t>(hgt), EXR_COMPRESSION_ZIP);
    if (r == EXR_ERR_SUCCESS)
        r = exr_add_channel(w->Ctx, w->Part, "Y", EXR_PIXEL_FLOAT, EXR_PERCEPTUALLY_LINEAR, 1, 1);
    if (r == EXR_ERR_SUCCESS && software != nullptr)
        r = exr_attr_set_string(w->Ctx, w->Part, "software", software);
    if (r == EXR_ERR_SUCCESS && description != nullptr)
        r = exr_attr_set_string(w->Ctx, w->Part, "comments", description);
    // The rows of a block are known once the header is.
    if (r == EXR_ERR_SUCCESS)
        r = exr_write_header(w->Ctx);
    std::int32_t rows = 0;
    if (r == EXR_ERR_SUCCESS)
        r = exr_get_scanlines_per_chunk(w->Ctx, w->Part, &rows);
    w->BlockRows = rows;
    bool have = r == EXR_ERR_SUCCESS && rows > 0;
    if (have) {
        // A block's heights, and as much again three times over: packed, made ready and
        // deflated (into no more than it holds: else it is stored as it is).
        const std::int64_t block = rows * wid * 4;
        const auto bytes = static_cast<std::size_t>(block);
        w->Batch = count_batch(4 * block, (hgt + rows - 1) / rows, w->Threads);
        w->Blocks = static_cast<height_block *>(std::calloc(static_cast<std::size_t>(w->Batch), sizeof(height_block)));
        w->Deflaters =
            static_cast<libdeflate_compressor **>(std::calloc(static_cast<std::size_t>(threads), sizeof(void *)));
        w->BlockBytes = bytes;
        have = w->Blocks != nullptr && w->Deflaters != nullptr &&
               (w->Deflaters[0] = libdeflate_alloc_compressor(deflate_level)) != nullptr && hold_block_memory(w, 0);
    }
    if (!have) {
        const int reason = r == EXR_ERR_SUCCESS ? ENOMEM : (failed(w, r), errno);
        release(w);
        errno = reason;
        return nullptr;
    }
    return w;
}

bool write_exr_values(exr_writer *w, const float *values, std::int64_t n)
{
    for (std::int64_t i = 0; i < n;) {
        if (w->Row >= w->Hgt) {
            errno = EINVAL;
            return false;
        }
        if (w->Blocks[w->Filled].Heights == nullptr && !take_block(w))
            return false;
        // As they come: the threads that encode the block make them heights.
        float *to = w->Blocks[w->Filled].Heights + w->Row % w->BlockRows * w->Wid + w->Have;
        const std::int64_t take = w->Wid - w->Have < n - i ? w->Wid - w->Have : n - i;
        std::memcpy(to, values + i, static_cast<std::size_t>(take) * sizeof(float));
        w->Have += take;
        i += take;
        if (w->Have < w->Wid)
            continue;
        w->Have = 0;
        ++w->Row;
        if (w->Row % w->BlockRows != 0 && w->Row != w->Hgt)
            continue;
        height_block &b = w->Blocks[w->Filled];
        const int y = static_cast<int>((w->Row - 1) / w->BlockRows * w->BlockRows);
        b.Rows = w->Row - y;
        b.Scaled = false;
        if (failed(w, exr_write_scanline_chunk_info(w->Ctx, w->Part, y, &b.Chunk)))
            return false;
        if (++w->Filled == w->Batch || w->Row == w->Hgt)
            if (!write_batch(w))
                return false;
    }
    return true;
}

bool end_exr(exr_writer *w, bool ok)
{
    ok = ok && w->Row == w->Hgt;
    int reason = ok ? 0 : EIO;
    for (int i = 0; i < w->Batch; ++i)
        end_encoding(w, &w->Blocks[i]);
    // The table of blocks, written at the end.
    const exr_result_t r = exr_finish(&w->Ctx);
    if (ok && failed(w, r)) {
        ok = false;
        reason = errno;
    }
    w->Ctx = nullptr;
    release(w);
    errno = reason;
    return ok;
}
