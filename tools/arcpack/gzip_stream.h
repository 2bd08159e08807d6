// A member's bytes as one gzip stream: its source (a file through the
// tree's shared descriptors, or bytes in memory) and the deflate loop that
// writes the stream with the build's header into a sink.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>

#include "payload_writer.h"
#include "source_file.h"

// Bytes read and written a step at a time.
constexpr size_t GZIP_CHUNK = 1 << 16;

// A member source: a file on disk (read through the tree's shared
// descriptors) or bytes in memory, read in chunks up to the scanned size.
class SOURCE {
public:
    SOURCE(const PACK_FILE& file, SOURCE_FILES* files = nullptr, size_t index = 0)
        : m_file(file), m_files(files), m_index(index)
    {
    }
    ~SOURCE()
    {
        if (m_fd >= 0)
            m_files->Release(m_index);
    }
    bool Open(std::string* error)
    {
        m_at = 0;
        m_error = error;
        if (m_file.sourcePath.empty() || m_fd >= 0)
            return true;
        m_fd = m_files->Acquire(m_index, error);
        return m_fd >= 0;
    }
    // Returns the bytes read; 0 at the end; -1 on an error (its message
    // already given).
    long Read(unsigned char* buffer, size_t size)
    {
        if (m_fd < 0) {
            size_t n = size_t(std::min<uint64_t>(size, m_file.content.size() - m_at));
            memcpy(buffer, m_file.content.data() + size_t(m_at), n);
            m_at += n;
            return long(n);
        }
        const size_t n = size_t(std::min<uint64_t>(size, m_file.size - m_at));
        if (n && !SOURCE_FILES::ReadExactly(m_fd, m_file, m_at, reinterpret_cast<char*>(buffer), n, m_error))
            return -1;
        m_at += n;
        return long(n);
    }

private:
    const PACK_FILE& m_file;
    SOURCE_FILES* m_files;
    size_t m_index;
    int m_fd = -1;
    uint64_t m_at = 0;
    std::string* m_error = nullptr;
};

// Where gzip output goes: memory, a spill file, or the payload itself.
using SINK = std::function<bool(const void*, size_t)>;

// Writes source as one gzip stream with the build's header into sink.
bool GzipStream(SOURCE& source, int level, const std::string& header, const SINK& sink, uint64_t* rawSize,
                std::string* error);
