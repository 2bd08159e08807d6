// GTimeTick: conversions, arithmetic, the $-token formatter in both
// languages; GCHRONOMETRE; ConvertShortDateShortTimeToString.
#include "gtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <regex>
#include <string>

#include "platform.h"
#include "port_check.h"
#include "test_text.h"

namespace {

// Milliseconds since 1601-01-01 counted the slow way, year by year and
// month by month, independently of the code under test.
int64_t MsSince1601(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0)
{
    // A year is leap when divisible by 4 but not by 100, or when divisible by 400, so 1900 is
    // common while 2000 and 2024 are leap.
    auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    // Day counts of a common year; February's extra day is added in the month loop below, and only
    // when the target year is leap.
    static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int64_t days = 0;
    // Adds whole years from 1601 up to, but not including, the target year; for 1602 this adds 365
    // once.
    for (int y = 1601; y < year; ++y)
        days += leap(y) ? 366 : 365;
    // Adds whole months before the target month; for March 2024 this adds 31 + 29 = 60 days.
    for (int m = 1; m < month; ++m)
        days += DAYS[m - 1] + (m == 2 && leap(year) ? 1 : 0);
    // The day is 1-based, so the first of a month adds nothing.
    days += day - 1;
    // Converts days to hours, then to minutes, then to milliseconds; for 1601-01-02 01:00 this
    // gives ((1*24+1)*60+0)*60000 = 90000000.
    return ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + ms;
}

// Every field starts at zero, so wDayOfWeek stays 0 unless a caller sets it. Values are narrowed
// to WORD without a range check, which lets the rejection test pass month 13, hour 24 and similar
// values through unchanged.
SYSTEMTIME MakeSystemTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int ms = 0)
{
    SYSTEMTIME time = {};
    time.wYear = WORD(year);
    time.wMonth = WORD(month);
    time.wDay = WORD(day);
    time.wHour = WORD(hour);
    time.wMinute = WORD(minute);
    time.wSecond = WORD(second);
    time.wMilliseconds = WORD(ms);
    return time;
}

// Formats a millisecond count through FormatDate and turns the result into a std::string with
// Text, so table rows can compare it with EXPECT_EQ; language 0 is the default.
std::string Format(int64_t value, const char* format, WORD language = 0)
{
    return Text(GTimeTick(value).FormatDate(format, language));
}

}  // namespace

// The slow counter is the oracle for every later test, so it is first pinned to day counts fixed
// in advance.
TEST(GTimeTickConversion, IndependentCountMatchesKnownEpochs)
{
    // Day counts of the calendar, as other tools give them.
    EXPECT_EQ(MsSince1601(1970, 1, 1), 11644473600000ll);  // the Unix epoch
    // 2024-09-19 lies 154759 whole days after 1601-01-01.
    EXPECT_EQ(MsSince1601(2024, 9, 19) / 86400000, 154759);
    // 1 March 1900 lies 109266 days after 1601-01-01, and no 29 February of 1900 is counted along
    // the way.
    EXPECT_EQ(MsSince1601(1900, 3, 1) / 86400000, 109266);
    EXPECT_EQ(MsSince1601(2000, 2, 29) / 86400000, 145790);
}

// A tick is a signed count of milliseconds; these checks pin how it maps to and from FILETIME's
// 100-nanosecond units and how fractional seconds and minutes become whole milliseconds.
TEST(GTimeTickConversion, FileTimeAndNumbers)
{
    EXPECT_EQ(GTimeTick().Value(), 0);
    // The 32-bit constructor keeps the sign instead of reading -5 as a large unsigned value.
    EXPECT_EQ(GTimeTick(int32_t(-5)).Value(), -5) << "sign-extended";
    // FILETIME holds its low half first; 10000 units of 100 ns make one millisecond.
    FILETIME file = {10000, 0};
    EXPECT_EQ(GTimeTick(file).Value(), 1);
    file = {19999, 0};
    EXPECT_EQ(GTimeTick(file).Value(), 1) << "truncated";
    // Read as one signed 64-bit value, both halves give -65536; -65536 / 10000 is -6.5536, which
    // truncates to -6 rather than flooring to -7.
    file = {0xFFFF0000u, 0xFFFFFFFFu};  // -65536 as a signed count
    EXPECT_EQ(GTimeTick(file).Value(), -6) << "signed division, toward zero";
    // Converting back multiplies by 10000, so one millisecond fits entirely in the low half.
    const FILETIME back = GTimeTick(1);
    EXPECT_EQ(back.dwLowDateTime, 10000u);
    EXPECT_EQ(back.dwHighDateTime, 0u);
    // 11644473600000 ms times 10000 is 116444736000000000, which is too large for 32 bits, so the
    // high half must carry part of the value.
    const FILETIME unix = GTimeTick(MsSince1601(1970, 1, 1));
    EXPECT_EQ(uint64_t(unix.dwHighDateTime) << 32 | unix.dwLowDateTime, 116444736000000000ull);

    // 0.25 s is 250 ms exactly.
    EXPECT_EQ(GTimeTick::Seconds(0.25).Value(), 250);
    // 0.015625 min is 0.9375 s, or 937.5 ms, which is cut to 937.
    EXPECT_EQ(GTimeTick::Minutes(0.015625).Value(), 937) << "937.5 truncated";
    // -1.5 ms truncates to -1, again toward zero.
    EXPECT_EQ(GTimeTick::Seconds(-0.0015).Value(), -1) << "toward zero";
    EXPECT_EQ(GTimeTick::Minutes(-1.5).Value(), -90000);
}

TEST(GTimeTickConversion, SystemTimeBothWays)
{
    // Each row is one calendar instant plus its expected wDayOfWeek, with 0 for Sunday; -1 skips
    // the weekday check.
    struct ROW {
        int year, month, day, hour, minute, second, ms, dayOfWeek;
    };
    // The rows cover the first day of 1601, the Unix epoch, leap days in 2000 and 2024, 1900 as a
    // common year, the last millisecond of a year and the last day of year 30827.
    const ROW rows[] = {
        {1601, 1, 1, 0, 0, 0, 0, 1},       {1970, 1, 1, 0, 0, 0, 0, 4},          {2024, 2, 29, 12, 0, 0, 0, 4},
        {2000, 2, 29, 23, 59, 59, 999, 2}, {1900, 3, 1, 0, 0, 0, 1, 4},          {2023, 12, 31, 23, 59, 59, 999, 0},
        {2024, 9, 19, 15, 4, 5, 7, 4},     {30827, 12, 31, 23, 59, 59, 999, -1},
    };
    for (const ROW& row : rows) {
        // The date labels a failure, because the loop reuses the same assertions for every row.
        SCOPED_TRACE(std::to_string(row.year) + "-" + std::to_string(row.month) + "-" + std::to_string(row.day));
        const int64_t expected = MsSince1601(row.year, row.month, row.day, row.hour, row.minute, row.second, row.ms);
        // Each row is checked both ways: SYSTEMTIME to tick must equal the oracle, and tick to
        // SYSTEMTIME must give back every field.
        const GTimeTick tick(MakeSystemTime(row.year, row.month, row.day, row.hour, row.minute, row.second, row.ms));
        EXPECT_EQ(tick.Value(), expected);
        const SYSTEMTIME back = GTimeTick(expected);
        EXPECT_EQ(back.wYear, row.year);
        EXPECT_EQ(back.wMonth, row.month);
        EXPECT_EQ(back.wDay, row.day);
        EXPECT_EQ(back.wHour, row.hour);
        EXPECT_EQ(back.wMinute, row.minute);
        EXPECT_EQ(back.wSecond, row.second);
        EXPECT_EQ(back.wMilliseconds, row.ms);
        // The weekday is checked only for rows that give one.
        if (row.dayOfWeek >= 0) {
            EXPECT_EQ(back.wDayOfWeek, row.dayOfWeek);
        }
        // The TIMESTAMP_STRUCT conversion is also checked; its fraction field is expected to equal
        // the millisecond count itself.
        const TIMESTAMP_STRUCT stamp = GTimeTick(expected);
        EXPECT_EQ(stamp.year, row.year);
        EXPECT_EQ(stamp.second, row.second);
        EXPECT_EQ(stamp.fraction, unsigned(row.ms));
    }
    // The last FILETIME there is.
    const SYSTEMTIME last = GTimeTick(int64_t(0x7FFFFFFFFFFFFFFFll / 10000));
    // The largest signed 64-bit FILETIME, divided by 10000, is expected to break down to
    // 30828-09-14 02:48:05.477.
    EXPECT_EQ(last.wYear, 30828);
    EXPECT_EQ(last.wMonth, 9);
    EXPECT_EQ(last.wDay, 14);
    EXPECT_EQ(last.wHour, 2);
    EXPECT_EQ(last.wMinute, 48);
    EXPECT_EQ(last.wSecond, 5);
    EXPECT_EQ(last.wMilliseconds, 477);
}

// A SYSTEMTIME with any field out of range gives a tick of zero, never a clamped or rolled-over
// date.
TEST(GTimeTickConversion, RejectedSystemTimesGiveZero)
{
    // Each entry breaks exactly one field: 29 February in a common year, 30 February, 31 April,
    // month 13, month 0, day 0, a year before 1601, hour 24, minute 60, second 60 and 1000
    // milliseconds.
    const SYSTEMTIME rejected[] = {
        MakeSystemTime(2023, 2, 29),
        MakeSystemTime(2024, 2, 30),
        MakeSystemTime(2024, 4, 31),
        MakeSystemTime(2024, 13, 1),
        MakeSystemTime(2024, 0, 1),
        MakeSystemTime(2024, 1, 0),
        MakeSystemTime(1600, 12, 31),
        MakeSystemTime(2024, 1, 1, 24),
        MakeSystemTime(2024, 1, 1, 0, 60),
        MakeSystemTime(2024, 1, 1, 0, 0, 60),
        MakeSystemTime(2024, 1, 1, 0, 0, 0, 1000),
    };
    for (const SYSTEMTIME& time : rejected) {
        // Wine takes 29 February of any year (Windows does not).
        if (RunningUnderWine() && time.wMonth == 2 && time.wDay == 29)
            continue;
        // The label includes the time fields, because several entries share the date 2024-01-01.
        SCOPED_TRACE(std::to_string(time.wYear) + "-" + std::to_string(time.wMonth) + "-" + std::to_string(time.wDay) +
                     " " + std::to_string(time.wHour) + ":" + std::to_string(time.wMinute) + ":" +
                     std::to_string(time.wSecond) + "." + std::to_string(time.wMilliseconds));
        // Zero is also the valid tick of 1601-01-01 00:00:00.000, so a result of zero alone cannot
        // tell a rejected input from that instant.
        EXPECT_EQ(GTimeTick(time).Value(), 0);
    }
    // The day of week is not checked.
    SYSTEMTIME odd = MakeSystemTime(2024, 9, 19);
    // 2024-09-19 is a Thursday (4); giving Saturday (6) instead shows that the weekday of the
    // input is ignored.
    odd.wDayOfWeek = 6;
    EXPECT_EQ(GTimeTick(odd).Value(), MsSince1601(2024, 9, 19));
}

// Ticks are signed, so subtraction can go below zero and the comparison operators order values as
// signed numbers.
TEST(GTimeTickConversion, ArithmeticAndOrderOnSignedValues)
{
    // The two instants straddle a leap February.
    const GTimeTick early(MsSince1601(2024, 1, 1)), late(MsSince1601(2024, 3, 1));
    const GTimeTick span = late - early;
    // January's 31 days plus February's 29 give the span.
    EXPECT_EQ(span.Value(), (31 + 29) * 86400000ll) << "a leap February";
    const GTimeTick negative = early - late;
    EXPECT_EQ(negative.Value(), -span.Value());
    // Compared with the zero tick, a negative span orders below it, which an unsigned comparison
    // would not do.
    EXPECT_TRUE(negative < GTimeTick(0));
    EXPECT_TRUE(negative <= negative);
    EXPECT_TRUE(span > negative);
    EXPECT_TRUE(span >= span);
    EXPECT_FALSE(span < negative);
    EXPECT_EQ((early + span).Value(), late.Value());
    // Adding a negative tick with += subtracts, which matches early - span.
    GTimeTick sum = early;
    sum += negative;
    EXPECT_EQ(sum.Value(), (early - span).Value());
    // Beyond 32 bits both ways.
    EXPECT_EQ((GTimeTick(int64_t(0x100000000ll)) - GTimeTick(1)).Value(), 0xFFFFFFFFll);
}

// The $-token formatter over every token, both languages.
TEST(GTimeTickFormat, TokensInBothLanguages)
{
    // Each reference instant serves a case: single-digit minute, second and millisecond fields
    // show padding; a leap-day midnight; a Sunday noon at year end; a morning with a two-digit
    // millisecond value.
    const int64_t example = MsSince1601(2024, 9, 19, 15, 4, 5, 7);  // a Thursday
    const int64_t midnight = MsSince1601(2024, 2, 29);              // a leap day, Thursday
    const int64_t noon = MsSince1601(2023, 12, 31, 12, 0, 0, 0);    // a Sunday, end of year
    const int64_t morning = MsSince1601(2000, 2, 1, 9, 30, 0, 45);  // a Tuesday
    // The label feeds SCOPED_TRACE; expected holds the exact output bytes.
    struct ROW {
        const char* label;
        int64_t value;
        const char* format;
        WORD language;
        const char* expected;
    };
    // Tokens are runs of one letter between dollars, and the run length picks the form; $$ is a
    // literal dollar. An unknown letter, run length or mix, or an unclosed token, empties the
    // whole result. Language 0 is English, and the rows with 1 and with another non-zero value
    // give the same French forms.
    const ROW rows[] = {
        // The examples of the thread, trace and deletion code.
        {"iso with ms", example, "$yy$-$oo$-$dd$ $HH$:$mm$:$ss$.$tt$", 0, "2024-09-19 15:04:05.007"},
        {"stop line", example, "$www$ $dd$/$ooo$/$yy$ $HH$:$mm$:$ss$.$tt$", 0, "Thu 19/Sep/2024 15:04:05.007"},
        {"stamp", example, "$yy$$oo$$dd$_$HH$$mm$$ss$$tt$", 0, "20240919_150405007"},
        {"12-hour", example, "$h$:$mm$ $A$", 0, "3:04 PM"},
        // Year.
        {"y", example, "$y$", 0, "24"},
        {"y 2000", morning, "$y$", 0, "00"},
        {"y 1601", 0, "$y$|$yy$", 0, "01|1601"},
        {"yy", example, "$yy$", 0, "2024"},
        // Month.
        {"o", example, "$o$", 0, "9"},
        {"oo", morning, "$oo$", 0, "02"},
        {"ooo en", morning, "$ooo$", 0, "Feb"},
        {"oooo en Febuary", morning, "$oooo$", 0, "Febuary"},
        {"ooo fr", morning, "$ooo$", 1, "f\xe9v"},
        {"oooo fr", morning, "$oooo$", 1, "f\xe9vrier"},
        {"oooo fr any non-zero", morning, "$oooo$", 0x40C, "f\xe9vrier"},
        {"june en", MsSince1601(2021, 6, 1), "$ooo$ $oooo$", 0, "Jun June"},
        {"june fr", MsSince1601(2021, 6, 1), "$ooo$ $oooo$", 1, "jun juin"},
        {"july fr", MsSince1601(2021, 7, 4), "$ooo$ $oooo$", 1, "jul juillet"},
        {"august fr", MsSince1601(2021, 8, 22), "$ooo$ $oooo$", 1, "ao\xfb ao\xfbt"},
        {"december fr", MsSince1601(2021, 12, 23), "$ooo$ $oooo$", 1,
         "d\xe9"
         "c d\xe9"
         "cembre"},
        {"december en", MsSince1601(2021, 12, 23), "$ooo$ $oooo$", 0, "Dec December"},
        {"may fr", MsSince1601(2021, 5, 12), "$ooo$ $oooo$", 1, "mai mai"},
        {"january en", 0, "$ooo$ $oooo$", 0, "Jan January"},
        // Day and ordinals.
        {"d", morning, "$d$", 0, "1"},
        {"dd", morning, "$dd$", 0, "01"},
        {"ddd 1st", morning, "$ddd$", 0, "1st"},
        {"dddd 1st", morning, "$dddd$", 0, "1st"},
        {"1er", morning, "$ddd$ $dddd$", 1, "1er 1er"},
        {"2nd", MsSince1601(2021, 2, 2), "$dddd$", 0, "2nd"},
        {"2 fr", MsSince1601(2021, 2, 2), "$dddd$", 1, "2"},
        {"3rd", MsSince1601(2024, 1, 3), "$dddd$", 0, "3rd"},
        {"11th", MsSince1601(2021, 11, 11), "$dddd$", 0, "11th"},
        {"12th", MsSince1601(2021, 5, 12), "$dddd$", 0, "12th"},
        {"13th", MsSince1601(2021, 3, 13), "$dddd$", 0, "13th"},
        {"19th", example, "$dddd$", 0, "19th"},
        {"21st", MsSince1601(2024, 1, 21), "$dddd$", 0, "21st"},
        {"22nd", MsSince1601(2021, 8, 22), "$dddd$", 0, "22nd"},
        {"23rd", MsSince1601(2021, 12, 23), "$dddd$", 0, "23rd"},
        {"29th leap", midnight, "$dddd$ $oooo$", 0, "29th Febuary"},
        {"31st", noon, "$dddd$", 0, "31st"},
        {"31 fr", noon, "$dddd$", 1, "31"},
        // Day of week.
        {"w", example, "$w$", 0, "4"},
        {"w sunday", noon, "$w$", 0, "0"},
        {"ww", example, "$ww$", 0, "Thursday"},
        {"www", example, "$www$", 0, "Thu"},
        {"wwww", example, "$wwww$", 0, "Thursday"},
        {"ww fr", example, "$ww$ $www$ $wwww$", 1, "jeudi jeu jeudi"},
        {"sunday fr", noon, "$wwww$ $www$", 1, "dimanche dim"},
        {"monday 1601", 0, "$wwww$ $www$ $w$", 0, "Monday Mon 1"},
        {"monday 1601 fr", 0, "$wwww$", 1, "lundi"},
        {"tuesday fr", morning, "$wwww$", 1, "mardi"},
        {"wednesday fr", MsSince1601(2021, 5, 12), "$wwww$ $www$", 1, "mercredi mer"},
        {"saturday", MsSince1601(2021, 3, 13), "$wwww$ $wwww$", 0, "Saturday Saturday"},
        {"saturday fr", MsSince1601(2021, 3, 13), "$wwww$", 1, "samedi"},
        {"friday", MsSince1601(2024, 9, 20), "$wwww$|$wwww$", 1, "vendredi|vendredi"},
        {"thursday 1970", MsSince1601(1970, 1, 1), "$wwww$", 0, "Thursday"},
        // Hours at midnight, in the morning, at noon and after.
        {"midnight", midnight, "$h$|$hh$|$H$|$HH$|$HHH$|$a$|$A$", 0, "12|12|0|00|24|am|AM"},
        {"morning", morning, "$h$|$hh$|$H$|$HH$|$HHH$|$a$|$A$", 0, "9|09|9|09|9|am|AM"},
        {"noon", noon, "$h$|$hh$|$H$|$HH$|$HHH$|$a$|$A$", 0, "12|12|12|12|12|pm|PM"},
        {"afternoon", example, "$h$|$hh$|$H$|$HH$|$HHH$|$a$|$A$", 1, "3|03|15|15|15|pm|PM"},
        {"last ms before noon", noon - 1, "$h$ $a$", 0, "11 am"},
        // Minutes, seconds, milliseconds.
        {"m mm", example, "$m$ $mm$", 0, "4 04"},
        {"s ss", example, "$s$ $ss$", 0, "5 05"},
        {"t tt", example, "$t$ $tt$", 0, "7 007"},
        {"t tt 45", morning, "$t$ $tt$", 0, "45 045"},
        {"end of year", noon + 12 * 3600000ll - 1, "$yy$-$oo$-$dd$ $HH$:$mm$:$ss$.$tt$", 0, "2023-12-31 23:59:59.999"},
        {"next ms", noon + 12 * 3600000ll, "$yy$-$oo$-$dd$ $HH$:$mm$:$ss$.$tt$", 0, "2024-01-01 00:00:00.000"},
        {"end of february", MsSince1601(2023, 3, 1) - 1, "$dd$/$oo$ $HH$:$mm$:$ss$.$tt$", 0, "28/02 23:59:59.999"},
        {"end of leap february", MsSince1601(2024, 3, 1) - 1, "$dd$/$oo$", 0, "29/02"},
        {"1900 was no leap year", MsSince1601(1900, 3, 1) - 1, "$dd$/$oo$/$yy$", 0, "28/02/1900"},
        {"end of april", MsSince1601(2023, 5, 1) - 1, "$dd$/$oo$", 0, "30/04"},
        {"1970", MsSince1601(1970, 1, 1), "$yy$-$oo$-$dd$ $HH$:$mm$:$ss$.$tt$", 0, "1970-01-01 00:00:00.000"},
        {"1601", 0, "$yy$-$oo$-$dd$ $HH$:$mm$:$ss$.$tt$", 0, "1601-01-01 00:00:00.000"},
        // A positive duration reads as a time of 1601-01-01.
        {"duration", 3723004, "$HH$:$mm$:$ss$.$tt$", 0, "01:02:03.004"},
        // A negative one has no date: numbers are zeros, names are invalid.
        {"negative numbers", -5000, "$H$:$mm$:$ss$.$tt$ $yy$/$o$/$d$ $w$", 0, "0:00:00.000 00/0/0 0"},
        {"negative month name", -5000, "$HH$ $oooo$", 0, ""},
        {"negative month fr", -1, "$ooo$", 1, ""},
        {"negative ordinal", -1, "$dddd$", 0, "0th"},
        // Dollars and plain text.
        {"dollar", example, "$$", 0, "$"},
        {"dollars around", example, "a$$b $HH$$$", 0, "a$b 15$"},
        {"no token", example, "plain text, no token", 0, "plain text, no token"},
        {"empty", example, "", 0, ""},
        {"latin-1 text kept", example, "\xe9t\xe9 $yy$", 1, "\xe9t\xe9 2024"},
        // Invalid formats: the whole result is empty.
        {"yyy", example, "x $yyy$", 0, ""},
        {"ooooo", example, "$ooooo$", 0, ""},
        {"ddddd", example, "$ddddd$", 0, ""},
        {"wwwww", example, "$wwwww$", 0, ""},
        {"hhh", example, "$hhh$", 0, ""},
        {"HHHH", example, "$HHHH$", 0, ""},
        {"aa", example, "$aa$", 0, ""},
        {"AA", example, "$AA$", 0, ""},
        {"mmm", example, "$mmm$", 0, ""},
        {"sss", example, "$sss$", 0, ""},
        {"ttt", example, "$ttt$", 0, ""},
        {"x", example, "$HH$ $x$", 0, ""},
        {"M", example, "$M$", 0, ""},
        {"blank", example, "$ $", 0, ""},
        {"lone dollar at the end", example, "$HH$:$mm$ $", 0, ""},
        {"three dollars", example, "$$$", 0, ""},
        {"unclosed", example, "$oo", 0, ""},
        {"closed by another letter", example, "$oom$", 0, ""},
        {"mixed run", example, "$yo$", 0, ""},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        // FormatDate's result is compared in full, so an extra or missing character fails the row.
        EXPECT_EQ(Format(row.value, row.format, row.language), row.expected);
    }
}

// CountCharRepeat counts how many times the first character repeats at the start of the text,
// case-sensitively; empty text counts 0, and yYy counts 1.
TEST(GTimeTickFormat, CountCharRepeat)
{
    EXPECT_EQ(CountCharRepeat(""), 0);
    EXPECT_EQ(CountCharRepeat("y"), 1);
    EXPECT_EQ(CountCharRepeat("yyy$"), 3);
    EXPECT_EQ(CountCharRepeat("yYy"), 1);
    GSTRING view;
    // The view covers only the first three characters, so the count stops at 3 even though a
    // fourth o follows in memory.
    view.Attach("oooox", 3);  // a view counts within its length
    EXPECT_EQ(CountCharRepeat(view), 3);
}

// ToText always uses year-month-day hour:minute:second, with milliseconds appended only when
// asked.
TEST(GTimeTickFormat, ToText)
{
    const GTimeTick example(MsSince1601(2024, 9, 19, 15, 4, 5, 7));
    EXPECT_EQ(Text(example.ToText(false)), "2024-09-19 15:04:05");
    EXPECT_EQ(Text(example.ToText(true)), "2024-09-19 15:04:05.007");
    EXPECT_EQ(Text(GTimeTick(0).ToText(true)), "1601-01-01 00:00:00.000");
    // A negative tick has no date, so the year is printed as a zero padded with spaces to four
    // places and every other field as zeros.
    EXPECT_EQ(Text(GTimeTick(-1).ToText(false)), "   0-00-00 00:00:00") << "no date: zeros";
}

TEST(GTimeTickFormat, NowTextAndStamp)
{
    // The Now functions read local time, so LocalTime readings taken before and after bound what
    // they return.
    const GTimeTick before = GTimeTick::LocalTime();
    const std::string text = Text(GTimeTick::NowText(false));
    const std::string withMs = Text(GTimeTick::NowText(true));
    const std::string stamp = Text(GTimeTick::NowStamp(false));
    const std::string iso = Text(GTimeTick::NowStamp(true));
    const GTimeTick after = GTimeTick::LocalTime();
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"))) << text;
    EXPECT_TRUE(
        std::regex_match(withMs, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}")))
        << withMs;
    // The stamp holds 8 date digits, an underscore and 9 time digits, 18 characters in all.
    ASSERT_EQ(stamp.size(), 18u);
    // The stamp is wrapped as x.<stamp>.del and matched as a whole file name against the pattern.
    EXPECT_TRUE(GSTRING::Match(("x." + stamp + ".del").c_str(), "*.########_#########.del", false)) << stamp;
    // The ISO stamp is 8 digits, a T and 9 digits.
    EXPECT_TRUE(std::regex_match(iso, std::regex("[0-9]{8}T[0-9]{9}"))) << iso;
    // The stamp is the local time between the two readings.
    const std::string low = Text(before.FormatDate("$yy$$oo$$dd$_$HH$$mm$$ss$$tt$", 0));
    const std::string high = Text(after.FormatDate("$yy$$oo$$dd$_$HH$$mm$$ss$$tt$", 0));
    EXPECT_LE(low, stamp);
    EXPECT_LE(stamp, high);
}

TEST(GTimeTickClock, LocalAndUtcAgreeWithToLocal)
{
    const GTimeTick utc = GTimeTick::SystemTime();
    const GTimeTick local = GTimeTick::LocalTime();
    GTimeTick converted = utc;
    converted.ToLocal();
    // Readings a moment apart: the zone offset is whole minutes.
    const int64_t gap = (local - converted).Value();
    EXPECT_LT(gap < 0 ? -gap : gap, 60000)
        << "local " << Text(local.ToText(true)) << ", converted " << Text(converted.ToText(true));
    // The UTC reading, converted to SYSTEMTIME, must lie in 2024 or later, which checks that the
    // clock is read at all.
    const SYSTEMTIME now = utc;
    EXPECT_GE(now.wYear, 2024);
    EXPECT_GT(utc.Value(), MsSince1601(2024, 1, 1));
}

#if !defined(_WIN32)
// A zone with summer time, given as a rule so that no zone data is needed.
TEST(GTimeTickClock, ToLocalFollowsTheZoneAndItsSummerTime)
{
    // TZ is copied before setenv, because the pointer getenv returns may not survive the change;
    // restoring it keeps other tests in their own zone.
    const char* saved = getenv("TZ");
    const std::string keep = saved ? saved : "";
    // A POSIX rule: standard time is one hour east of UTC, and summer time runs from the last
    // Sunday of March to the last Sunday of October at 03:00.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // tzset makes the C library read the new TZ before ToLocal uses it.
    tzset();
    GTimeTick winter(MsSince1601(2024, 1, 1, 12));
    GTimeTick summer(MsSince1601(2024, 7, 1, 12));
    GTimeTick lateNight(MsSince1601(2023, 12, 31, 23, 30));
    // In January only the standard hour is added: 12:00 UTC becomes 13:00.
    EXPECT_EQ(winter.ToLocal().Value(), MsSince1601(2024, 1, 1, 13));
    // In July summer time adds another hour: 12:00 UTC becomes 14:00.
    EXPECT_EQ(summer.ToLocal().Value(), MsSince1601(2024, 7, 1, 14));
    // 23:30 UTC on New Year's Eve crosses into the next day, month, year and weekday; 2024-01-01
    // was a Monday.
    EXPECT_EQ(Text(lateNight.ToLocal().FormatDate("$yy$-$oo$-$dd$ $HH$:$mm$ $wwww$", 0)), "2024-01-01 00:30 Monday");
    // The saved zone is restored, or TZ is removed if it was unset.
    if (saved)
        setenv("TZ", keep.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
#endif

TEST(GTimeTickClock, TickCountMovesForward)
{
    const GTimeTick first = GTimeTick::TickCount();
    const GTimeTick second = GTimeTick::TickCount();
    // The tick count is positive and never goes backward between two reads.
    EXPECT_GT(first.Value(), 0);
    EXPECT_LE(first, second);
}

TEST(GTimeTickClock, TickCountIsThePlatformsTickCount)
{
    // Two platform reads taken around the call must bound the tick, which shows TickCount returns
    // the same millisecond count.
    const uint64_t before = PlatformGetTickCount64();
    const GTimeTick now = GTimeTick::TickCount();
    const uint64_t after = PlatformGetTickCount64();
    EXPECT_LE(before, uint64_t(now.Value()));
    EXPECT_LE(uint64_t(now.Value()), after);
}

// Waits, spinning, until the tick count has moved by at least ms.
static void SpinFor(int64_t ms)
{
    // The loop busy-waits rather than sleeping, so the measured time is at least ms with no
    // rounding from a sleep.
    const GTimeTick start = GTimeTick::TickCount();
    while ((GTimeTick::TickCount() - start).Value() < ms) {
    }
}

TEST(GChronometre, MeasuresRunningSegments)
{
    // A new GCHRONOMETRE reads zero before Start.
    GCHRONOMETRE watch;
    EXPECT_EQ(watch.GetTime().Value(), 0) << "not started";
    const GTimeTick before = GTimeTick::TickCount();
    watch.Start();
    SpinFor(30);
    const GTimeTick first = watch.GetTime();
    const GTimeTick between = GTimeTick::TickCount();
    // The first reading is at least the 30 ms spun and at most the whole time elapsed since just
    // before Start.
    EXPECT_GE(first.Value(), 30);
    EXPECT_LE(first.Value(), (between - before).Value());
    SpinFor(20);
    const GTimeTick second = watch.GetTime();
    const GTimeTick after = GTimeTick::TickCount();
    // The second call adds only the time since the first one.
    EXPECT_GE((second - first).Value(), 20);
    EXPECT_LE((second - first).Value(), (after - before).Value());
    EXPECT_LE(second.Value(), (after - before).Value());

    const GTimeTick restart = GTimeTick::TickCount();
    // Start on a running watch measures again from zero instead of adding to the earlier total.
    watch.Start();  // not paused: a fresh measurement
    const GTimeTick fresh = watch.GetTime();
    EXPECT_LE(fresh.Value(), (GTimeTick::TickCount() - restart).Value());

    // Reset sets the reading to zero and stops the watch, so later GetTime calls stay at zero
    // while time passes.
    watch.Reset();
    EXPECT_EQ(watch.GetTime().Value(), 0);
    SpinFor(5);
    EXPECT_EQ(watch.GetTime().Value(), 0) << "reset stops it";
}

TEST(ConvertShortDateShortTime, FormatFirstThenTheLocale)
{
    const SYSTEMTIME time = MakeSystemTime(2024, 9, 19, 15, 4, 5, 7);
    // A valid format is used as given; language 1 gives the French month name and a bare day
    // number, and false leaves the time unconverted.
    EXPECT_EQ(Text(ConvertShortDateShortTimeToString(time, "$dddd$ $oooo$ $HH$:$mm$", 1, false)), "19 septembre 15:04");
    GTimeTick local(time);
    local.ToLocal();
    // With true, the time is first converted to local time, exactly as ToLocal on a tick does.
    EXPECT_EQ(Text(ConvertShortDateShortTimeToString(time, "$yy$-$oo$-$dd$ $HH$:$mm$", 0, true)),
              Text(local.FormatDate("$yy$-$oo$-$dd$ $HH$:$mm$", 0)));

    // No format, or an invalid one: the locale's short date, a blank and
    // the short time without seconds.
    char date[256], clock[256];
    // The platform helpers write the locale's short date and short time; a positive return is
    // taken as success.
    ASSERT_GT(PortGetShortDate(&time, date, sizeof date), 0u);
    ASSERT_GT(PortGetShortTime(&time, clock, sizeof clock), 0u);
    const std::string expected = std::string(date) + " " + clock;
    EXPECT_EQ(Text(ConvertShortDateShortTimeToString(time, "", 0, false)), expected);
    // An invalid format falls back to the same locale text as an empty one.
    EXPECT_EQ(Text(ConvertShortDateShortTimeToString(time, "$yyy$", 0, false)), expected);
    // The input is 15:04:05, so 05 must be absent from the short time and 04 present; the date
    // must contain the day, 19.
    EXPECT_EQ(std::string(clock).find("05"), std::string::npos) << "no seconds: " << clock;
    EXPECT_NE(std::string(clock).find("04"), std::string::npos) << clock;
    EXPECT_NE(std::string(date).find("19"), std::string::npos) << date;
#if !defined(_WIN32)
    // The C locale's forms, when the environment asks for no other.
    const char* names[] = {"LC_ALL", "LC_TIME", "LANG"};
    // The first non-empty variable among LC_ALL, LC_TIME and LANG, in that order, decides which
    // locale applies.
    std::string chosen;
    for (const char* name : names)
        if (getenv(name) && *getenv(name)) {
            chosen = getenv(name);
            break;
        }
    // Only the C or POSIX locale has a known fixed form: month/day/two-digit year and 24-hour
    // HH:MM.
    if (chosen.empty() || chosen == "C" || chosen == "POSIX" || chosen.rfind("C.", 0) == 0) {
        EXPECT_EQ(expected, "09/19/24 15:04");
    }
#endif
    // Made local first when asked.
    SYSTEMTIME shown = time;
    // The expected local text is built independently, by converting with PortSystemTimeToLocal
    // before asking the locale.
    ASSERT_PORT_OK(PortSystemTimeToLocal(&time, &shown));
    ASSERT_GT(PortGetShortDate(&shown, date, sizeof date), 0u);
    ASSERT_GT(PortGetShortTime(&shown, clock, sizeof clock), 0u);
    EXPECT_EQ(Text(ConvertShortDateShortTimeToString(time, "", 0, true)), std::string(date) + " " + clock);
}
