/*
 * Checks for and reads gzip streams made only of stored (uncompressed) deflate blocks, and gives
 * the sizes and block headers needed to write such streams. SkipHeader accepts a header and steps
 * over its optional extra, name and comment fields. ReadStoredGzip then works in two passes over
 * the same bytes: the first checks only the framing and counts the bytes, and the second hands
 * each block to the sink while it builds the CRC-32. Anything it cannot read this way is reported
 * as STORED_GZIP_OTHER so the caller can inflate it instead.
 */
#include "stored_gzip.h"

#include <zlib.h>

#include "payload.h"

namespace {

constexpr uint8_t FLAG_HEADER_CRC = 0x02;
constexpr uint8_t FLAG_EXTRA = 0x04;
constexpr uint8_t FLAG_NAME = 0x08;
constexpr uint8_t FLAG_COMMENT = 0x10;
constexpr uint8_t FLAG_RESERVED = 0xE0;

// The offset of the first deflate block, or 0 when the header is not one
// this reader takes.
size_t SkipHeader(const uint8_t* data, size_t size)
{
    // The first three bytes must be the gzip magic and the deflate method; 0 can never be a real
    // offset, because a valid header is at least the fixed header long.
    if (size < sizeof GZIP_HEADER || data[0] != 0x1F || data[1] != 0x8B || data[2] != 8)
        return 0;
    const uint8_t flags = data[3];
    if (flags & (FLAG_RESERVED | FLAG_HEADER_CRC))
        return 0;  // a header CRC is left to the inflater, which checks it
    size_t at = sizeof GZIP_HEADER;
    if (flags & FLAG_EXTRA) {
        if (size - at < 2)
            return 0;
        // The extra field's length is little-endian; the subtraction above cannot wrap, since at
        // never exceeds size.
        const size_t extra = size_t(data[at]) | size_t(data[at + 1]) << 8;
        at += 2;
        if (size - at < extra)
            return 0;
        at += extra;
    }
    for (uint8_t text : {FLAG_NAME, FLAG_COMMENT}) {
        if (!(flags & text))
            continue;
        // The name and comment are zero-terminated; a field that runs to the end of the data is
        // refused.
        while (at < size && data[at])
            ++at;
        if (at == size)
            return 0;
        ++at;
    }
    return at;
}

}  // namespace

uint64_t StoredGzipSize(uint64_t bytes)
{
    // An empty input still needs one empty final block; for example, 0 bytes give 10+5+0+8 = 23,
    // and 65536 bytes need two blocks, giving 10+10+65536+8 = 65564.
    const uint64_t blocks = bytes ? (bytes + STORED_BLOCK_LIMIT - 1) / STORED_BLOCK_LIMIT : 1;
    return sizeof GZIP_HEADER + blocks * STORED_BLOCK_HEADER_SIZE + bytes + GZIP_TRAILER_SIZE;
}

void PutStoredBlockHeader(uint8_t* at, uint32_t length, bool last)
{
    at[0] = last ? 1 : 0;  // final bit, block type 00 (stored), padding
    // The length is little-endian and followed by its ones' complement; for example, 300 gives 2C
    // 01 D3 FE.
    at[1] = uint8_t(length);
    at[2] = uint8_t(length >> 8);
    at[3] = uint8_t(~length);
    at[4] = uint8_t(~length >> 8);
}

int ReadStoredGzip(const uint8_t* data, size_t size, GZIP_SINK sink, void* context, uint64_t* length)
{
    const size_t first = SkipHeader(data, size);
    if (!first)
        return STORED_GZIP_OTHER;
    // The framing first: every block stored, the last one final, the
    // trailer ending the member.
    uint64_t total = 0;
    size_t at = first;
    for (bool last = false; !last;) {
        // Bits 1-2 are the block type, and any value but 00 is not a stored block; the padding
        // bits above them are ignored.
        if (size - at < STORED_BLOCK_HEADER_SIZE || (data[at] & 0x06) != 0)
            return STORED_GZIP_OTHER;
        last = data[at] & 1;
        const uint32_t count = uint32_t(data[at + 1]) | uint32_t(data[at + 2]) << 8;
        const uint32_t check = uint32_t(data[at + 3]) | uint32_t(data[at + 4]) << 8;
        if ((count ^ check) != 0xFFFF)
            return STORED_GZIP_OTHER;
        at += STORED_BLOCK_HEADER_SIZE;
        if (size - at < count)
            return STORED_GZIP_OTHER;
        at += count;
        total += count;
    }
    // The stream must end exactly at the 8-byte trailer, so any trailing data makes it OTHER.
    if (size - at != GZIP_TRAILER_SIZE)
        return STORED_GZIP_OTHER;
    if (length)
        *length = total;
    if (!sink)
        return STORED_GZIP_OK;

    uLong crc = crc32(0, nullptr, 0);
    at = first;
    // No bounds checks are needed here, because the first pass has already proved every block
    // header and length lies inside the data.
    for (bool last = false; !last;) {
        last = data[at] & 1;
        const uint32_t count = uint32_t(data[at + 1]) | uint32_t(data[at + 2]) << 8;
        at += STORED_BLOCK_HEADER_SIZE;
        crc = crc32(crc, data + at, uInt(count));
        // Empty blocks still update the CRC, but they are never passed to the sink.
        if (count && !sink(context, data + at, count))
            return STORED_GZIP_SINK_FAILED;
        at += count;
    }
    // The trailer holds the CRC-32 and then the length modulo 2^32, both read little-endian.
    if (GetU32(data + at) != uint32_t(crc) || GetU32(data + at + 4) != uint32_t(total))
        return STORED_GZIP_DAMAGED;
    return STORED_GZIP_OK;
}
