// The printf engine: behaviour tables, the store rule, argument handling, no
// allocation, and a large comparison with the C library wherever both define
// the same text.
#include "snprintf.h"

#include <gtest/gtest.h>

#include <float.h>
#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace {

// One argument of a table row; the kind picks the type passed to the engine.
enum ARG_KIND { ARG_NONE, ARG_INT, ARG_UINT, ARG_LONG, ARG_LLONG, ARG_ULLONG, ARG_DOUBLE, ARG_TEXT, ARG_PTR };

// Holds a value of any kind in one struct. Call reads only the field that m_kind selects;
// unsigned, unsigned long long and pointer values travel through m_integer as bits.
struct ARG {
    ARG_KIND m_kind;
    long long m_integer;
    double m_double;
    const char* m_text;
};

// Builders for table arguments. U, ULL and P convert to long long, and Call converts back to the
// declared type, so ULL(ULLONG_MAX) arrives as ULLONG_MAX again.
ARG None() { return ARG{ARG_NONE, 0, 0, nullptr}; }
ARG I(int v) { return ARG{ARG_INT, v, 0, nullptr}; }
ARG U(unsigned v) { return ARG{ARG_UINT, (long long)v, 0, nullptr}; }
ARG L(long v) { return ARG{ARG_LONG, v, 0, nullptr}; }
ARG LL(long long v) { return ARG{ARG_LLONG, v, 0, nullptr}; }
ARG ULL(unsigned long long v) { return ARG{ARG_ULLONG, (long long)v, 0, nullptr}; }
ARG D(double v) { return ARG{ARG_DOUBLE, 0, v, nullptr}; }
ARG S(const char* v) { return ARG{ARG_TEXT, 0, 0, v}; }
ARG P(uintptr_t v) { return ARG{ARG_PTR, (long long)v, 0, nullptr}; }

// A row: the format, up to two * values taken before the argument, the
// argument and the expected text.
struct ROW {
    // The fields are in aggregate order, so rows can be written as {format, arg, expected}.
    // m_starCount stays 0 unless Star or Star2 sets it.
    const char* m_format;
    ARG m_arg;
    std::string m_expected;
    int m_starCount = 0;
    int m_star[2] = {0, 0};
};

// Builds a row whose format has one *. The star value is passed as an int ahead of the argument.
ROW Star(const char* format, int star, ARG arg, std::string expected)
{
    ROW row{format, arg, std::move(expected)};
    row.m_starCount = 1;
    row.m_star[0] = star;
    return row;
}

// Two * values are passed in format order, width first and then precision, as in "%*.*e" with 12
// and 2.
ROW Star2(const char* format, int first, int second, ARG arg, std::string expected)
{
    ROW row{format, arg, std::move(expected)};
    row.m_starCount = 2;
    row.m_star[0] = first;
    row.m_star[1] = second;
    return row;
}

// Picks the call shape by the number of * values, so the engine reads each int before it reads the
// value itself.
template <typename T>
int CallWith(char* buffer, size_t size, const ROW& row, T value)
{
    switch (row.m_starCount) {
    case 1: return GSnprintf(buffer, size, row.m_format, row.m_star[0], value);
    case 2: return GSnprintf(buffer, size, row.m_format, row.m_star[0], row.m_star[1], value);
    default: return GSnprintf(buffer, size, row.m_format, value);
    }
}

// Converts the stored value back to the type its kind names before the variadic call. The engine
// reads each argument as the type its conversion expects, and reading a type other than the one
// passed is undefined.
int Call(char* buffer, size_t size, const ROW& row)
{
    const ARG& a = row.m_arg;
    switch (a.m_kind) {
    case ARG_INT: return CallWith(buffer, size, row, int(a.m_integer));
    case ARG_UINT: return CallWith(buffer, size, row, unsigned(a.m_integer));
    case ARG_LONG: return CallWith(buffer, size, row, long(a.m_integer));
    case ARG_LLONG: return CallWith(buffer, size, row, a.m_integer);
    case ARG_ULLONG: return CallWith(buffer, size, row, (unsigned long long)a.m_integer);
    case ARG_DOUBLE: return CallWith(buffer, size, row, a.m_double);
    case ARG_TEXT: return CallWith(buffer, size, row, a.m_text);
    case ARG_PTR: return CallWith(buffer, size, row, (void*)(uintptr_t)a.m_integer);
    case ARG_NONE: break;
    }
    // An extra argument that the format does not use is harmless.
    return CallWith(buffer, size, row, 0);
}

// Builds the text from the returned count rather than from strlen. A stored NUL, such as the one
// %c writes for 0, therefore stays in the result; a negative count gives empty text.
std::string Format(const ROW& row)
{
    char buffer[4096];
    int count = Call(buffer, sizeof buffer, row);
    return std::string(buffer, size_t(count > 0 ? count : 0));
}

// The pointer's own width: 8 digits on the 32-bit build, 16 on 64-bit.
std::string PointerText(const char* tail) { return std::string(sizeof(void*) * 2 - strlen(tail), '0') + tail; }

// Compares each row's text and names its format when they differ.
void ExpectRows(const std::vector<ROW>& rows)
{
    for (const ROW& row : rows)
        EXPECT_EQ(Format(row), row.m_expected) << "format \"" << row.m_format << "\"";
}

// ---------------------------------------------------------------------------

std::vector<ROW> IntegerRows()
{
    // Width counts the sign and the prefix: %05d of -42 gives "-0042", and %#08x of 255 gives
    // "0x0000ff". Precision pads the digits before width pads the field, as in %8.3d of -5. # adds
    // no prefix to 0, and for %#.3o of 8 the precision already supplies the leading 0. %u, %x and
    // %o of -1 show the 32-bit unsigned pattern. L with integers reads a long long, as ll does.
    return {
        {"%d", I(0), "0"},
        {"%d", I(INT_MIN), "-2147483648"},
        {"%i", I(INT_MAX), "2147483647"},
        {"%05d", I(-42), "-0042"},
        {"%+d", I(5), "+5"},
        {"% d", I(5), " 5"},
        {"%+ d", I(5), "+5"},
        {"% 05d", I(42), " 0042"},
        {"%-05d|", I(42), "42   |"},
        {"%8.3d", I(-5), "    -005"},
        {"%-8.3d|", I(5), "005     |"},
        {"%.0d", I(0), "0"},           // differs from C: the value 0 keeps its digit
        {"%08.3d", I(5), "00000005"},  // differs from C: the 0 flag stays with a precision
        {"%u", I(-1), "4294967295"},
        {"%+u", U(7), "7"},
        {"%x", I(-1), "ffffffff"},
        {"%X", U(0xabcdef), "ABCDEF"},
        {"%o", I(-1), "37777777777"},
        {"%#x", I(255), "0xff"},
        {"%#X", I(255), "0XFF"},
        {"%#x", I(0), "0"},
        {"%#o", I(8), "010"},
        {"%#o", I(0), "0"},
        {"%#.3o", I(8), "010"},
        {"%#.5x", I(255), "0x000ff"},
        {"%#08x", I(255), "0x0000ff"},
        {"%#08o", I(8), "00000010"},
        {"%#-8x|", I(255), "0xff    |"},
        {"%llx", LL(-1), "ffffffffffffffff"},
        {"%llo", LL(-1), "1777777777777777777777"},
        {"%lld", LL(LLONG_MIN), "-9223372036854775808"},
        {"%Ld", LL(LLONG_MAX), "9223372036854775807"},
        {"%Lu", ULL(ULLONG_MAX), "18446744073709551615"},
        {"%llu", ULL(10000000000000000000ull), "10000000000000000000"},
        {"%LX", ULL(0x123456789abcdefull), "123456789ABCDEF"},
        {"%020lld", LL(-1234567890123ll), "-0000001234567890123"},
        {"%hd", I(70000), "70000"},  // differs from C: h has no effect
        {"%hx", I(0x12345), "12345"},
        {"%ld", L(1234567890), "1234567890"},
        {"%ld", L(-7), "-7"},
    };
}

TEST(GSnprintfInteger, FlagsWidthPrecisionAndLength) { ExpectRows(IntegerRows()); }

// long is 32 bits on the Windows build and 64 bits on Linux; l reads a long.
TEST(GSnprintfInteger, LongFollowsThePlatformLong)
{
    // Both branches pass L(-1) to %lu, %lx and %lo, so the expected text is the all-ones pattern
    // of the platform's long.
    if (sizeof(long) == 8) {
        ExpectRows({
            {"%ld", L(LONG_MIN), "-9223372036854775808"},
            {"%lu", L(-1), "18446744073709551615"},
            {"%lx", L(-1), "ffffffffffffffff"},
            {"%lo", L(-1), "1777777777777777777777"},
        });
    } else {
        ExpectRows({
            {"%ld", L(LONG_MIN), "-2147483648"},
            {"%lu", L(-1), "4294967295"},
            {"%lx", L(-1), "ffffffff"},
            {"%lo", L(-1), "37777777777"},
        });
    }
}

std::vector<ROW> TextRows()
{
    static const char unterminated[3] = {'a', 'b', 'c'};
    // For s, width pads and precision cuts, and %.3s of a null pointer cuts "(null)" to "(nu". For
    // c only the low byte is printed, so 'A' + 0x300 prints A. %% takes a width and - like any
    // field but no 0 fill, and it consumes no argument.
    return {
        {"%5s", S("ab"), "   ab"},    {"%-5s|", S("ab"), "ab   |"},     {"%.1s", S("abc"), "a"},
        {"%5.1s", S("xyz"), "    x"}, {"%.3s", S(unterminated), "abc"},  // reads no further than the precision
        {"%05s", S("ab"), "   ab"},                                      // 0 is ignored for s
        {"%s", S(nullptr), "(null)"}, {"%.3s", S(nullptr), "(nu"},      {"%s", S(""), ""},
        {"%c", I('A'), "A"},          {"%c", I('A' + 0x300), "A"},  // the low byte
        {"%-3c|", I('x'), "x  |"},    {"%03c", I('x'), "  x"},          {"%%", None(), "%"},
        {"%5%", None(), "    %"},     {"%-3%|", None(), "%  |"},        {"%05%", None(), "    %"},
        {"a%%b%%", None(), "a%b%"},
    };
}

TEST(GSnprintfText, StringsCharactersAndPercent) { ExpectRows(TextRows()); }

TEST(GSnprintfText, CharacterZeroIsStoredAndCounted)
{
    char buffer[8];
    memset(buffer, 'z', sizeof buffer);
    // A NUL stored by %c counts like any other character, so the return is 3. The bytes after "a"
    // and "b" are the NUL from the argument and the terminator; the 'z' fill shows that both were
    // written.
    EXPECT_EQ(GSnprintf(buffer, sizeof buffer, "a%cb", 0), 3);
    EXPECT_EQ(0, memcmp(buffer, "a\0b\0", 4));
}

std::vector<ROW> PointerRows()
{
    // P(0) still prints a full row of zeros. Neither - with width 20 nor +, # and width 30 changes
    // the fixed-width text.
    return {
        {"%p", P(0x1234), PointerText("1234")},
        {"%p", P(0xabcdef), PointerText("ABCDEF")},
        {"%p", P(0), PointerText("")},
        {"%-20p|", P(0x1234), PointerText("1234") + "|"},  // flags and width do not apply
        {"%+#30p", P(0x10), PointerText("10")},
    };
}

TEST(GSnprintfPointer, FullWidthUpperCaseZeroFilled) { ExpectRows(PointerRows()); }

std::vector<ROW> UnknownRows()
{
    // An unknown conversion prints its % and copies the rest as plain text, flags and width
    // included, so "%-5q|" comes out unchanged. The next known conversion still gets the first
    // argument, as "%q%d" with 7 gives "%q7". A lone % at the end, as in "100%" or "%-5", is kept
    // as well.
    return {
        {"%q", None(), "%q"},     {"%-5q|", None(), "%-5q|"}, {"%zu", None(), "%zu"},
        {"%hhd", None(), "%hhd"}, {"%I64d", None(), "%I64d"}, {"%F", None(), "%F"},
        {"100%", None(), "100%"}, {"%-5", None(), "%-5"},     {"%q%d", I(7), "%q7"},
    };
}

TEST(GSnprintfUnknown, PercentAloneThenPlainText) { ExpectRows(UnknownRows()); }

TEST(GSnprintfUnknown, TakesNoArgumentEvenForAStar)
{
    char buffer[32];
    // 7 and 8 go to the two %d, not to the stars of %*q and %.*y. The unknown conversions read
    // nothing from the list.
    GSnprintf(buffer, sizeof buffer, "%*q%d|%.*y%d", 7, 8);
    EXPECT_STREQ(buffer, "%*q7|%.*y8");
}

std::vector<ROW> StarRows()
{
    // A negative * width means left-adjust with the absolute value, so -5 and %-*d give the same
    // "42   |". A negative * precision counts as 0 for s too: %.*s of "abc" with -1 prints
    // nothing.
    return {
        Star("%*d", 5, I(42), "   42"),
        Star("%*d|", -5, I(42), "42   |"),
        Star("%-*d|", -5, I(42), "42   |"),
        Star("%0*d", 5, I(-4), "-0004"),
        Star("%.*f", 2, D(3.14159), "3.14"),
        Star("%.*f", -1, D(3.14159), "3"),  // differs from C: a negative precision is 0
        Star("%.*s|", -1, S("abc"), "|"),
        Star("%.*s", 2, S("abc"), "ab"),
        Star2("%*.*e", 12, 2, D(1234.5), "    1.23e+03"),
        Star2("%*.*d", 8, 4, I(42), "    0042"),
        Star2("%-*.*x|", 6, 3, I(10), "00a   |"),
        Star("%0*lx", 2, L(10), "0a"),  // the registry export's byte in hex
        Star("%*ld", 3, L(7), "  7"),
        Star("%0*Ld", 4, LL(-7), "-007"),
    };
}

TEST(GSnprintfStar, WidthAndPrecisionFromArguments) { ExpectRows(StarRows()); }

std::vector<ROW> FloatRows()
{
    // The exact %.0f text of DBL_MAX, with every integer digit of the stored value rather than
    // just 17 significant ones.
    static const char dblMax[] =
        "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955863276687817154045895"
        "35143824642343213268894641827684675467035375169860499105765512820762454900903893289440758685084551339423045832"
        "36903222948165808559332123348274797826204144723168738177180919299881250404026184124858368";
    // Rounding carries across the point and into the exponent: %.3e of 9.9996 gives 1.000e+01, and
    // %.2f of 99.996 gives 100.00. 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so
    // the value and its text are 2^53. %g switches to e-style when the exponent is below -4 or at
    // least the precision. 0.0001 stays fixed, while 0.00001 gives 1e-05. 999999.5 rounds to
    // 1000000 at 6 digits, which has exponent 6, so it prints as 1e+06.
    return {
        {"%e", D(12345.678), "1.234568e+04"},
        {"%.0e", D(5), "5e+00"},
        {"%#.0e", D(5), "5.e+00"},
        {"%E", D(1e-10), "1.000000E-10"},
        {"%e", D(1e100), "1.000000e+100"},
        {"%e", D(0), "0.000000e+00"},
        {"%e", D(-0.0), "-0.000000e+00"},
        {"%+.1e", D(0), "+0.0e+00"},
        {"%.3e", D(9.9996), "1.000e+01"},
        {"%.3e", D(5e-324), "4.941e-324"},
        {"%.16e", D(DBL_MIN), "2.2250738585072014e-308"},
        {"%.16e", D(DBL_MAX), "1.7976931348623157e+308"},
        {"%#.0f", D(3), "3."},
        {"%.2f", D(0.05), "0.05"},
        {"%f", D(0.5), "0.500000"},
        {"%f", D(-0.0), "-0.000000"},
        {"%.3f", D(-0.0001), "-0.000"},
        {"%.0f", D(0.5), "0"},  // exact halves round to even
        {"%.0f", D(1.5), "2"},
        {"%.0f", D(2.5), "2"},
        {"%.0f", D(0.6), "1"},
        {"%.2f", D(0.125), "0.12"},
        {"%.2f", D(0.375), "0.38"},
        {"%.2f", D(0.006), "0.01"},
        {"%.1f", D(0.35), "0.3"},  // 0.35 is stored just below the half
        {"%.1f", D(0.05), "0.1"},  // and 0.05 just above
        {"%.2f", D(9.995), "9.99"},
        {"%.2f", D(99.996), "100.00"},
        {"%.20f", D(0.1), "0.10000000000000000555"},
        {"%010.3f", D(-3.14159), "-00003.142"},
        {"% f", D(1), " 1.000000"},
        {"%-10.1f|", D(2.25), "2.2       |"},
        {"%f", D(1e21), "1000000000000000000000.000000"},
        {"%.0f", D(DBL_MAX), dblMax},
        {"%.0f", D(9007199254740993.0), "9007199254740992"},
        {"%lf", D(2.5), "2.500000"},
        {"%g", D(100000), "100000"},
        {"%g", D(1e6), "1e+06"},
        {"%g", D(999999.5), "1e+06"},
        {"%g", D(0.0001), "0.0001"},
        {"%g", D(0.00001), "1e-05"},
        {"%g", D(0), "0"},
        {"%g", D(-0.0), "-0"},
        {"%g", D(0.5), "0.5"},
        {"%G", D(1e-10), "1E-10"},
        {"%.0g", D(123), "1e+02"},
        {"%.3g", D(9.9996), "10"},
        {"%.17g", D(0.1), "0.10000000000000001"},
        {"%g", D(1e300), "1e+300"},
        {"%#g", D(3), "3."},  // differs from C: # only makes sure of a point
        {"%#g", D(1.5), "1.5"},
        {"%#g", D(1e10), "1.e+10"},
        {"%#g", D(0), "0."},
        {"%f", D(INFINITY), "inf"},
        {"%e", D(-INFINITY), "-inf"},
        {"%E", D(-INFINITY), "-INF"},
        {"%G", D(NAN), "NAN"},
        {"%+f", D(INFINITY), "inf"},  // differs from C: no sign flags for inf and nan
        {"% e", D(NAN), "nan"},
        {"%06f", D(INFINITY), "   inf"},
        {"%-6e|", D(NAN), "nan   |"},
        {"%.1f", D(-NAN), "-nan"},
    };
}

TEST(GSnprintfFloat, ConversionsRoundingAndSpecialValues) { ExpectRows(FloatRows()); }

// 2^-1074 has 751 significant digits ending in ...625: printed in full, and
// rounded at the exact half (ties to even) and just below it.
TEST(GSnprintfFloat, SmallestSubnormalInFullAndAtItsHalves)
{
    // Static, so the 1200 bytes are not on the stack. %.1074f gives "0." plus 1074 digits, 1076
    // characters in all, with the first nonzero digit 324 places after the point and the text
    // ending ...533447265625. At 1073 places the dropped digit is the final 5, an exact half, and
    // the 2 before it is even, so the text ends ...726562. At 1072 places the dropped "25" is
    // below half, so the text ends ...472656.
    static char buffer[1200];
    double tiny = 4.9406564584124654e-324;
    ASSERT_EQ(GSnprintf(buffer, sizeof buffer, "%.1074f", tiny), 1076);
    EXPECT_EQ(std::string(buffer, 10), "0.00000000");
    EXPECT_EQ(std::string(buffer + 1064), "533447265625");
    EXPECT_EQ(buffer[2 + 323], '4');
    ASSERT_EQ(GSnprintf(buffer, sizeof buffer, "%.1073f", tiny), 1075);
    EXPECT_EQ(std::string(buffer + 1069), "726562");
    ASSERT_EQ(GSnprintf(buffer, sizeof buffer, "%.1072f", tiny), 1074);
    EXPECT_EQ(std::string(buffer + 1068), "472656");
}

TEST(GSnprintfFloat, HugePrecisionIsPaddedWithZeros)
{
    // Places past the exact expansion are zeros. 1.0 with 2000 places is 1 + 1 + 2000 + 4 = 2006
    // characters, the same count the null-buffer call returns. 0.5 with 1500 places is "0.5"
    // followed by 1499 zeros.
    std::string expected = "1." + std::string(2000, '0') + "e+00";
    EXPECT_EQ(GSnprintf(nullptr, 0, "%.2000e", 1.0), int(expected.size()));
    static char buffer[2100];
    GSnprintf(buffer, sizeof buffer, "%.2000e", 1.0);
    EXPECT_EQ(buffer, expected);
    GSnprintf(buffer, sizeof buffer, "%.1500f", 0.5);
    EXPECT_EQ(buffer, "0.5" + std::string(1499, '0'));
}

// ---------------------------------------------------------------------------
// The store rule.

std::vector<ROW> AllRows()
{
    // Every table in one list, for the store-rule and allocation checks. Each vector is copied out
    // of the initializer list.
    std::vector<ROW> all;
    for (auto rows : {IntegerRows(), TextRows(), PointerRows(), UnknownRows(), StarRows(), FloatRows()})
        all.insert(all.end(), rows.begin(), rows.end());
    return all;
}

// Every size from 0 to past the end stores the head of the full text, a NUL
// after it, nothing beyond size, and returns the number stored.
TEST(GSnprintfStoreRule, EverySizeStoresTheHeadAndTerminates)
{
    for (const ROW& row : AllRows()) {
        std::string full = Format(row);
        // Rows longer than 400 characters are skipped, so every size tried, plus the '#' bytes
        // behind it, fits in the 512-byte buffer.
        if (full.size() > 400)
            continue;
        // A null buffer with size 0 returns the full length.
        EXPECT_EQ(Call(nullptr, 0, row), int(full.size())) << row.m_format;
        for (size_t size = 0; size <= full.size() + 1; ++size) {
            char buffer[512];
            memset(buffer, '#', sizeof buffer);
            int count = Call(buffer, size, row);
            // The engine stores at most size - 1 characters plus a NUL. For "42", size 0 stores
            // nothing and returns 0, size 2 stores "4" and returns 1, and size 3 stores "42" and
            // returns 2.
            size_t stored = size ? std::min(size - 1, full.size()) : 0;
            ASSERT_EQ(count, int(stored)) << row.m_format << " size " << size;
            ASSERT_EQ(0, memcmp(buffer, full.data(), stored)) << row.m_format << " size " << size;
            if (size) {
                ASSERT_EQ(buffer[stored], 0) << row.m_format << " size " << size;
            }
            // Bytes from index size onward must keep their '#' fill, so the engine may not write
            // past the bound, not even its NUL.
            for (size_t i = size; i < sizeof buffer; ++i)
                ASSERT_EQ(buffer[i], '#') << row.m_format << " size " << size << " byte " << i;
        }
    }
}

TEST(GSnprintfStoreRule, EightByteBufferKeepsSevenDigits)
{
    char buffer[8];
    // Ten digits into 8 bytes store seven and return 7, the stored count rather than 10.
    EXPECT_EQ(GSnprintf(buffer, sizeof buffer, "%ld", 1234567890L), 7);
    EXPECT_STREQ(buffer, "1234567");
}

TEST(GSnprintfStoreRule, NullBufferCountsEverythingWhateverTheSize)
{
    // With a null buffer the size is ignored, and all 9 characters of "abc-12345" are counted.
    EXPECT_EQ(GSnprintf(nullptr, 0, "%s-%d", "abc", 12345), 9);
    EXPECT_EQ(GSnprintf(nullptr, 4, "%s-%d", "abc", 12345), 9);
}

TEST(GSnprintfStoreRule, WideFieldIntoSmallBufferStopsAtTheBound)
{
    char buffer[16];
    // Width 2000000000 into 16 bytes stores 15 spaces and returns 15. The 1 at the far end of the
    // field is never reached.
    EXPECT_EQ(GSnprintf(buffer, sizeof buffer, "%2000000000d", 1), 15);
    EXPECT_EQ(std::string(buffer), std::string(15, ' '));
    // Two fields of INT_MAX characters each add up past the range of int, so the count stops at
    // INT_MAX.
    EXPECT_EQ(GSnprintf(nullptr, 0, "%*d%*d", INT_MAX, 1, INT_MAX, 2), INT_MAX);  // the count saturates
}

TEST(GSnprintfStoreRule, NullFormatStoresAnEmptyText)
{
    char buffer[4] = "abc";
    // A null format stores the empty text and returns 0, overwriting "abc".
    EXPECT_EQ(GSnprintf(buffer, sizeof buffer, nullptr), 0);
    EXPECT_STREQ(buffer, "");
}

// ---------------------------------------------------------------------------
// %n and argument lists.

TEST(GSnprintfCount, StoresTheCountStoredSoFar)
{
    char buffer[64];
    int a = -1, b = -1;
    // %n receives the count stored so far, here 2 for "42", and takes its pointer argument after
    // the value.
    EXPECT_EQ(GSnprintf(buffer, sizeof buffer, "%d%n", 42, &a), 2);
    EXPECT_STREQ(buffer, "42");
    EXPECT_EQ(a, 2);

    // With size 4 only "abc" is stored, so both %n get 3, although six and eight characters
    // precede them in the format.
    GSnprintf(buffer, 4, "abcdef%nxy%n", &a, &b);  // cut: only three characters stored
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 3);

    // Without a buffer every character is counted: 6 before the first %n and 8 before the second.
    GSnprintf(nullptr, 0, "abcdef%nxy%n", &a, &b);  // no buffer: everything counts
    EXPECT_EQ(a, 6);
    EXPECT_EQ(b, 8);
}

TEST(GSnprintfCount, AlwaysStoresAnIntWhateverTheLength)
{
    char buffer[16];
    int slots[3] = {-1, -1, -1};
    // %hn and %lln both write a full int. A 2-byte store would leave part of the -1 bytes in
    // slots[1], so it would not equal 2. A long long store would reach slots[2].
    GSnprintf(buffer, sizeof buffer, "ab%hn", &slots[1]);
    EXPECT_EQ(slots[0], -1);
    EXPECT_EQ(slots[1], 2);
    EXPECT_EQ(slots[2], -1);
    GSnprintf(buffer, sizeof buffer, "abc%lln", &slots[1]);
    EXPECT_EQ(slots[1], 3);
    EXPECT_EQ(slots[2], -1);
}

// Passes the same va_list to GVsnprintf twice without va_copy. Both texts match only if GVsnprintf
// leaves the caller's list where it was. Returns the second call's count.
int FormatTwice(std::string* first, std::string* second, const char* format, ...)
{
    char buffer[64];
    va_list args;
    va_start(args, format);
    GVsnprintf(buffer, sizeof buffer, format, args);
    *first = buffer;
    int count = GVsnprintf(buffer, sizeof buffer, format, args);
    *second = buffer;
    va_end(args);
    return count;
}

// A growing caller (GSTRING's vasprintf) formats the same list again.
TEST(GVsnprintf, LeavesTheCallersArgumentListUntouched)
{
    std::string first, second;
    // "x=-3 2.50 1099511627776" is 23 characters long; 1ll << 40 is 1099511627776.
    EXPECT_EQ(FormatTwice(&first, &second, "%s=%d %.2f %lld", "x", -3, 2.5, 1ll << 40), 23);
    EXPECT_EQ(first, "x=-3 2.50 1099511627776");
    EXPECT_EQ(second, first);
}

TEST(GSnprintf, TraceLine)
{
    char buffer[256];
    char stamp[32];
    // %04ld and %02ld pad long values with zeros, giving a fixed-width stamp.
    GSnprintf(stamp, sizeof stamp, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld", 2024L, 3L, 9L, 7L, 5L, 0L);
    EXPECT_STREQ(stamp, "2024-03-09 07:05:00");
    int count = GSnprintf(buffer, sizeof buffer, "[%s][%s][%s@%ld] %s\r\n", "GFIO", stamp, "gfio.cpp", 123L,
                          "CreateFileA() failed");
    EXPECT_STREQ(buffer, "[GFIO][2024-03-09 07:05:00][gfio.cpp@123] CreateFileA() failed\r\n");
    // The count equals the stored length, the trailing CR and LF included.
    EXPECT_EQ(count, int(strlen(buffer)));
}

// ---------------------------------------------------------------------------
// No allocation: every row formatted while the allocator counts.

#if defined(__SANITIZE_ADDRESS__)
#define G_COUNT_ALLOCATIONS 1
// The sanitizer's hook installer, declared here because it is called directly. The hooks it
// installs observe allocations and do not replace the allocator.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
#elif defined(__GLIBC__)
// On glibc without the sanitizer, counting is done by the malloc, calloc and realloc defined
// below.
#define G_COUNT_ALLOCATIONS 1
#endif

#if G_COUNT_ALLOCATIONS
// volatile, so the flag and the counter are read and written at each access, also from inside the
// allocator functions.
volatile bool g_counting = false;
volatile int g_allocations = 0;
#endif

}  // namespace

#if G_COUNT_ALLOCATIONS && !defined(__SANITIZE_ADDRESS__)
// Without the sanitizer's hooks, count by standing in front of glibc's
// allocator; frees go to glibc's own free, which owns every block.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
// Counts only while g_counting is set; the block itself always comes from __libc_malloc.
extern "C" void* malloc(size_t size)
{
    if (g_counting)
        g_allocations = g_allocations + 1;
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size)
{
    if (g_counting)
        g_allocations = g_allocations + 1;
    return __libc_calloc(count, size);
}
// realloc counts as well, whether or not the block moves, so any resize during formatting shows
// up.
extern "C" void* realloc(void* block, size_t size)
{
    if (g_counting)
        g_allocations = g_allocations + 1;
    return __libc_realloc(block, size);
}
#endif

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer hook: each allocation seen while counting adds one, and the size is not used.
void CountAllocation(const volatile void*, size_t)
{
    if (g_counting)
        g_allocations = g_allocations + 1;
}
// Frees are not counted.
void IgnoreFree(const volatile void*) {}
#endif

TEST(GSnprintf, AllocatesNothing)
{
#if G_COUNT_ALLOCATIONS
#if defined(__SANITIZE_ADDRESS__)
    // static, so the hooks are installed once even when the test repeats. A zero return from the
    // installer fails the assertion.
    static bool installed = __sanitizer_install_malloc_and_free_hooks(CountAllocation, IgnoreFree) != 0;
    ASSERT_TRUE(installed);
#endif
    // The rows are built before counting starts, because building them allocates strings and
    // vectors.
    std::vector<ROW> rows = AllRows();
    static char buffer[4096];
    g_allocations = 0;
    g_counting = true;
    for (const ROW& row : rows)
        Call(buffer, sizeof buffer, row);
    // Adds long expansions: all 1074 places of the smallest subnormal, 700 e-places, and %g of
    // DBL_MAX.
    GSnprintf(buffer, sizeof buffer, "%.1074f %.700e %g", 4.9406564584124654e-324, 1e-300, DBL_MAX);
    // Counting stops before the expectation, whose failure message may allocate.
    g_counting = false;
    EXPECT_EQ(g_allocations, 0);
#else
    GTEST_SKIP() << "no allocation counter on this runtime";
#endif
}

// ---------------------------------------------------------------------------
// The C library as the reference.
//
// glibc's printf is exact (correctly rounded e/f/g, ties to even) and follows
// C99, so on native Linux every format whose meaning C defines and
// this engine shares must give the same text and count.  The Windows
// runtime's printf (msvcrt) prints three exponent digits and rounds
// differently, so the comparison runs only against glibc.
//
// Left out on purpose, because the engine differs:
//   - %p (full width, upper case, zero-filled), %n, unknown conversions;
//   - the 0 flag together with an integer precision (kept here, ignored by C);
//   - precision 0 with the value 0 (one digit here, none in C);
//   - h with values beyond short (no effect here), L with integers (not C);
//   - a negative .* precision (0 here, "none" in C);
//   - # with g and G (only a point here, trailing zeros in C);
//   - + and space with inf and nan (no sign flags here);
//   - the return value when the text is cut (count stored here, full length
//     in C) - the stored bytes are compared.

#if defined(__GLIBC__)

struct COMPARISON {
    // Counts the checks and the failures; only the first 25 failures are written into m_report.
    long m_checked = 0;
    long m_failed = 0;
    std::string m_report;

    template <typename... A>
    void Check(const std::string& format, const std::string& valueText, A... args)
    {
        // Static buffers of 4096 bytes each, shared by every Check call.
        static char mine[4096];
        static char theirs[4096];
        int myCount = GSnprintf(mine, sizeof mine, format.c_str(), args...);
        // The same format and arguments go to the C library's snprintf, which serves as the
        // reference.
        int theirCount = snprintf(theirs, sizeof theirs, format.c_str(), args...);
        bool same = myCount == theirCount && strcmp(mine, theirs) == 0;
        // After a full match, a second call cuts the buffer at half plus one. For a 9-character
        // text the size is 5, so both must store the same four characters, and the engine must
        // return 4 where snprintf returns 9.
        if (same && theirCount > 2) {
            // Cut in the middle: the same head is stored.
            size_t size = size_t(theirCount / 2 + 1);
            myCount = GSnprintf(mine, size, format.c_str(), args...);
            snprintf(theirs, size, format.c_str(), args...);
            same = myCount == int(size - 1) && strcmp(mine, theirs) == 0;
        }
        ++m_checked;
        if (!same && ++m_failed <= 25)
            m_report += "  \"" + format + "\" with " + valueText + ": \"" + mine + "\" vs \"" + theirs + "\"\n";
    }
};

// An entry in the width or precision columns. m_text goes into the format, and when m_star is set,
// m_value is passed as the * argument. For precisions, m_value -1 marks "no precision", and a lone
// "." counts as 0.
struct STAR {
    const char* m_text;
    bool m_star;
    int m_value;
};

// The star widths include -14, which C treats as left-adjust with width 14.
const STAR kWidths[] = {{"", false, 0},   {"1", false, 0}, {"5", false, 0}, {"12", false, 0},
                        {"30", false, 0}, {"*", true, 9},  {"*", true, -14}};
const STAR kPrecisions[] = {{"", false, -1},    {".", false, 0},    {".0", false, 0}, {".1", false, 1},
                            {".2", false, 2},   {".3", false, 3},   {".6", false, 6}, {".10", false, 10},
                            {".17", false, 17}, {".25", false, 25}, {".*", true, 4},  {".*", true, 0}};

// Builds every subset of flags by bit mask, in the order the flags are given. "-+" gives "", "-",
// "+" and "-+"; n flags give 2^n sets.
std::vector<std::string> FlagSets(const char* flags)
{
    std::vector<std::string> sets;
    size_t n = strlen(flags);
    for (unsigned mask = 0; mask < (1u << n); ++mask) {
        std::string set;
        for (size_t i = 0; i < n; ++i)
            if (mask & (1u << i))
                set += flags[i];
        sets.push_back(set);
    }
    return sets;
}

template <typename T>
void CheckFormat(COMPARISON& c, const STAR& width, const STAR& precision, const std::string& format,
                 const std::string& valueText, T value)
{
    // Passes the * values as ints in format order, width before precision, and then the value.
    if (width.m_star && precision.m_star)
        c.Check(format, valueText, width.m_value, precision.m_value, value);
    else if (width.m_star)
        c.Check(format, valueText, width.m_value, value);
    else if (precision.m_star)
        c.Check(format, valueText, precision.m_value, value);
    else
        c.Check(format, valueText, value);
}

template <typename T>
void CheckIntegers(COMPARISON& c, const char* conversions, const char* flags, const char* length,
                   const std::vector<T>& values)
{
    for (const char* conversion = conversions; *conversion; ++conversion)
        for (const std::string& set : FlagSets(flags))
            for (const STAR& width : kWidths)
                for (const STAR& precision : kPrecisions) {
                    // -1 is the only "no precision" entry; ".", ".0" and ".*" with 0 all count as
                    // precision 0.
                    bool hasPrecision = precision.m_value >= 0;
                    if (hasPrecision && set.find('0') != std::string::npos)
                        continue;
                    std::string format = "%" + set + width.m_text + precision.m_text + length + *conversion;
                    for (T value : values) {
                        // A zero value at precision 0 is skipped for every flag set, since the
                        // engine prints its digit there.
                        if (hasPrecision && precision.m_value == 0 && value == 0)
                            continue;
                        CheckFormat(c, width, precision, format, std::to_string(value), value);
                    }
                }
}

// 17 significant digits identify the double exactly, which makes the failure report unambiguous.
std::string DoubleText(double value)
{
    char text[64];
    snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::vector<double> InterestingDoubles()
{
    // Values that land on rounding ties, near-ties such as 0.995 and 9.995, powers of ten, the
    // limits of long long and double, subnormals, and inf and nan with both signs.
    return {0.0,
            -0.0,
            1.0,
            -1.0,
            0.5,
            1.5,
            2.5,
            -2.5,
            3.5,
            0.05,
            0.125,
            0.375,
            0.625,
            0.1,
            0.2,
            0.3,
            1.0 / 3,
            2.0 / 3,
            3.141592653589793,
            2.718281828459045,
            9.5,
            10.5,
            99.5,
            999999.5,
            9999999.5,
            0.95,
            0.995,
            9.995,
            1.005,
            1.0625,
            12345.678,
            123456.0,
            1234567.0,
            1e-4,
            9.99999e-5,
            1e-5,
            5e-5,
            1.5e-7,
            0.00001234,
            1e15,
            1e16,
            1e17,
            123456789012345678.0,
            9007199254740992.0,
            9007199254740993.0,
            9223372036854775808.0,
            18446744073709551616.0,
            1e21,
            1e22,
            1e23,
            1e100,
            1e300,
            1.7e308,
            DBL_MAX,
            DBL_MIN,
            2.2250738585072009e-308,
            4.9406564584124654e-324,
            1e-320,
            1e-300,
            125.0,
            1.25e5,
            35.0,
            45.0,
            0.000244140625,
            7.62939453125e-06,
            5e-1,
            25e-2,
            1e-10,
            -1e-10,
            6.02214076e23,
            1.602176634e-19,
            INFINITY,
            -INFINITY,
            NAN,
            -NAN};
}

// Exact halves k / 2^n: a tie at n - 1 digits after the point.
std::vector<double> ExactHalves()
{
    // k / 2^n with odd k has exactly n places, ending in 5, so rounding to n - 1 places is a tie.
    // n = 3, k = 5 gives 0.625, whose 2-place text under ties to even is 0.62. The bound on k
    // keeps each value below 16.
    std::vector<double> values;
    for (int n = 1; n <= 14; ++n)
        for (int k : {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 31, 33, 63, 65, 127, 129, 255, 1023, 1025, 4095})
            if (k < (1 << n) * 16)
                values.push_back(ldexp(double(k), -n));
    return values;
}

TEST(GSnprintfReference, IntegersMatchTheCLibrary)
{
    COMPARISON c;
    // Each length gets values of its own type, because the variadic call passes exactly that type.
    // The h values stay within short range.
    std::vector<int> ints = {0, 1, -1, 9, 10, -10, 42, 255, -32768, 32767, 99999, 123456789, INT_MAX, INT_MIN};
    std::vector<int> shortInts = {0, 1, -1, 9, 255, -32768, 32767, 12345};
    std::vector<unsigned> unsigneds = {0u, 1u, 7u, 8u, 255u, 256u, 4095u, 32767u, 0x80000000u, UINT_MAX, 1234567890u};
    std::vector<unsigned> shortUnsigneds = {0u, 1u, 8u, 255u, 4095u, 65535u};
    std::vector<long> longs = {0L, -1L, 1L, 42L, LONG_MAX, LONG_MIN, 1234567890L, -987654321L};
    std::vector<unsigned long> unsignedLongs = {0ul, 1ul, 255ul, ULONG_MAX, ULONG_MAX / 3};
    std::vector<long long> longLongs = {
        0ll, -1ll, 1ll, 2147483648ll, LLONG_MAX, LLONG_MIN, 1000000000000ll, -123456789012345ll};
    std::vector<unsigned long long> unsignedLongLongs = {
        0ull, 1ull, ULLONG_MAX, 1ull << 63, 0x123456789abcdefull, 10000000000000000000ull};
    CheckIntegers(c, "di", "-+ 0", "", ints);
    CheckIntegers(c, "di", "-+ 0", "h", shortInts);
    CheckIntegers(c, "di", "-+ 0", "l", longs);
    CheckIntegers(c, "di", "-+ 0", "ll", longLongs);
    CheckIntegers(c, "u", "-+ 0", "", unsigneds);
    // + is also tried with o, x and X, where C prints no sign because the conversions are
    // unsigned.
    CheckIntegers(c, "oxX", "-#0+", "", unsigneds);
    CheckIntegers(c, "uoxX", "-#0", "h", shortUnsigneds);
    CheckIntegers(c, "uoxX", "-#0", "l", unsignedLongs);
    CheckIntegers(c, "uoxX", "-#0", "ll", unsignedLongLongs);
    EXPECT_EQ(c.m_failed, 0) << c.m_checked << " checked, differences:\n" << c.m_report;
    // Makes sure the loops ran, so an empty table cannot pass without checking anything.
    EXPECT_GT(c.m_checked, 0);
}

TEST(GSnprintfReference, TextsAndCharactersMatchTheCLibrary)
{
    COMPARISON c;
    // The texts run from empty to longer than the widest field of 30, so the widths both pad and
    // fall short.
    const char* texts[] = {"", "a", "abc", "hello, world", "a longer text than most widths here"};
    for (const std::string& set : FlagSets("-"))
        for (const STAR& width : kWidths) {
            for (const STAR& precision : kPrecisions)
                for (const char* text : texts)
                    CheckFormat(c, width, precision, "%" + set + width.m_text + precision.m_text + "s", text, text);
            for (int ch : {'a', 'Z', ' ', '%'}) {
                // %c takes no precision here, so only the width varies.
                STAR none = {"", false, -1};
                CheckFormat(c, width, none, "%" + set + width.m_text + "c", std::to_string(ch), ch);
            }
            STAR none = {"", false, -1};
            // Checks that %% after a field prints once and consumes nothing.
            CheckFormat(c, width, none, "[%" + set + width.m_text + "s]%%", "x", "x");
        }
    EXPECT_EQ(c.m_failed, 0) << c.m_checked << " checked, differences:\n" << c.m_report;
}

TEST(GSnprintfReference, FloatsMatchTheCLibrary)
{
    COMPARISON c;
    std::vector<double> values = InterestingDoubles();
    for (const char* conversion = "eEfgG"; *conversion; ++conversion) {
        bool general = *conversion == 'g' || *conversion == 'G';
        // # is left out of the g and G sets, while e, E and f take it.
        for (const std::string& set : FlagSets(general ? "-+ 0" : "-+ #0"))
            for (const STAR& width : kWidths)
                for (const STAR& precision : kPrecisions) {
                    std::string format = "%" + set + width.m_text + precision.m_text + *conversion;
                    bool signFlag = set.find_first_of("+ ") != std::string::npos;
                    for (double value : values) {
                        // Sign flags are skipped for inf and nan, which the engine prints without
                        // them.
                        if (signFlag && !isfinite(value))
                            continue;
                        CheckFormat(c, width, precision, format, DoubleText(value), value);
                    }
                }
        for (double value : values)
            c.Check(std::string("%l") + *conversion, DoubleText(value), value);
        // Every precision from 0 to 15 is tried on every exact half, so ties at each depth are
        // compared.
        for (int precision = 0; precision <= 15; ++precision)
            for (double value : ExactHalves())
                c.Check("%." + std::to_string(precision) + *conversion, DoubleText(value), value);
    }
    EXPECT_EQ(c.m_failed, 0) << c.m_checked << " checked, differences:\n" << c.m_report;
}

// Random bit patterns cover every exponent, subnormals included; random
// short decimals land next to rounding halves.
TEST(GSnprintfReference, RandomDoublesMatchTheCLibrary)
{
    COMPARISON c;
    // A fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937_64 random(20240309);
    const char* formats[] = {"%.17g", "%.16e", "%.0e", "%e",    "%g",    "%.3g",  "%.1g", "%f",
                             "%.0f",  "%.30f", "%.3f", "%.40e", "%.25g", "%#.0e", "%#.0f"};
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = random();
        if (i % 8 == 0)
            bits &= 0x800fffffffffffffull;  // subnormal
        double value;
        memcpy(&value, &bits, sizeof value);
        // Random bits can form inf or nan; those values are skipped here.
        if (!isfinite(value))
            continue;
        for (const char* format : formats)
            c.Check(format, DoubleText(value), value);
    }
    for (int i = 0; i < 20000; ++i) {
        int digits = int(random() % 9);
        // A random integer below 10^8, scaled by 10^-digits with digits from 0 to 8, plus 0 to 4.
        // This gives short decimals whose stored values sit just above or below rounding halves.
        double value = double(random() % 100000000) / pow(10.0, digits) + double(random() % 5);
        for (const char* format : {"%.0f", "%.1f", "%.2f", "%.3f", "%.4f", "%.1e", "%.2e", "%.3g", "%.4g"})
            c.Check(format, DoubleText(value), value);
    }
    EXPECT_EQ(c.m_failed, 0) << c.m_checked << " checked, differences:\n" << c.m_report;
}

TEST(GSnprintfReference, LongExpansionsMatchTheCLibrary)
{
    COMPARISON c;
    // Values whose full expansions run to hundreds of digits. The precisions reach past the 751
    // significant digits of 2^-1074 and past the 309-digit integer part of DBL_MAX.
    double values[] = {4.9406564584124654e-324,
                       2.2250738585072009e-308,
                       DBL_MIN,
                       DBL_MAX,
                       1e-300,
                       0.1,
                       1.0 / 3,
                       123456789.0e200,
                       5e-324 * 1025};
    for (double value : values)
        for (const char* format : {"%.1100f", "%.800e", "%.780g", "%.766e", "%.767e", "%.1080e", "%.340f"})
            c.Check(format, DoubleText(value), value);
    EXPECT_EQ(c.m_failed, 0) << c.m_checked << " checked, differences:\n" << c.m_report;
}

#endif

// Where glibc is not at hand (the Windows builds) its texts stand recorded:
// the rounding cases above, checked on every build.
TEST(GSnprintfReference, MatchesTextsRecordedFromGlibc)
{
    // Runs on every build, glibc or not, and checks against texts that glibc produced.
    struct ROW {
        const char* format;
        double value;
        const char* text;
    };
    // Rows such as 2.675 → 2.67, 9.95 → 9.9e+00 and 1.0005 → 1.000 pass only when rounding uses
    // the exact stored binary value, which lies below the decimal half. %.0e of 2.5 and 3.5 shows
    // ties to even.
    const ROW rows[] = {
        {"%.17g", 0.1, "0.10000000000000001"},
        {"%.16e", 1.0 / 3, "3.3333333333333331e-01"},
        {"%.0e", 2.5, "2e+00"},
        {"%.0e", 3.5, "4e+00"},
        {"%e", 4.9406564584124654e-324, "4.940656e-324"},
        {"%g", 1e-05, "1e-05"},
        {"%g", 123456789.0, "1.23457e+08"},
        {"%.3g", 0.0001235, "0.000123"},
        {"%.1g", 0.05, "0.05"},
        {"%f", 2.5e-07, "0.000000"},
        {"%.0f", 0.5, "0"},
        {"%.0f", 1.5, "2"},
        {"%.0f", 2.5, "2"},
        {"%.30f", 0.1, "0.100000000000000005551115123126"},
        {"%.3f", 1.0005, "1.000"},
        {"%.40e", 2.2250738585072009e-308, "2.2250738585072008890245868760858598876504e-308"},
        {"%.25g", 1.0 / 3, "0.3333333333333333148296163"},
        {"%#.0e", 5.0, "5.e+00"},
        {"%#.0f", 5.0, "5."},
        {"%.2f", 2.675, "2.67"},
        {"%.1e", 9.95, "9.9e+00"},
        {"%g", 1e+100, "1e+100"},
        {"%.20g", 4.9406564584124654e-324, "4.9406564584124654418e-324"},
        {"%.3f", -0.0005, "-0.001"},
        {"%10.4f", 3.14159265, "    3.1416"},
        {"%-12.3e|", -12345.678, "-1.235e+04  |"},
        {"%+.2g", 0.000123456, "+0.00012"},
    };
    for (const ROW& row : rows) {
        char text[256];
        // Each text is checked together with its returned length, which must equal strlen of the
        // recorded text.
        const int length = GSnprintf(text, sizeof text, row.format, row.value);
        EXPECT_STREQ(text, row.text) << row.format;
        EXPECT_EQ(length, int(strlen(row.text))) << row.format;
    }
}

}  // namespace
