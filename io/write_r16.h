// write_r16: headerless 16-bit samples, least significant byte first, as Unity and Unreal read
// a .r16 or .raw height map.
#ifndef HEIGHTMAP_WRITE_R16_H
#define HEIGHTMAP_WRITE_R16_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The next n samples (host order). On a little-endian machine they go out as they lie in
// memory; elsewhere through buf (size bytes, at least 2), a buffer's worth at a time. False
// when a write failed; errno says why.
bool write_r16_samples(std::FILE *out, const std::uint16_t *samples, std::int64_t n, unsigned char *buf,
                       std::size_t size);

// Whether write_r16_samples needs a buffer on this machine.
constexpr bool r16_needs_buffer = __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__;

#endif
