// A block of a member read and deflated by a worker, with the 32 KiB
// before it as its dictionary.
#include "block_deflate.h"

#include <string.h>

#include <algorithm>

#include "gzip_header.h"
#include "stored_gzip.h"

// Reads a member's bytes [offset, offset + size) from its shared
// descriptor (or its content in memory); a file that ends early has
// changed since it was scanned.
bool ReadRange(SOURCE_FILES& files, size_t index, const PACK_FILE& file, uint64_t offset, uint64_t size,
               std::string* bytes, std::string* error)
{
    if (file.sourcePath.empty()) {
        if (offset + size > file.content.size()) {
            *error = "a member changed while it was packed";
            return false;
        }
        bytes->assign(file.content, size_t(offset), size_t(size));
        return true;
    }
    const int fd = files.Acquire(index, error);
    if (fd < 0)
        return false;
    bytes->resize(size_t(size));
    return SOURCE_FILES::ReadExactly(fd, file, offset, &(*bytes)[0], size, error);
}

void DEFLATER::Run(SOURCE_FILES& files, const PACK_FILE& file, BLOCK* block)
{
    // The input buffers live as long as the worker: no heap traffic per block.
    std::string& input = m_input;
    std::string& dictionary = m_dictionary;
    dictionary.clear();
    const bool single = block->offset == 0 && block->last;
    if (!m_ready) {
        block->error = "cannot start deflate";
        block->failed = true;
        return;
    }
    const bool read = ReadRange(files, block->file, file, block->offset, block->size, &input, &block->error) &&
                      (!block->offset || ReadRange(files, block->file, file, block->offset - DICTIONARY_SIZE,
                                                   DICTIONARY_SIZE, &dictionary, &block->error));
    files.Release(block->file);
    if (!read) {
        block->failed = true;
        return;
    }
    deflateReset(&m_z);
    if (!dictionary.empty())
        deflateSetDictionary(&m_z, reinterpret_cast<const Bytef*>(dictionary.data()), uInt(dictionary.size()));
    block->raw = input.size();
    block->crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(input.data()), uInt(input.size())));
    // Deflated into the worker's own buffer, then copied at its size:
    // the block holds no more than it needs until the writer takes it.
    std::string& output = m_output;
    output.resize(std::max<size_t>(output.size(), deflateBound(&m_z, uLong(input.size())) + 16));
    m_z.next_in = reinterpret_cast<Bytef*>(&input[0]);
    m_z.avail_in = uInt(input.size());
    size_t have = 0;
    const int flush = block->last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        m_z.next_out = reinterpret_cast<Bytef*>(&output[have]);
        m_z.avail_out = uInt(output.size() - have);
        const int status = deflate(&m_z, flush);
        have = output.size() - m_z.avail_out;
        if (status == Z_STREAM_END || (flush == Z_SYNC_FLUSH && m_z.avail_out != 0 && m_z.avail_in == 0))
            break;
        if (status != Z_OK && status != Z_BUF_ERROR) {
            block->error = "deflate failed";
            block->failed = true;
            return;
        }
        output.resize(output.size() * 2);
    }
    // A whole member whose gzip stream would not be smaller is kept as
    // read: the writer stores it without opening the file again.
    if (single && sizeof GZIP_HEADER + have + 8 >= StoredGzipSize(input.size())) {
        block->stored = true;
        block->deflated.assign(input);
    } else
        block->deflated.assign(output, 0, have);
}
