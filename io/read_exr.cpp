// A map from an OpenEXR file, through OpenEXR's core library: the heights of one channel (half,
// float or unsigned integer) of its first part, in scan lines under any of its compressions.
#include "mapdef.h"
#include "read_parts.h"

#include <openexr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

struct exr_reading {
    int Fd;
    std::int64_t Bytes;
    int Errno;     // a read's failure
    char Why[128]; // the library's first complaint
};

void on_exr_error(exr_const_context_t ctx, exr_result_t, const char *message)
{
    exr_reading *r = nullptr;
    if (exr_get_user_data(ctx, reinterpret_cast<void **>(&r)) == EXR_ERR_SUCCESS && r != nullptr && r->Why[0] == '\0')
        std::snprintf(r->Why, sizeof r->Why, "%s", message);
}

std::int64_t read_at(exr_const_context_t, void *user, void *buffer, std::uint64_t bytes, std::uint64_t offset,
                     exr_stream_error_func_ptr_t)
{
    auto *r = static_cast<exr_reading *>(user);
    std::uint64_t done = 0;
    while (done < bytes) {
        const ssize_t n =
            pread(r->Fd, static_cast<char *>(buffer) + done, bytes - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            r->Errno = errno;
        if (n <= 0)
            break;
        done += static_cast<std::uint64_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

std::int64_t size_of(exr_const_context_t, void *user) { return static_cast<exr_reading *>(user)->Bytes; }

map_status exr_fault(const exr_reading &r, exr_result_t result)
{
    if (r.Errno != 0)
        return system_status(r.Errno);
    map_status s = fault(map_fault::unreadable_exr);
    copy_words(s.Text, sizeof s.Text, r.Why[0] != '\0' ? r.Why : exr_get_default_error_message(result));
    return s;
}

// The one channel of heights: the only one, or the one named Y (grey) or Z (depth).
int find_channel(const exr_attr_chlist_t *list)
{
    if (list->num_channels == 1)
        return 0;
    for (int c = 0; c < list->num_channels; ++c)
        if (std::strcmp(list->entries[c].name.str, "Y") == 0 || std::strcmp(list->entries[c].name.str, "Z") == 0)
            return c;
    return -1;
}

// The file's chunks, each decoded as floats into rows (wid a row) and given to visit(y0, n) for
// its n rows from y0 (counted from the data window's top).
template <class Visit> map_status each_block(exr_context_t ctx, const exr_reading &r, int channel, std::int64_t wid,
                                             std::int64_t hgt, std::int32_t top, int block_rows, float *rows,
                                             Visit visit)
{
    exr_decode_pipeline_t decoder = {};
    bool started = false;
    exr_result_t res = EXR_ERR_SUCCESS;
    for (std::int64_t y0 = 0; y0 < hgt && res == EXR_ERR_SUCCESS; y0 += block_rows) {
        exr_chunk_info_t chunk = {};
        res = exr_read_scanline_chunk_info(ctx, 0, static_cast<int>(top + y0), &chunk);
        if (res != EXR_ERR_SUCCESS)
            break;
        res =
            started ? exr_decoding_update(ctx, 0, &chunk, &decoder) : exr_decoding_initialize(ctx, 0, &chunk, &decoder);
        if (res != EXR_ERR_SUCCESS)
            break;
        started = true;
        for (int c = 0; c < decoder.channel_count; ++c)
            decoder.channels[c].decode_to_ptr = nullptr;
        exr_coding_channel_info_t &ch = decoder.channels[channel];
        // The chunk's own rows (the last may hold fewer), as floats, a row apart.
        const std::int64_t n = chunk.height;
        if (n < 1 || n > block_rows || chunk.start_y != top + y0 || ch.width != wid || ch.height != n) {
            res = EXR_ERR_CORRUPT_CHUNK;
            break;
        }
        ch.decode_to_ptr = reinterpret_cast<std::uint8_t *>(rows);
        ch.user_pixel_stride = sizeof(float);
        ch.user_line_stride = static_cast<std::int32_t>(wid * static_cast<std::int64_t>(sizeof(float)));
        ch.user_bytes_per_element = sizeof(float);
        ch.user_data_type = EXR_PIXEL_FLOAT;
        res = exr_decoding_choose_default_routines(ctx, 0, &decoder);
        if (res == EXR_ERR_SUCCESS)
            res = exr_decoding_run(ctx, 0, &decoder);
        if (res == EXR_ERR_SUCCESS)
            visit(y0, n);
    }
    if (started)
        exr_decoding_destroy(ctx, &decoder);
    return res == EXR_ERR_SUCCESS ? fault(map_fault::none) : exr_fault(r, res);
}

map_status read_open_exr(exr_context_t ctx, const exr_reading &r, map_image *image)
{
    exr_storage_t storage = EXR_STORAGE_LAST_TYPE;
    exr_attr_box2i_t window = {};
    const exr_attr_chlist_t *list = nullptr;
    std::int32_t block_rows = 0;
    exr_result_t res = exr_get_storage(ctx, 0, &storage);
    if (res == EXR_ERR_SUCCESS)
        res = exr_get_data_window(ctx, 0, &window);
    if (res == EXR_ERR_SUCCESS)
        res = exr_get_channels(ctx, 0, &list);
    if (res == EXR_ERR_SUCCESS)
        res = exr_get_scanlines_per_chunk(ctx, 0, &block_rows);
    if (res != EXR_ERR_SUCCESS)
        return exr_fault(r, res);
    if (storage != EXR_STORAGE_SCANLINE)
        return not_a_map("an EXR of tiles or deep samples");
    const int channel = find_channel(list);
    if (channel < 0)
        return not_a_map("an EXR of %d channels, none of them Y or Z", list->num_channels);
    if (list->entries[channel].x_sampling != 1 || list->entries[channel].y_sampling != 1)
        return not_a_map("an EXR whose channel is subsampled");
    const std::int64_t wid = std::int64_t{window.max.x} - window.min.x + 1,
                       hgt = std::int64_t{window.max.y} - window.min.y + 1;
    // The library counts a row's bytes in 32 bits.
    if (block_rows < 1 || wid < 1 || hgt < 1 || wid > 0x7fffffff / 4 || hgt > max_map_size)
        return fault(map_fault::bad_sides, {wid, hgt, wid > 0x7fffffff / 4 ? 0x7fffffff / 4 : max_map_size});
    exr_compression_t packing = EXR_COMPRESSION_NONE;
    res = exr_get_compression(ctx, 0, &packing);
    if (res != EXR_ERR_SUCCESS)
        return exr_fault(r, res);
    if (packing == EXR_COMPRESSION_DWAA || packing == EXR_COMPRESSION_DWAB)
        return not_a_map("an EXR compressed with loss (DWA)");
    // The file's claim against the bytes it holds, before the samples' memory is taken: the
    // lossless compressions shrink a channel at most as deflate does (1032 to 1; PXR24 first
    // drops a float's last byte), its run lengths or its Huffman codes less; B44 by 16 to 3.
    const unsigned __int128 claimed = static_cast<unsigned __int128>(wid) * static_cast<unsigned __int128>(hgt) *
                                      (list->entries[channel].pixel_type == EXR_PIXEL_HALF ? 2 : 4);
    if (claimed > static_cast<unsigned __int128>(r.Bytes) * 1376)
        return fault(map_fault::claims_too_much, {wid, hgt, r.Bytes});
    // A chunk's floats beside the samples.
    const std::int64_t chunk_bytes = wid * block_rows * static_cast<std::int64_t>(sizeof(float));
    const map_status room = check_room(wid, hgt, chunk_bytes);
    if (failed(room))
        return room;
    // Zeroed, as the static analysis cannot see that each decode fills the rows it reads.
    auto *rows = static_cast<float *>(std::calloc(static_cast<std::size_t>(chunk_bytes), 1));
    image->Samples = rows != nullptr ? make_samples(wid, hgt) : nullptr;
    if (image->Samples == nullptr) {
        std::free(rows);
        return fault(map_fault::no_memory);
    }
    image->Wid = wid;
    image->Hgt = hgt;
    // The heights' range first, then each quantised within it.
    height_range range = {};
    map_status s =
        each_block(ctx, r, channel, wid, hgt, window.min.y, block_rows, rows, [&](std::int64_t, std::int64_t n) {
            for (std::int64_t i = 0; i < n * wid; ++i)
                note_height(&range, rows[i]);
        });
    if (!failed(s))
        s = check_heights(range, wid, hgt);
    if (!failed(s))
        s = each_block(ctx, r, channel, wid, hgt, window.min.y, block_rows, rows, [&](std::int64_t y0, std::int64_t n) {
            for (std::int64_t i = 0; i < n * wid; ++i)
                image->Samples[y0 * wid + i] = quantise(range, rows[i]);
        });
    set_height_scale(range, image);
    std::free(rows);
    return s;
}

} // namespace

map_status read_exr(int fd, std::int64_t bytes, map_image *image)
{
    exr_reading r = {fd, bytes, 0, {}};
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.user_data = &r;
    init.read_fn = read_at;
    init.size_fn = size_of;
    init.error_handler_fn = on_exr_error;
    init.max_image_width = static_cast<int>(max_map_size < 0x7fffffff ? max_map_size : 0x7fffffff);
    init.max_image_height = init.max_image_width;
    exr_context_t ctx = nullptr;
    const exr_result_t res = exr_start_read(&ctx, "input", &init);
    const map_status s = res == EXR_ERR_SUCCESS ? read_open_exr(ctx, r, image) : exr_fault(r, res);
    exr_finish(&ctx);
    return s;
}
