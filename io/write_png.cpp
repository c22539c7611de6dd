#include "write_png.h"

#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>

namespace {

// A chunk holds about this many bytes of filtered rows, and at least one row. Measured on
// 16384^2 maps: from half a megabyte on, the flushes between chunks cost less than 0.1 % of
// the file.
constexpr std::size_t chunk_bytes = std::size_t{1} << 20;
// zlib's level 1: the low bytes of 16-bit heights are close to noise, and higher levels make
// a file a few per cent smaller in several times the time.
constexpr int deflate_level = 1;
// The IDAT chunk around a chunk's deflated bytes, and room for the zlib header and a flush.
constexpr std::size_t framing = 4 + 4 + 4 + 2 + 16;
constexpr std::size_t worker_stack = std::size_t{512} << 10;
// The chunks in flight take at most this much, but one chunk always (for rows wider than it).
constexpr std::size_t slots_bytes = std::size_t{128} << 20;

enum class slot_state { empty, filled, packing, packed };

struct chunk_slot {
    slot_state State;
    std::int64_t Index;     // the chunk it holds
    std::int64_t Rows;      // its rows so far
    std::uint16_t *Samples; // as they came, host order
    std::uint16_t *Above;   // the row above its first (zeros above the picture)
    std::size_t RawBytes;   // its rows' bytes, filtered, as the image data has them
    unsigned char *Packed;  // the IDAT chunk made of them: length, type, data, CRC
    std::size_t PackedBytes;
    std::uint32_t Adler; // of Raw
    int Error;           // of its deflating
};

void put_u32(unsigned char *p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

} // namespace

struct png_writer {
    std::FILE *Out;
    std::int64_t Wid, Hgt; // Wid: a row's samples, Columns times Channels
    std::int64_t Columns;
    int Channels, Depth;
    bool Runs; // matches of runs alone
    std::int64_t ChunkRows, Chunks;
    std::uint16_t *Prev;   // the last row of the chunk before, for the Up filter (zero above row 0)
    std::int64_t Row, Col; // the row being given, and its samples so far
    std::int64_t Filling;  // the chunk being filled
    std::int64_t Written;  // the chunks written
    std::uint32_t Adler;   // of the rows written
    int Slots;
    chunk_slot *Slot;
    std::size_t RawCap, PackedCap;
    unsigned char *Raw; // the writer's own chunk bytes and deflater, taken at the start so that
    z_stream Own;       // it can always finish alone
    bool OwnReady;
    std::int64_t NextToPack; // the chunk the next free thread deflates
    // The threads asked for, started with the first chunk (once whatever else the run needs
    // holds its memory, so that where memory is short they are the ones to do without it), and
    // those still deflating.
    int Wanted, Started, Alive;
    pthread_t *Threads;
    bool Stop;
    int Errno;
    pthread_mutex_t Lock;
    pthread_cond_t Changed;
};

namespace {

bool fail(png_writer *w, int reason)
{
    if (w->Errno == 0)
        w->Errno = reason;
    errno = w->Errno;
    return false;
}

bool put(png_writer *w, const void *bytes, std::size_t n)
{
    if (std::fwrite(bytes, 1, n, w->Out) != n)
        return fail(w, errno != 0 ? errno : EIO);
    return true;
}

// A chunk of the file: its length, type and data, and the CRC of the last two.
bool put_chunk(png_writer *w, const char *type, const unsigned char *data, std::uint32_t n)
{
    unsigned char head[8], tail[4];
    put_u32(head, n);
    std::memcpy(head + 4, type, 4);
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, head + 4, 4));
    if (n > 0) // zlib takes a null buffer as a request for its initial value
        crc = static_cast<std::uint32_t>(crc32(crc, data, n));
    put_u32(tail, crc);
    return put(w, head, 8) && put(w, data, n) && put(w, tail, 4);
}

// Deflates the slot's rows into its IDAT chunk, with the zlib header before the first chunk
// and a flush to a byte boundary after every chunk but the last, which ends the stream.
// The slot's rows with the Up filter, each byte less the one above it, most significant first,
// into raw.
void filter_slot(const png_writer *w, chunk_slot *s, unsigned char *raw)
{
    unsigned char *const start = raw;
    const std::int64_t wid = w->Wid;
    for (std::int64_t r = 0; r < s->Rows; ++r) {
        const std::uint16_t *row = s->Samples + r * wid;
        const std::uint16_t *above = r == 0 ? s->Above : row - wid;
        *raw++ = 2;
        if (w->Depth == 16) {
            for (std::int64_t c = 0; c < wid; ++c) {
                raw[2 * c] = static_cast<unsigned char>((row[c] >> 8) - (above[c] >> 8));
                raw[2 * c + 1] = static_cast<unsigned char>(row[c] - above[c]);
            }
            raw += 2 * wid;
        } else {
            for (std::int64_t c = 0; c < wid; ++c)
                raw[c] = static_cast<unsigned char>(row[c] - above[c]);
            raw += wid;
        }
    }
    s->RawBytes = static_cast<std::size_t>(raw - start);
}

// Filters the slot's rows into raw (a chunk's bytes) and deflates them into its IDAT chunk.
void pack_slot(png_writer *w, chunk_slot *s, z_stream *z, unsigned char *raw)
{
    filter_slot(w, s, raw);
    s->Adler = static_cast<std::uint32_t>(adler32(1, raw, static_cast<uInt>(s->RawBytes)));
    unsigned char *data = s->Packed + 8;
    std::size_t head = 0;
    if (s->Index == 0) {
        data[0] = 0x78; // deflate, a 32 KiB window
        data[1] = 0x01; // the fastest level; 0x7801 is a multiple of 31, as the header must be
        head = 2;
    }
    deflateReset(z);
    z->next_in = raw;
    z->avail_in = static_cast<uInt>(s->RawBytes);
    z->next_out = data + head;
    z->avail_out = static_cast<uInt>(w->PackedCap - 12 - head);
    const bool last = s->Index == w->Chunks - 1;
    const int r = deflate(z, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (r != (last ? Z_STREAM_END : Z_OK) || z->avail_in != 0) {
        s->Error = r == Z_MEM_ERROR ? ENOMEM : EIO;
        return;
    }
    const std::size_t n = head + (w->PackedCap - 12 - head - z->avail_out);
    put_u32(s->Packed, static_cast<std::uint32_t>(n));
    std::memcpy(s->Packed + 4, "IDAT", 4);
    put_u32(data + n, static_cast<std::uint32_t>(crc32(0, s->Packed + 4, static_cast<uInt>(n + 4))));
    s->PackedBytes = n + 12;
}

bool start_deflate(z_stream *z, bool runs)
{
    *z = {};
    return deflateInit2(z, deflate_level, Z_DEFLATED, -15, 8, runs ? Z_RLE : Z_DEFAULT_STRATEGY) == Z_OK;
}

extern "C" void *deflate_chunks(void *arg)
{
    auto *w = static_cast<png_writer *>(arg);
    z_stream z;
    auto *raw = static_cast<unsigned char *>(std::malloc(w->RawCap));
    const bool ready = raw != nullptr && start_deflate(&z, w->Runs);
    pthread_mutex_lock(&w->Lock);
    while (ready && !w->Stop) {
        chunk_slot *s = &w->Slot[w->NextToPack % w->Slots];
        if (s->State != slot_state::filled || s->Index != w->NextToPack) {
            pthread_cond_wait(&w->Changed, &w->Lock);
            continue;
        }
        s->State = slot_state::packing;
        ++w->NextToPack;
        pthread_mutex_unlock(&w->Lock);
        pack_slot(w, s, &z, raw);
        pthread_mutex_lock(&w->Lock);
        s->State = slot_state::packed;
        pthread_cond_broadcast(&w->Changed);
    }
    // A thread without its memory leaves the chunks to the others, or to the writer.
    --w->Alive;
    pthread_cond_broadcast(&w->Changed);
    pthread_mutex_unlock(&w->Lock);
    if (ready)
        deflateEnd(&z);
    std::free(raw);
    return nullptr;
}

// Writes the oldest chunk once it is deflated: by a thread, or here when none is left to.
bool write_next_chunk(png_writer *w)
{
    chunk_slot *s = &w->Slot[w->Written % w->Slots];
    pthread_mutex_lock(&w->Lock);
    while (s->State != slot_state::packed && !(w->Alive == 0 && s->State == slot_state::filled))
        pthread_cond_wait(&w->Changed, &w->Lock);
    const bool here = s->State == slot_state::filled;
    if (here)
        ++w->NextToPack;
    pthread_mutex_unlock(&w->Lock);
    if (here)
        pack_slot(w, s, &w->Own, w->Raw);
    if (s->Error != 0)
        return fail(w, s->Error);
    if (!put(w, s->Packed, s->PackedBytes))
        return false;
    w->Adler = static_cast<std::uint32_t>(adler32_combine(w->Adler, s->Adler, static_cast<z_off_t>(s->RawBytes)));
    pthread_mutex_lock(&w->Lock);
    s->State = slot_state::empty;
    pthread_mutex_unlock(&w->Lock);
    ++w->Written;
    return true;
}

// The deflating threads, as many as wanted and the system gives: none for a single chunk.
void start_threads(png_writer *w)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, worker_stack);
    // Held while they start, so that one that leaves at once is counted as it goes.
    pthread_mutex_lock(&w->Lock);
    while (w->Chunks > 1 && w->Started < w->Wanted &&
           pthread_create(&w->Threads[w->Started], &attr, deflate_chunks, w) == 0)
        ++w->Started;
    w->Alive = w->Started;
    pthread_mutex_unlock(&w->Lock);
    pthread_attr_destroy(&attr);
}

// Hands the filled chunk on, and writes what is deflated by now (waiting for the oldest only
// when every slot is taken).
bool hand_on_chunk(png_writer *w)
{
    chunk_slot *s = &w->Slot[w->Filling % w->Slots];
    if (w->Filling == 0)
        start_threads(w);
    pthread_mutex_lock(&w->Lock);
    s->State = slot_state::filled;
    pthread_cond_broadcast(&w->Changed);
    const bool alone = w->Alive == 0;
    pthread_mutex_unlock(&w->Lock);
    ++w->Filling;
    while (w->Filling - w->Written >= w->Slots || (alone && w->Written < w->Filling))
        if (!write_next_chunk(w))
            return false;
    return true;
}

void stop_threads(png_writer *w)
{
    pthread_mutex_lock(&w->Lock);
    w->Stop = true;
    pthread_cond_broadcast(&w->Changed);
    pthread_mutex_unlock(&w->Lock);
    for (int i = 0; i < w->Started; ++i)
        pthread_join(w->Threads[i], nullptr);
    w->Started = 0;
}

void release(png_writer *w)
{
    for (int i = 0; i < w->Slots; ++i) {
        std::free(w->Slot[i].Samples);
        std::free(w->Slot[i].Above);
        std::free(w->Slot[i].Packed);
    }
    std::free(w->Slot);
    std::free(w->Raw);
    if (w->OwnReady)
        deflateEnd(&w->Own);
    std::free(w->Threads);
    std::free(w->Prev);
    pthread_cond_destroy(&w->Changed);
    pthread_mutex_destroy(&w->Lock);
    std::free(w);
}

bool write_header(png_writer *w)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char ihdr[13];
    put_u32(ihdr, static_cast<std::uint32_t>(w->Columns));
    put_u32(ihdr + 4, static_cast<std::uint32_t>(w->Hgt));
    ihdr[8] = static_cast<unsigned char>(w->Depth);
    ihdr[9] = w->Channels == 1 ? 0 : w->Channels == 3 ? 2 : 6; // grey, RGB or RGBA
    ihdr[10] = 0;                                              // deflate
    ihdr[11] = 0;                                              // the five filters
    ihdr[12] = 0;                                              // no interlace
    return put(w, signature, sizeof signature) && put_chunk(w, "IHDR", ihdr, sizeof ihdr);
}

// A text chunk: tEXt's keyword, a zero byte and the text; iTXt's with the four fields between
// them left empty (no compression, no language, no translated keyword).
bool put_text(png_writer *w, const char *type, const char *keyword, const char *text)
{
    const bool international = std::strcmp(type, "iTXt") == 0;
    std::string data = keyword;
    data.append(international ? 5 : 1, '\0');
    data += text;
    if (data.size() > 0x7fffffff) {
        errno = EOVERFLOW;
        return false;
    }
    return put_chunk(w, type, reinterpret_cast<const unsigned char *>(data.data()),
                     static_cast<std::uint32_t>(data.size()));
}

} // namespace

png_writer *begin_png(std::FILE *out, std::int64_t wid, std::int64_t hgt, int depth, int channels, bool runs,
                      int threads, const char *software, const char *description)
{
    if (wid < 1 || hgt < 1 || wid > 0x7fffffff || hgt > 0x7fffffff ||
        (channels != 1 && channels != 3 && channels != 4)) {
        errno = EINVAL;
        return nullptr;
    }
    auto *w = static_cast<png_writer *>(std::calloc(1, sizeof(png_writer)));
    if (w == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    pthread_mutex_init(&w->Lock, nullptr);
    pthread_cond_init(&w->Changed, nullptr);
    w->Out = out;
    w->Columns = wid;
    w->Channels = channels;
    w->Runs = runs;
    // From here on a row is its samples, whatever they stand for: the filter and the chunks
    // take them alike.
    wid *= channels;
    w->Wid = wid;
    w->Hgt = hgt;
    w->Depth = depth;
    // A row of the image data: its filter byte, then its samples' bytes.
    const std::size_t line = static_cast<std::size_t>(wid) * static_cast<std::size_t>(depth / 8) + 1;
    w->ChunkRows = static_cast<std::int64_t>(chunk_bytes / line < 1 ? 1 : chunk_bytes / line);
    w->ChunkRows = w->ChunkRows < hgt ? w->ChunkRows : hgt;
    w->Chunks = (hgt + w->ChunkRows - 1) / w->ChunkRows;
    threads = threads < 1 ? 1 : threads;
    w->RawCap = static_cast<std::size_t>(w->ChunkRows) * line;
    const std::size_t samples_cap = static_cast<std::size_t>(w->ChunkRows) * static_cast<std::size_t>(wid) * 2;
    w->PackedCap = compressBound(static_cast<uLong>(w->RawCap)) + framing;
    std::int64_t slots = 2 * static_cast<std::int64_t>(threads);
    // A slot is its samples, the row above them and its deflated chunk: for rows of a chunk
    // each, the row above is a third of it.
    const std::size_t slot_bytes = samples_cap + static_cast<std::size_t>(wid) * 2 + w->PackedCap;
    const auto fit = static_cast<std::int64_t>(slots_bytes / slot_bytes);
    slots = slots < fit ? slots : fit < 1 ? 1 : fit;
    w->Slots = static_cast<int>(slots < w->Chunks ? slots : w->Chunks);
    w->Adler = 1;
    w->Prev = static_cast<std::uint16_t *>(std::calloc(static_cast<std::size_t>(wid), 2));
    w->Slot = static_cast<chunk_slot *>(std::calloc(static_cast<std::size_t>(w->Slots), sizeof(chunk_slot)));
    w->Threads = static_cast<pthread_t *>(std::calloc(static_cast<std::size_t>(threads), sizeof(pthread_t)));
    w->Raw = static_cast<unsigned char *>(std::malloc(w->RawCap));
    w->OwnReady = start_deflate(&w->Own, w->Runs);
    bool ok = w->Prev != nullptr && w->Slot != nullptr && w->Threads != nullptr && w->Raw != nullptr && w->OwnReady;
    // As many slots as memory gives, down to one: fewer chunks in flight, the same bytes.
    for (int i = 0; ok && i < w->Slots; ++i) {
        chunk_slot &s = w->Slot[i];
        s.Samples = static_cast<std::uint16_t *>(std::malloc(samples_cap));
        s.Above = static_cast<std::uint16_t *>(std::malloc(static_cast<std::size_t>(wid) * 2));
        s.Packed = static_cast<unsigned char *>(std::malloc(w->PackedCap));
        if (s.Samples != nullptr && s.Above != nullptr && s.Packed != nullptr)
            continue;
        std::free(s.Samples);
        std::free(s.Above);
        std::free(s.Packed);
        s = {};
        ok = i > 0;
        w->Slots = i;
    }
    if (!ok || !write_header(w) || (software != nullptr && !put_text(w, "tEXt", "Software", software)) ||
        (description != nullptr && !put_text(w, "iTXt", "Description", description))) {
        const int reason = ok ? errno : ENOMEM;
        release(w);
        errno = reason;
        return nullptr;
    }
    // No more threads than chunks.
    w->Wanted = static_cast<int>(threads < w->Chunks ? threads : w->Chunks);
    return w;
}

bool write_png_samples(png_writer *w, const std::uint16_t *samples, std::int64_t n)
{
    if (w->Errno != 0)
        return fail(w, w->Errno);
    while (n > 0) {
        chunk_slot *s = &w->Slot[w->Filling % w->Slots];
        if (w->Col == 0 && w->Row % w->ChunkRows == 0) {
            s->Index = w->Filling;
            s->Rows = 0;
            s->Error = 0;
            std::memcpy(s->Above, w->Prev, static_cast<std::size_t>(w->Wid) * 2);
        }
        // Copied as they come; the threads filter them.
        const std::int64_t take = n < w->Wid - w->Col ? n : w->Wid - w->Col;
        std::memcpy(s->Samples + s->Rows * w->Wid + w->Col, samples, static_cast<std::size_t>(take) * 2);
        w->Col += take;
        samples += take;
        n -= take;
        if (w->Col < w->Wid)
            continue;
        w->Col = 0;
        ++w->Row;
        ++s->Rows;
        if (w->Row % w->ChunkRows == 0 || w->Row == w->Hgt) {
            std::memcpy(w->Prev, s->Samples + (s->Rows - 1) * w->Wid, static_cast<std::size_t>(w->Wid) * 2);
            if (!hand_on_chunk(w))
                return false;
        }
    }
    return true;
}

bool end_png(png_writer *w, bool ok)
{
    if (ok && w->Row != w->Hgt)
        ok = fail(w, EINVAL);
    while (ok && w->Written < w->Chunks)
        ok = write_next_chunk(w);
    if (ok) {
        unsigned char adler[4];
        put_u32(adler, w->Adler);
        ok = put_chunk(w, "IDAT", adler, 4) && put_chunk(w, "IEND", nullptr, 0);
    }
    const int reason = w->Errno;
    stop_threads(w);
    release(w);
    errno = reason;
    return ok;
}
