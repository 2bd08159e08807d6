// A member's bytes as one gzip stream, a chunk at a time.
#include "gzip_stream.h"

#include <string.h>
#include <zlib.h>

#include <memory>

#include "gzip_header.h"

// Writes source as one gzip stream with the build's header into sink.
bool GzipStream(SOURCE& source, int level, const std::string& header, const SINK& sink, uint64_t* rawSize,
                std::string* error)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    // Negative window bits make zlib emit raw deflate with no zlib wrapper, so the caller's header
    // and the trailer written below frame it as gzip.
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        *error = "cannot start deflate";
        return false;
    }
    std::unique_ptr<unsigned char[]> in(new unsigned char[GZIP_CHUNK]), out(new unsigned char[GZIP_CHUNK]);
    uLong crc = crc32(0, nullptr, 0);
    uint64_t total = 0;
    bool ok = sink(header.data(), header.size());
    int flush = Z_NO_FLUSH;
    while (ok && flush != Z_FINISH) {
        long n = source.Read(in.get(), GZIP_CHUNK);
        if (n < 0) {
            ok = false;
            break;
        }
        crc = crc32(crc, in.get(), uInt(n));
        total += uint64_t(n);
        z.next_in = in.get();
        z.avail_in = uInt(n);
        // An empty read marks the end: the same pass then calls deflate with Z_FINISH, which
        // flushes all pending output and ends the outer loop.
        flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        // The output buffer is drained until deflate leaves room in it, since a completely filled
        // buffer means more output may still be pending.
        do {
            z.next_out = out.get();
            z.avail_out = GZIP_CHUNK;
            deflate(&z, flush);
            ok = sink(out.get(), GZIP_CHUNK - z.avail_out);
        } while (ok && z.avail_out == 0);
    }
    deflateEnd(&z);
    uint8_t trailer[8];
    PutU32(trailer, uint32_t(crc));
    // The trailer holds the CRC-32 of the raw bytes and their count cut to 32 bits, as gzip's
    // ISIZE does; it is written only when every earlier step succeeded.
    PutU32(trailer + 4, uint32_t(total));
    ok = ok && sink(trailer, sizeof trailer);
    *rawSize = total;
    return ok;
}

std::string GzipBytes(const std::string& data, int level)
{
    PACK_FILE holder;
    holder.content = data;
    SOURCE source(holder);
    std::string result, error;
    uint64_t raw = 0;
    source.Open(&error);
    GzipStream(
        source, level, MemberGzipHeader(0),
        [&result](const void* bytes, size_t size) {
            result.append(static_cast<const char*>(bytes), size);
            return true;
        },
        &raw, &error);
    return result;
}
