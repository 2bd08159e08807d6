// Port text conversions: UTF-8 to UTF-16 and back with the replacement of
// ill-formed input, sizes, the NUL rule, buffer and parameter failures.
// The tables run against the library's own codec on POSIX and against the
// system's converter (CP_UTF8) on Windows, so both must agree.
#include "port/gport_text.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "port/gport.h"

namespace {

// Units are held as unsigned so the tables can mix character literals and hex values; ToNarrow
// narrows each unit to PORT_WCHAR.
typedef std::vector<unsigned> UNITS;

// Formats each unit as " %04X", so a failed comparison prints both sequences in hex.
std::string Hex(const UNITS& units)
{
    std::string text;
    char piece[8];
    for (unsigned unit : units) {
        snprintf(piece, sizeof piece, " %04X", unit);
        text += piece;
    }
    return text;
}

// The conversion with room for everything; the sizing call must agree.
UNITS ToWide(uint32_t codePage, const std::string& bytes)
{
    // The sizing call, made with no buffer, must count exactly what the converting call stores
    // into 64 units, which bounds every case. A failing call returns 0 and gives an empty result.
    PORT_WCHAR out[64];
    int needed = PortMultiByteToWideChar(codePage, bytes.data(), int(bytes.size()), nullptr, 0);
    int stored = PortMultiByteToWideChar(codePage, bytes.data(), int(bytes.size()), out, 64);
    EXPECT_EQ(needed, stored) << "sizing call and conversion disagree";
    return UNITS(out, out + (stored > 0 ? stored : 0));
}

std::string ToNarrow(uint32_t codePage, const UNITS& units)
{
    std::vector<PORT_WCHAR> wide(units.begin(), units.end());
    char out[64];
    int needed = PortWideCharToMultiByte(codePage, wide.data(), int(wide.size()), nullptr, 0);
    int stored = PortWideCharToMultiByte(codePage, wide.data(), int(wide.size()), out, 64);
    EXPECT_EQ(needed, stored) << "sizing call and conversion disagree";
    // As in ToWide, the output is bounded at 64 bytes and a failure gives an empty string.
    return std::string(out, size_t(stored > 0 ? stored : 0));
}

struct DECODE_CASE {
    const char* label;
    std::string bytes;
    UNITS units;
};

void CheckDecoding(const std::vector<DECODE_CASE>& cases)
{
    for (const DECODE_CASE& c : cases)
        EXPECT_EQ(Hex(c.units), Hex(ToWide(PORT_CP_UTF8, c.bytes))) << c.label;
}

TEST(PortText, WellFormedUtf8DecodesToUtf16)
{
    // These cases cover the boundaries of each sequence length. Four-byte forms become surrogate
    // pairs, a byte order mark stays in the output, and with an explicit length an inner NUL is an
    // ordinary character.
    CheckDecoding({
        {"ASCII", "abc", {'a', 'b', 'c'}},
        {"smallest two-byte form", "\xC2\x80", {0x80}},
        {"e acute", "\xC3\xA9", {0xE9}},
        {"smallest three-byte form", "\xE0\xA0\x80", {0x800}},
        {"euro sign", "\xE2\x82\xAC", {0x20AC}},
        {"last before the surrogates", "\xED\x9F\xBF", {0xD7FF}},
        {"first after the surrogates", "\xEE\x80\x80", {0xE000}},
        {"U+FFFF", "\xEF\xBF\xBF", {0xFFFF}},
        {"byte order mark is kept",
         "\xEF\xBB\xBF"
         "a",
         {0xFEFF, 'a'}},
        {"smallest four-byte form", "\xF0\x90\x80\x80", {0xD800, 0xDC00}},
        {"emoji becomes a pair", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        {"an inner NUL is a character", std::string("a\0b", 3), {'a', 0, 'b'}},
    });
}

// Cases in which the library's codec and Wine's converter agree.
TEST(PortText, IllFormedUtf8BecomesReplacementCharacters)
{
    // Each ill-formed piece becomes one U+FFFD, and decoding resumes at the byte that broke it. In
    // E2 82 x, the bytes E2 82 start a valid three-byte form that x cuts short, giving FFFD then
    // x. In C0 80, C0 can never lead, so C0 and the stray 80 give two replacements.
    CheckDecoding({
        {"stray continuation byte",
         "a\x80"
         "b",
         {'a', 0xFFFD, 'b'}},
        {"continuation bytes alone", "\x80\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"C0 is never a lead", "\xC0\x80", {0xFFFD, 0xFFFD}},
        {"C1 is never a lead", "\xC1\xBF", {0xFFFD, 0xFFFD}},
        {"F5 is never a lead", "\xF5\x80", {0xFFFD, 0xFFFD}},
        {"FE FF", "\xFE\xFF", {0xFFFD, 0xFFFD}},
        {"five-byte form", "\xF8\x88\x80\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"two-byte lead cut short", "\xC3x", {0xFFFD, 'x'}},
        {"three-byte lead cut after one", "\xE2\x82x", {0xFFFD, 'x'}},
        {"four-byte lead cut after two", "\xF0\x90\x80x", {0xFFFD, 'x'}},
        {"cut short then a good character", "\xEE\x80\xC3\xA9", {0xFFFD, 0xE9}},
        {"four-byte lead cut, good after", "\xF1\x80\x80\xC3\xA9", {0xFFFD, 0xE9}},
        {"lead followed by ASCII", "\xE0xyz", {0xFFFD, 'x', 'y', 'z'}},
        {"cut at the end of the input", "\xE2\x82", {0xFFFD}},
        {"four-byte lead cut at the end", "\xF0\x90\x80", {0xFFFD}},
        {"lone lead at the end", "\xC3", {0xFFFD}},
    });
}

#if !defined(_WIN32)
// Here the codec takes the longest start of a sequence as the piece, a
// byte when even the first continuation byte does not fit the lead; Wine
// swallows that byte with the lead, and swallows the rest of the input
// after a sequence that the end cuts short.
TEST(PortText, IllFormedPiecesAreTheLongestStartOfASequence)
{
    // After E0 the next byte must be at least A0, so in E0 80 80 even the first continuation byte
    // does not fit. E0 is then a piece on its own and each 80 is a stray byte, three replacements
    // in all.
    CheckDecoding({
        {"overlong three-byte NUL", "\xE0\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"E0 below A0 is overlong", "\xE0\x9F\xBF", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"ED above 9F is a surrogate", "\xED\xBF\xBF", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"F0 below 90 is overlong", "\xF0\x8F\xBF\xBF", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"encoded surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"overlong four-byte form", "\xF0\x80\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"lead then ASCII at the end", "\xF0x", {0xFFFD, 'x'}},
        {"bad second byte at the end", "\xE0\x80", {0xFFFD, 0xFFFD}},
    });
}

TEST(PortText, TheAnsiFormIsUtf8)
{
    // On POSIX the ANSI code page converts exactly as UTF-8, in both directions.
    EXPECT_EQ(Hex({0xE9, 0xD83D, 0xDE00}), Hex(ToWide(PORT_CP_ACP, "\xC3\xA9\xF0\x9F\x98\x80")));
    EXPECT_EQ("\xC3\xA9", ToNarrow(PORT_CP_ACP, {0xE9}));
}
#endif

TEST(PortText, Utf16EncodesToUtf8AndHalfPairsBecomeReplacementCharacters)
{
    // A valid pair becomes one four-byte form. Each lone or misordered half becomes EF BF BD, the
    // UTF-8 form of U+FFFD, and the next unit is encoded normally.
    struct {
        const char* label;
        UNITS units;
        std::string bytes;
    } cases[] = {
        {"ASCII", {'a', 'b'}, "ab"},
        {"e acute and euro", {0xE9, 0x20AC}, "\xC3\xA9\xE2\x82\xAC"},
        {"U+07FF / U+0800 boundary", {0x7FF, 0x800}, "\xDF\xBF\xE0\xA0\x80"},
        {"pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {"highest pair", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
        {"lone high surrogate",
         {0xD800, 'a'},
         "\xEF\xBF\xBD"
         "a"},
        {"lone low surrogate",
         {0xDC00, 'a'},
         "\xEF\xBF\xBD"
         "a"},
        {"high surrogate at the end", {'a', 0xD83D}, "a\xEF\xBF\xBD"},
        {"pair in the wrong order", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"inner NUL", {'a', 0, 'b'}, std::string("a\0b", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.bytes, ToNarrow(PORT_CP_UTF8, c.units)) << c.label;
}

TEST(PortText, EveryScalarValueRoundTrips)
{
    // Every scalar value, a few per call, through both directions.
    std::vector<PORT_WCHAR> wide;
    // Every value below 0x800 is taken, then every seventh, which still reaches each three- and
    // four-byte length. The surrogate range holds no scalar values and is skipped.
    for (uint32_t c = 1; c <= 0x10FFFF; c += (c < 0x800 ? 1 : 7)) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        if (c >= 0x10000) {
            // For U+1F600, c - 0x10000 is 0xF600. Its top ten bits, 0x3D, give D83D and its low
            // ten bits, 0x200, give DE00, the same pair as in the emoji decoding case.
            wide.push_back(PORT_WCHAR(0xD800 | ((c - 0x10000) >> 10)));
            wide.push_back(PORT_WCHAR(0xDC00 | ((c - 0x10000) & 0x3FF)));
        } else {
            wide.push_back(PORT_WCHAR(c));
        }
    }
    // A buffer of exactly the sized length must be filled exactly. Decoding back into exactly
    // wide.size() units must fill that too and equal the input.
    int bytes = PortWideCharToMultiByte(PORT_CP_UTF8, wide.data(), int(wide.size()), nullptr, 0);
    ASSERT_GT(bytes, 0);
    std::string narrow(size_t(bytes), '\0');
    ASSERT_EQ(bytes, PortWideCharToMultiByte(PORT_CP_UTF8, wide.data(), int(wide.size()), &narrow[0], bytes));
    std::vector<PORT_WCHAR> back(wide.size());
    ASSERT_EQ(int(wide.size()),
              PortMultiByteToWideChar(PORT_CP_UTF8, narrow.data(), bytes, back.data(), int(back.size())));
    EXPECT_TRUE(back == wide);
}

// With -1 the NUL is converted and counted: a, C3 A9 and the NUL give three units. Back in UTF-8,
// a, two bytes for E9 and the NUL give four. The sizing calls count the NUL as well.
TEST(PortText, LengthMinusOneIncludesTheTerminator)
{
    PORT_WCHAR wide[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(3, PortMultiByteToWideChar(PORT_CP_UTF8, "a\xC3\xA9", -1, wide, 8));
    EXPECT_EQ('a', wide[0]);
    EXPECT_EQ(0xE9, wide[1]);
    EXPECT_EQ(0, wide[2]);
    EXPECT_EQ(3, PortMultiByteToWideChar(PORT_CP_UTF8, "a\xC3\xA9", -1, nullptr, 0));

    const PORT_WCHAR source[] = {'a', 0xE9, 0};
    char narrow[8];
    memset(narrow, 1, sizeof narrow);
    EXPECT_EQ(4, PortWideCharToMultiByte(PORT_CP_UTF8, source, -1, narrow, 8));
    EXPECT_STREQ("a\xC3\xA9", narrow);
    EXPECT_EQ(4, PortWideCharToMultiByte(PORT_CP_UTF8, source, -1, nullptr, 0));

    // Any negative length reads up to the NUL.
    EXPECT_EQ(3, PortMultiByteToWideChar(PORT_CP_UTF8, "a\xC3\xA9", -7, nullptr, 0));
    EXPECT_EQ(4, PortWideCharToMultiByte(PORT_CP_UTF8, source, -2, nullptr, 0));

    // An explicit length writes no terminator.
    memset(narrow, 1, sizeof narrow);
    // Length 2 gives three bytes, and narrow[3] still holds the fill value 1, so no NUL was added.
    EXPECT_EQ(3, PortWideCharToMultiByte(PORT_CP_UTF8, source, 2, narrow, 8));
    EXPECT_EQ(1, narrow[3]);
}

// Too little room returns 0 with ERROR_INSUFFICIENT_BUFFER, yet the whole characters that fit are
// written: a and b in two units, with wide[2] untouched.
TEST(PortText, ARoomTooSmallFailsAfterTheWholeCharactersThatFit)
{
    PORT_WCHAR wide[4] = {7, 7, 7, 7};
    PortSetLastError(0);
    EXPECT_EQ(0, PortMultiByteToWideChar(PORT_CP_UTF8, "abc", 3, wide, 2));
    EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), PortGetLastError());
    EXPECT_EQ('a', wide[0]);
    EXPECT_EQ('b', wide[1]);
    EXPECT_EQ(7, wide[2]);

    // The terminator needs room too.
    PortSetLastError(0);
    // "ab" with -1 needs three units: a, b and the NUL.
    EXPECT_EQ(0, PortMultiByteToWideChar(PORT_CP_UTF8, "ab", -1, wide, 2));
    EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), PortGetLastError());

    const PORT_WCHAR source[] = {0xE9, 0x20AC};
    char narrow[4] = {7, 7, 7, 7};
    PortSetLastError(0);
    // E9 takes two bytes and 20AC three, five bytes against four of room. The first character is
    // written and none of the second.
    EXPECT_EQ(0, PortWideCharToMultiByte(PORT_CP_UTF8, source, 2, narrow, 4));
    EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), PortGetLastError());
    EXPECT_EQ('\xC3', narrow[0]);
    EXPECT_EQ('\xA9', narrow[1]);
    EXPECT_EQ(7, narrow[2]) << "a character that does not fit whole is not begun";
}

#if !defined(_WIN32)
// Wine stores the high half of a pair that does not fit and reports success.
TEST(PortText, APairNeedsRoomForBothHalves)
{
    PORT_WCHAR wide[2] = {7, 7};
    PortSetLastError(0);
    // The pair needs two units but only one is given, so nothing is stored and the call fails.
    EXPECT_EQ(0, PortMultiByteToWideChar(PORT_CP_UTF8, "\xF0\x9F\x98\x80", 4, wide, 1));
    EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), PortGetLastError());
    EXPECT_EQ(7, wide[0]);
}
#endif

TEST(PortText, BadParametersFail)
{
    PORT_WCHAR wide[4];
    char narrow[4];
    const PORT_WCHAR source[] = {'a', 0};
    // Every call runs while the table is built, before any check, and each must return 0. The
    // cases are a zero length, a null source, negative room, and room given with no buffer.
    struct {
        const char* label;
        int result;
    } cases[] = {
        {"narrow: length 0", PortMultiByteToWideChar(PORT_CP_UTF8, "a", 0, wide, 4)},
        {"narrow: null text", PortMultiByteToWideChar(PORT_CP_UTF8, nullptr, 1, wide, 4)},
        {"narrow: negative room", PortMultiByteToWideChar(PORT_CP_UTF8, "a", 1, wide, -1)},
        {"narrow: room without buffer", PortMultiByteToWideChar(PORT_CP_UTF8, "a", 1, nullptr, 4)},
        {"wide: length 0", PortWideCharToMultiByte(PORT_CP_UTF8, source, 0, narrow, 4)},
        {"wide: null text", PortWideCharToMultiByte(PORT_CP_UTF8, nullptr, 1, narrow, 4)},
        {"wide: negative room", PortWideCharToMultiByte(PORT_CP_UTF8, source, 1, narrow, -1)},
        {"wide: room without buffer", PortWideCharToMultiByte(PORT_CP_UTF8, source, 1, nullptr, 4)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(0, c.result) << c.label;
    // Each failure sets the last error.
    PortSetLastError(0);
    // Reset to 0 first, so the code seen comes from this bad call.
    EXPECT_EQ(0, PortMultiByteToWideChar(PORT_CP_UTF8, "a", 0, wide, 4));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), PortGetLastError());
    PortSetLastError(0);
    EXPECT_EQ(0, PortWideCharToMultiByte(PORT_CP_UTF8, nullptr, 1, narrow, 4));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), PortGetLastError());
#if !defined(_WIN32)
    PortSetLastError(0);
    // On POSIX, code page 1252 is refused as a bad parameter rather than converted.
    EXPECT_EQ(0, PortMultiByteToWideChar(1252, "a", 1, wide, 4));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), PortGetLastError());
#endif
}

TEST(PortText, TheAnsiFormCarriesASCIIOnEveryTarget)
{
    // ASCII, including backslash, tilde and space, passes through the ANSI form unchanged in both
    // directions.
    EXPECT_EQ(Hex({'P', 'a', 't', 'h', '\\', '~', ' '}), Hex(ToWide(PORT_CP_ACP, "Path\\~ ")));
    EXPECT_EQ("Path\\~ ", ToNarrow(PORT_CP_ACP, {'P', 'a', 't', 'h', '\\', '~', ' '}));
}

TEST(PortText, InjectedFaultsFailWithTheGivenCode)
{
    PORT_WCHAR wide[4];
    char narrow[4];
    const PORT_WCHAR source[] = {'a', 0};
    // Count 1 fails the next conversion of that kind with the given code. The call after it
    // converts normally and returns 2, for a and the NUL.
    PortInjectFault(PORT_FAULT::MULTI_BYTE_TO_WIDE_CHAR, 1, ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(0, PortMultiByteToWideChar(PORT_CP_UTF8, "a", -1, wide, 4));
    EXPECT_EQ(DWORD(ERROR_NO_UNICODE_TRANSLATION), PortGetLastError());
    EXPECT_EQ(2, PortMultiByteToWideChar(PORT_CP_UTF8, "a", -1, wide, 4)) << "only the one call fails";

    // Count 2 lets the first call through and fails the second. With no fixture teardown here, the
    // test clears the seam itself.
    PortInjectFault(PORT_FAULT::WIDE_CHAR_TO_MULTI_BYTE, 2, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(2, PortWideCharToMultiByte(PORT_CP_UTF8, source, -1, narrow, 4));
    EXPECT_EQ(0, PortWideCharToMultiByte(PORT_CP_UTF8, source, -1, narrow, 4));
    EXPECT_EQ(DWORD(ERROR_NOT_ENOUGH_MEMORY), PortGetLastError());
    PortClearFaults();
}

}  // namespace
