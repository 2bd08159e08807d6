// Members kept as they are, inside a gzip stream of stored deflate blocks:
// every reader of the format inflates them like any other gzip member, and
// the stream's CRC-32 and length guard their bytes.  This side writes the
// block framing and reads such a stream straight from the payload, without
// copying it through the inflater.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gzip.h"

// The most bytes one stored deflate block holds.
constexpr uint32_t STORED_BLOCK_LIMIT = 65535;
constexpr uint32_t STORED_BLOCK_HEADER_SIZE = 5;
constexpr uint32_t GZIP_TRAILER_SIZE = 8;

// The size of the stream the build writes for bytes of this length: its
// 10-byte header, one block per STORED_BLOCK_LIMIT bytes (at least one),
// the trailer.
uint64_t StoredGzipSize(uint64_t bytes);

// The 5 bytes before a stored block of length bytes (at most
// STORED_BLOCK_LIMIT); last marks the stream's final block.
void PutStoredBlockHeader(uint8_t* at, uint32_t length, bool last);

enum STORED_GZIP_RESULT {
    STORED_GZIP_OK = 0,
    STORED_GZIP_OTHER = 1,        // not one gzip stream of stored blocks alone: inflate it
    STORED_GZIP_DAMAGED = 2,      // the CRC-32 or the length does not match the bytes
    STORED_GZIP_SINK_FAILED = 3,  // the sink refused the bytes
};

// Reads a member that is exactly one gzip stream of stored blocks (header
// without a header CRC, blocks, trailer, nothing after it).  The framing
// is checked whole before the first byte goes to sink; then every block's
// bytes go to sink in order and the CRC-32 and length are checked at the
// end.  With sink null only the framing is checked (STORED_GZIP_OK or
// STORED_GZIP_OTHER) and *length, when given, gets the bytes it holds.
int ReadStoredGzip(const uint8_t* data, size_t size, GZIP_SINK sink, void* context, uint64_t* length = nullptr);
