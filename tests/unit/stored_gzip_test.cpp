// Members kept as gzip streams of stored blocks: the framing the build
// writes, and the reader that checks it and the CRC-32 and length.
#include <gtest/gtest.h>
#include <string.h>
#include <zlib.h>

#include <string>

#include "payload.h"
#include "stored_gzip.h"

namespace {

// Packs a 32-bit value into four bytes in the order PutU32 writes them, which is how the trailer's
// CRC-32 and length are compared below.
std::string U32(uint32_t value)
{
    uint8_t bytes[4];
    PutU32(bytes, value);
    return std::string(reinterpret_cast<char*>(bytes), 4);
}

// A stream of stored blocks of at most blockSize bytes each, built here from
// the format's own rules (not through the code under test).
std::string StoredStream(const std::string& data, size_t blockSize = STORED_BLOCK_LIMIT,
                         const std::string& header = std::string(reinterpret_cast<const char*>(GZIP_HEADER),
                                                                 sizeof GZIP_HEADER))
{
    // Each block is one flag byte (1 on the last block, 0 otherwise), LEN low then high byte, and
    // NLEN as LEN's complement, followed by the block's bytes. For example, 3 bytes give the flag
    // 1, then 3 and 0, then the complement bytes, then the data.
    std::string out = header;
    size_t at = 0;
    // A do-while so that empty data still gets one final block of length 0, which the size rule
    // below counts.
    do {
        const size_t n = std::min(blockSize, data.size() - at);
        const bool last = at + n == data.size();
        out += char(last ? 1 : 0);
        out += char(n & 0xFF);
        out += char(n >> 8);
        out += char(~n & 0xFF);
        out += char((~n >> 8) & 0xFF);
        out.append(data, at, n);
        at += n;
    } while (at < data.size());
    // The trailer is the CRC-32 of the whole data, then its length cut to 32 bits.
    return out + U32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())))) +
           U32(uint32_t(data.size()));
}

std::string Deflated(const std::string& data)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    // A windowBits of 16 + MAX_WBITS asks zlib for a gzip wrapper, so the reader sees a real gzip
    // member whose blocks are deflated, not stored.
    deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    // deflateBound plus some slack lets the single Z_FINISH call below finish the stream, which
    // the EXPECT checks.
    std::string out(deflateBound(&z, uLong(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct COLLECTED {
    std::string bytes;
    size_t calls = 0;
    // SIZE_MAX is never reached by the call counter, so by default every call is accepted.
    size_t refuseAt = SIZE_MAX;  // the call that fails
};

bool Collect(void* context, const void* data, size_t size)
{
    COLLECTED* collected = static_cast<COLLECTED*>(context);
    // The counter goes up before the check, so a refused call is counted too. With refuseAt 1, the
    // first call is kept, the second is refused, and calls ends at 2.
    if (collected->calls++ == collected->refuseAt)
        return false;
    collected->bytes.append(static_cast<const char*>(data), size);
    return true;
}

int Read(const std::string& member, COLLECTED* collected)
{
    return ReadStoredGzip(reinterpret_cast<const uint8_t*>(member.data()), member.size(), Collect, collected);
}

std::string Text(size_t size)
{
    std::string text;
    // Numbered lines give data that differs from place to place, so a misplaced block would change
    // the bytes. The resize cuts it to exactly size, and 0 gives an empty string.
    for (size_t i = 0; text.size() < size; ++i)
        text += "line " + std::to_string(i) + "\n";
    text.resize(size);
    return text;
}

}  // namespace

TEST(StoredGzip, SizeCountsOneHeaderPerBlockAndAtLeastOneBlock)
{
    // Each size is 18 bytes of framing plus 5 per block, with at least one block: 0 → 23, 3 → 26,
    // and STORED_BLOCK_LIMIT + 1 needs two blocks, so 10 header bytes.
    EXPECT_EQ(StoredGzipSize(0), 23u);
    EXPECT_EQ(StoredGzipSize(3), 26u);
    EXPECT_EQ(StoredGzipSize(STORED_BLOCK_LIMIT), 18u + 5 + STORED_BLOCK_LIMIT);
    EXPECT_EQ(StoredGzipSize(STORED_BLOCK_LIMIT + 1), 18u + 10 + STORED_BLOCK_LIMIT + 1);
    // Checks the formula against streams built by hand, including 3 × limit + 7, which takes four
    // blocks.
    for (size_t size : {size_t(0), size_t(1), size_t(STORED_BLOCK_LIMIT), size_t(3 * STORED_BLOCK_LIMIT + 7)})
        EXPECT_EQ(StoredGzipSize(size), StoredStream(Text(size)).size()) << size;
}

TEST(StoredGzip, HeaderWrittenHereIsTheOneZlibReads)
{
    uint8_t header[STORED_BLOCK_HEADER_SIZE];
    PutStoredBlockHeader(header, 3, true);
    // Both headers must match the byte layout StoredStream writes by hand.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header), sizeof header), std::string("\x01\x03\x00\xFC\xFF", 5));
    PutStoredBlockHeader(header, STORED_BLOCK_LIMIT, false);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(header), sizeof header), std::string("\x00\xFF\xFF\x00\x00", 5));
}

// Sound streams of stored blocks give their bytes, whatever the header's
// optional fields and the block lengths.
TEST(StoredGzip, SoundStreamsGiveTheirBytes)
{
    const std::string data = Text(200000);
    const std::string plain(reinterpret_cast<const char*>(GZIP_HEADER), sizeof GZIP_HEADER);
    std::string extra = plain;
    extra[3] = 0x04 | 0x08;  // FEXTRA and FNAME
    extra += std::string("\x06\x00"
                         "Au\x02\x00\xA4\x81",
                         8) +
             "name.txt" + std::string(1, '\0');
    struct ROW {
        const char* label;
        std::string member;
        std::string bytes;
    };
    const ROW rows[] = {
        {"full blocks", StoredStream(data), data},
        {"small blocks", StoredStream(data, 1000), data},
        {"one byte", StoredStream("x"), "x"},
        {"empty", StoredStream(""), ""},
        {"extra field and name", StoredStream(data, STORED_BLOCK_LIMIT, extra), data},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        COLLECTED collected;
        EXPECT_EQ(Read(row.member, &collected), STORED_GZIP_OK);
        EXPECT_EQ(collected.bytes, row.bytes);
        // With no sink, the call is still expected to succeed and to report the data length
        // through the last argument.
        uint64_t length = 0;
        EXPECT_EQ(ReadStoredGzip(reinterpret_cast<const uint8_t*>(row.member.data()), row.member.size(), nullptr,
                                 nullptr, &length),
                  STORED_GZIP_OK);
        EXPECT_EQ(length, row.bytes.size());
    }
}

// Anything but one stream of stored blocks is left to the inflater, before
// a single byte goes out.
TEST(StoredGzip, OtherFormsAreLeftToTheInflater)
{
    const std::string data = Text(100000);
    const std::string sound = StoredStream(data);
    std::string headerCrc = sound;
    // Sets only the header-CRC flag on an otherwise sound stream.
    headerCrc[3] = 0x02;
    std::string badLength = sound;
    badLength[sizeof GZIP_HEADER + 3] ^= 1;  // NLEN no longer the complement of LEN
    std::string reserved = sound;
    // A reserved flag bit.
    reserved[3] = char(0x20);
    struct ROW {
        const char* label;
        std::string member;
    };
    const ROW rows[] = {
        {"deflated", Deflated(data)},
        {"raw bytes", data},
        {"two streams back to back", sound + sound},
        {"bytes after the stream", sound + "x"},
        {"cut in the trailer", sound.substr(0, sound.size() - 1)},
        {"cut in a block", sound.substr(0, 1000)},
        {"header CRC", headerCrc},
        {"reserved flag", reserved},
        {"block length check", badLength},
        {"header only", sound.substr(0, sizeof GZIP_HEADER)},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        COLLECTED collected;
        EXPECT_EQ(Read(row.member, &collected), STORED_GZIP_OTHER);
        // Zero calls means each of these was rejected before any data reached the sink, so the
        // framing must be checked up front.
        EXPECT_EQ(collected.calls, 0u);
    }
}

// A flipped byte among the data or in the trailer is found; so is a
// trailer that tells another length.
TEST(StoredGzip, DamageIsFoundByTheChecksumAndLength)
{
    const std::string data = Text(150000);
    const std::string sound = StoredStream(data);
    const size_t trailer = sound.size() - GZIP_TRAILER_SIZE;
    // The positions are the first data byte after the header and the first block header, the
    // middle, the last data byte, the first CRC byte, the first length byte, and the final byte.
    for (size_t at : {sizeof GZIP_HEADER + 5, sound.size() / 2, trailer - 1, trailer, trailer + 4, sound.size() - 1}) {
        SCOPED_TRACE(at);
        std::string damaged = sound;
        damaged[at] ^= 0x10;
        COLLECTED collected;
        EXPECT_EQ(Read(damaged, &collected), STORED_GZIP_DAMAGED);
    }
}

TEST(StoredGzip, ARefusingSinkStopsTheRead)
{
    COLLECTED collected;
    collected.refuseAt = 1;
    EXPECT_EQ(Read(StoredStream(Text(200000)), &collected), STORED_GZIP_SINK_FAILED);
    EXPECT_EQ(collected.calls, 2u);
}
