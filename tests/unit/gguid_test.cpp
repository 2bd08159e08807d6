// GGUID: text parsing with the fixed cases and the malformed ones,
// formatting, fresh GUIDs.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "gguid.h"
#include "test_text.h"
#include "trace_capture.h"

namespace {

// Returns the GGUID's raw in-memory bytes, used to compare layouts and as a set key for the
// uniqueness check.
std::string Bytes(const GGUID& guid) { return std::string((const char*)&guid, sizeof guid); }

// The fixture turns on event capture after the base SetUp, so each test can inspect what GGUID
// reports.
class Gguid : public TraceSinks {
protected:
    void SetUp() override
    {
        TraceSinks::SetUp();
        CaptureEvents();
    }
};

TEST_F(Gguid, TextsThatParse)
{
    // Outer braces are accepted whether single, doubled or absent, and upper- and lower-case
    // digits give the same bytes.
    const struct {
        const char* text;
        std::string bytes;  // the Windows layout: Data1-3 little-endian
    } rows[] = {
        {"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}", std::string(16, '\xff')},
        {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", std::string(16, '\xff')},
        {"{00112233-4455-6677-8899-aabbccddeeff}",
         std::string("\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16)},
        {"{{00112233-4455-6677-8899-AABBCCDDEEFF}}",
         std::string("\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16)},
        {"", std::string(16, '\0')},
        {"{}", std::string(16, '\0')},
        {"}}{", std::string(16, '\0')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // Starting from a fresh non-empty GUID shows that FromString overwrites every byte, even
        // for the brace-only texts.
        GGUID guid(true);
        EXPECT_TRUE(guid.FromString(row.text));
        EXPECT_EQ(Bytes(guid), row.bytes);
        // The text constructor must give the same bytes as FromString.
        EXPECT_EQ(Bytes(GGUID(row.text)), row.bytes);
    }
    EXPECT_TRUE(Events().empty()) << "no report for a text that parses or is empty";
}

TEST_F(Gguid, MalformedTextsAreReportedAndLeaveTheEmptyGuid)
{
    const char* rows[] = {
        "{0011223-4455-6677-8899-aabbccddeeff}",    // one digit short
        "{000112233-4455-6677-8899-aabbccddeeff}",  // one too many
        "{00112233-4455-6677-8899-aabbccddeefg}",   // not a hex digit
        "{00112233_4455-6677-8899-aabbccddeeff}",   // wrong separator
        "{00112233-4455-6677-8899-aabb}ccddeeff}",  // a brace inside
        "{00112233-4455-6677-8899aabbccddeeff}",    // a separator missing
        "not a guid",
    };
    for (const char* text : rows) {
        SCOPED_TRACE(text);
        TRACE_CAPTURE::Clear();
        // A fresh non-empty GUID again, so IsEmpty below proves that the failed parse reset it.
        GGUID guid(true);
        EXPECT_FALSE(guid.FromString(text));
        EXPECT_TRUE(guid.IsEmpty());
        // EventsOf keeps only GGUID's reports, so exactly one report is required for each bad
        // text.
        const std::vector<CAPTURED_EVENT> events = TRACE_CAPTURE::EventsOf("GGUID");
        ASSERT_EQ(events.size(), 1u);
        // The report quotes the text exactly as it was passed in.
        EXPECT_NE(events[0].message.find(std::string("UuidFromString( ") + text + " )"), std::string::npos)
            << events[0].message;
        // RPC_S_INVALID_STRING_UUID as an HRESULT.
        EXPECT_NE(events[0].message.find("800706A9"), std::string::npos) << events[0].message;
        EXPECT_TRUE(GGUID(text).IsEmpty());
    }
}

TEST(GguidFormat, ToStringRoundTrips)
{
    GGUID guid("{00112233-4455-6677-8899-aabbccddeeff}");
    // Formatting adds braces and writes the hex digits in upper case, whatever the case of the
    // input.
    EXPECT_EQ(Text(guid.ToString()), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
    EXPECT_EQ(Text(GGUID(false).ToString()), "{00000000-0000-0000-0000-000000000000}");
    GGUID back;
    EXPECT_TRUE(back.FromString(guid.ToString()));
    EXPECT_EQ(back, guid);
}

TEST(GguidFresh, DistinctVersionFourValues)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const GGUID guid(true);
        EXPECT_FALSE(guid.IsEmpty());
        // The top four bits of Data3 hold the version.
        EXPECT_EQ(guid.Data3 >> 12, 4) << "version 4";
        // The top two bits of Data4[0] must be binary 10.
        EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80) << "the RFC 4122 variant";
        // insert returns false in second on a duplicate, so all 64 fresh values must differ.
        EXPECT_TRUE(seen.insert(Bytes(guid)).second);
        GGUID parsed;
        // Each fresh value must survive a round trip through ToString and FromString.
        EXPECT_TRUE(parsed.FromString(guid.ToString()));
        EXPECT_EQ(parsed, guid);
    }
}

}  // namespace
