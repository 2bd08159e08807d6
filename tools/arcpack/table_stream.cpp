// The table stream's deflating thread.
#include "table_stream.h"

#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include "gzip_stream.h"
#include "payload.h"

// Raw deflate (negative window bits) writes no wrapper, so m_header goes in front and the CRC-32
// and length trailer are appended by hand, forming a gzip stream.
void TABLE_STREAM::Run(int level)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    m_ready = deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) == Z_OK;
    m_out = m_header;
    uLong crc = crc32(0, nullptr, 0);
    uint64_t total = 0;
    std::string input;
    bool last = false;
    while (!last) {
        {
            std::unique_lock<std::mutex> hold(m_lock);
            m_wake.wait(hold, [&] { return m_ending || !m_pending.empty(); });
            input.clear();
            input.swap(m_pending);
            last = m_ending;
        }
        // When init failed, input is still drained until Finish, so Append never blocks; m_out
        // then holds only the header.
        if (!m_ready)
            continue;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(input.data()), uInt(input.size()));
        total += input.size();
        z.next_in = reinterpret_cast<Bytef*>(&input[0]);
        z.avail_in = uInt(input.size());
        // Only the batch taken after Finish ends the stream.
        const int flush = last ? Z_FINISH : Z_NO_FLUSH;
        int status;
        do {
            const size_t have = m_out.size();
            m_out.resize(have + GZIP_CHUNK);
            z.next_out = reinterpret_cast<Bytef*>(&m_out[have]);
            z.avail_out = GZIP_CHUNK;
            status = deflate(&z, flush);
            m_out.resize(have + GZIP_CHUNK - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    }
    if (!m_ready)
        return;
    deflateEnd(&z);
    uint8_t trailer[8];
    PutU32(trailer, uint32_t(crc));
    // gzip's length field keeps the input size modulo 2^32.
    PutU32(trailer + 4, uint32_t(total));
    m_out.append(reinterpret_cast<char*>(trailer), sizeof trailer);
}
