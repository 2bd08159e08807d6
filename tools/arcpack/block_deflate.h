// A member deflated in blocks on several threads: the block of work and the
// deflate state each worker keeps.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include <string>

#include "payload_writer.h"
#include "source_file.h"

// Members are deflated in blocks of this size, each on its own thread with
// the 32 KiB before it as its dictionary, and joined into one gzip stream
// as pigz does: every block but the last ends with a sync flush (byte
// aligned, no final bit).  A block depends only on the input, so the
// stream is the same whatever the thread count.
constexpr uint64_t BLOCK_SIZE = 1u << 20;
constexpr size_t DICTIONARY_SIZE = 32768;

// One block of one member, deflated ahead of the writer.
struct BLOCK {
    size_t file = 0;
    uint64_t offset = 0;  // in the member's bytes
    uint64_t size = 0;
    bool last = false;
    bool done = false;
    bool failed = false;
    bool stored = false;  // a member's only block that deflate does not make smaller
    std::string error;
    std::string deflated;  // or, when stored, the member's bytes as read
    uint64_t raw = 0;
    uint32_t crc = 0;
};

// Reads a member's bytes [offset, offset + size) from its shared
// descriptor (or its content in memory); a file that ends early has
// changed since it was scanned.
bool ReadRange(SOURCE_FILES& files, size_t index, const PACK_FILE& file, uint64_t offset, uint64_t size,
               std::string* bytes, std::string* error);

// A deflate state per worker, reset for every block.
class DEFLATER {
public:
    explicit DEFLATER(int level)
    {
        memset(&m_z, 0, sizeof m_z);
        m_ready = deflateInit2(&m_z, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~DEFLATER()
    {
        if (m_ready)
            deflateEnd(&m_z);
    }
    void Run(SOURCE_FILES& files, const PACK_FILE& file, BLOCK* block);

private:
    z_stream m_z;
    bool m_ready = false;
    std::string m_input;
    std::string m_output;
    std::string m_dictionary;
};
