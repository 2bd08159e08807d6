// The whole-payload check of arcpack verify and list: members inflated as
// the stub's gzip reader inflates them, damaged streams found and named.
#include <gtest/gtest.h>
#include <string.h>
#include <zlib.h>

#include <string>

#include "zlib_gzip.h"

#include "payload_check.h"

namespace {

std::string Gzip(const std::string& data) { return ZlibGzip(data); }

// Passes the member as raw bytes, with no limit unless one is given. On success it also checks
// that the reported length matches the size of out.
bool Inflate(const std::string& member, std::string* out, std::string* problem, uint64_t limit = UINT64_MAX)
{
    uint64_t length = 0;
    bool ok =
        InflateMember(reinterpret_cast<const uint8_t*>(member.data()), member.size(), out, &length, limit, problem);
    if (ok) {
        EXPECT_EQ(length, out->size());
    }
    return ok;
}

// Encodes a value with the same PutU32 the reader's tables use, so the byte order always agrees.
std::string U32(uint32_t value)
{
    uint8_t raw[4];
    PutU32(raw, value);
    return std::string(reinterpret_cast<char*>(raw), 4);
}

// A payload of one directory and the given records' members.
std::string Payload(const std::string& member, bool compressed, const std::string& name = "a.txt")
{
    // Directory table: count 1, then one entry of length 3, which holds ".\\" and its NUL.
    const std::string directoryTable = U32(1) + U32(3) + std::string(".\\\0", 3);
    std::string record(FILE_RECORD_SIZE, '\0');
    ARC_FILE_RECORD decoded;
    memset(&decoded, 0, sizeof decoded);
    memcpy(decoded.name, name.data(), name.size());
    decoded.size = uint32_t(member.size());
    decoded.compressed = compressed;
    EncodeFileRecord(decoded, reinterpret_cast<uint8_t*>(&record[0]));
    const std::string directoryMember = Gzip(directoryTable);
    // File table: count 1 and one record. Its offset stays 0 from the memset, so the record names
    // the member placed at the start of the archive.
    const std::string fileMember = Gzip(U32(1) + record);
    // Archive layout: the member at 0, then the directory and file table members, then an end
    // record. The end record holds 1068, the directory table offset (the member's size) and the
    // file table offset (right after the directory member).
    std::string archive = member + directoryMember + fileMember + U32(1068) + U32(uint32_t(member.size())) +
                          U32(uint32_t(member.size() + directoryMember.size()));
    // A section table follows directly, so its offset equals archive.size(). It holds count 1 and
    // one record (1, 0, archive size), then the table offset and the magic 6810 as the last eight
    // bytes.
    return archive + U32(1) + U32(1) + U32(0) + U32(uint32_t(archive.size())) + U32(uint32_t(archive.size())) +
           U32(6810);
}

int Check(const std::string& payload, PAYLOAD_REPORT* report)
{
    return CheckPayload(reinterpret_cast<const uint8_t*>(payload.data()), uint32_t(payload.size()), true, true, report);
}

}  // namespace

TEST(InflateMember, ReadsLikeTheGzipReader)
{
    std::string out, problem;
    struct ROW {
        const char* label;
        std::string member;
        std::string expected;
    };
    const ROW rows[] = {
        {"one stream", Gzip("hello"), "hello"},
        {"empty stream", Gzip(""), ""},
        {"two streams back to back", Gzip("one ") + Gzip("two"), "one two"},
        {"garbage after a stream is ignored", Gzip("data") + "trailing bytes", "data"},
        {"not gzip passes through", "plain text", "plain text"},
        {"a single byte passes through", "\x1f", "\x1f"},
        {"nothing at all", "", ""},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_TRUE(Inflate(row.member, &out, &problem)) << problem;
        EXPECT_EQ(out, row.expected);
    }
}

TEST(InflateMember, FindsDamagedStreams)
{
    const std::string sound = Gzip(std::string(100000, 'x') + "end");
    std::string badCrc = sound;
    // Flips a bit in the CRC, which sits in bytes size - 8 to size - 5.
    badCrc[badCrc.size() - 6] ^= 1;
    std::string badLength = sound;
    // Flips a bit in the stored length, the last four bytes, so the CRC still matches but the size
    // check fails.
    badLength[badLength.size() - 2] ^= 1;
    std::string out, problem;
    // A bad CRC, a bad length and two cut points must each fail and leave a description in
    // problem.
    for (const std::string& member : {badCrc, badLength, sound.substr(0, sound.size() / 2), sound.substr(0, 12)}) {
        EXPECT_FALSE(Inflate(member, &out, &problem));
        EXPECT_FALSE(problem.empty());
    }
    // The sound member inflates to 100003 bytes, far over the 1000 allowed.
    EXPECT_FALSE(Inflate(sound, &out, &problem, 1000)) << "over the limit";
}

TEST(CheckPayload, SoundPayloadAndItsSizes)
{
    const std::string content(70000, 'q');
    PAYLOAD_REPORT report;
    ASSERT_EQ(Check(Payload(Gzip(content), true), &report), PAYLOAD_OK) << report.detail;
    ASSERT_EQ(report.records.size(), 1u);
    // sizes holds the inflated size, 70000, not the compressed size of the member.
    EXPECT_EQ(report.sizes[0], content.size());
    EXPECT_EQ(report.directories, std::vector<std::string>{".\\"});
}

TEST(CheckPayload, NamesTheDamagedMember)
{
    std::string member = Gzip(std::string(70000, 'q'));
    // size - 5 is the last CRC byte, so the member becomes damaged without changing its length.
    member[member.size() - 5] ^= 0x10;
    PAYLOAD_REPORT report;
    EXPECT_EQ(Check(Payload(member, true, "broken.bin"), &report), PAYLOAD_MEMBER_DAMAGED);
    EXPECT_NE(report.detail.find(".\\broken.bin"), std::string::npos) << report.detail;
    // The same bytes stored are sound: nothing inflates them.
    EXPECT_EQ(Check(Payload(member, false, "broken.bin"), &report), PAYLOAD_OK);
}

TEST(CheckPayload, ReportsTheStubsErrorAndWhere)
{
    PAYLOAD_REPORT report;
    // A record named ".." is refused, and the detail names its position as file record 0.
    EXPECT_EQ(Check(Payload("x", false, ".."), &report), PAYLOAD_UNSAFE_NAME);
    EXPECT_NE(report.detail.find("file record 0"), std::string::npos) << report.detail;
    std::string payload = Payload("x", false);
    // The last four bytes hold the magic 6810; zeroing one of them changes the value, so the magic
    // no longer matches.
    payload[payload.size() - 4] = 0;
    EXPECT_EQ(Check(payload, &report), PAYLOAD_BAD_MAGIC);
}
