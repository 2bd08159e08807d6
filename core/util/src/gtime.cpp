// GTimeTick: conversions, arithmetic helpers, the $-token date formatter;
// GCHRONOMETRE; ConvertShortDateShortTimeToString.
#include "gtime.h"

#include "debug.h"
#include "platform.h"
#include "port/gport.h"
#include "rf.h"
#include "snprintf.h"

// Language that NowText and NowStamp pass to FormatDate; any nonzero value selects the French
// names and 0 the English ones.
WORD g_dateLanguage = 0;

namespace {

const char MODULE[] = "GTIME";
// FILETIME counts 100-nanosecond units, so 10000 of them make one millisecond; GTimeTick values
// are milliseconds.
constexpr int64_t TICKS_PER_MILLISECOND = 10000;

// English, then French in Latin-1.
const char* const MONTHS[2][12] = {
    {"January", "Febuary", "March", "April", "May", "June", "July", "August", "September", "October", "November",
     "December"},
    {"janvier", "f\xe9vrier", "mars", "avril", "mai", "juin", "juillet", "ao\xfbt", "septembre", "octobre", "novembre",
     "d\xe9"
     "cembre"},
};
// The three-letter forms that are not the first three bytes of the name.
const char* const FRENCH_SHORT_JUNE = "jun";
const char* const FRENCH_SHORT_JULY = "jul";

// Indexed by Language() and then by wDayOfWeek, where 0 is Sunday.
const char* const WEEKDAYS[2][7] = {
    {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"},
    {"dimanche", "lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi"},
};

// Maps any nonzero language to row 1 of MONTHS and WEEKDAYS and 0 to row 0, so an unknown code
// never indexes past the tables.
int Language(WORD language) { return language ? 1 : 0; }

// %hd takes an int (a short promoted): never a long, which is wider on LP64.
void AppendNumber(GSTRING& text, const char* format, int value)
{
    // Formats into a fixed buffer before appending; 32 bytes hold any int with the short suffixes
    // used here, such as "%hdth".
    char buffer[32];
    GSnprintf(buffer, sizeof buffer, format, value);
    text += buffer;
}

// The first three bytes of a name.
void AppendShort(GSTRING& text, const char* name)
{
    // Zero-filled so the copy stays terminated when the name is shorter than three bytes; the loop
    // stops at the name's own terminator.
    char buffer[4] = {0, 0, 0, 0};
    for (int i = 0; i < 3 && name[i]; ++i)
        buffer[i] = name[i];
    text += buffer;
}

// The all-zero SYSTEMTIME stands for a value with no date; its month 0 makes AppendMonth reject
// the name forms.
SYSTEMTIME ZeroTime()
{
    SYSTEMTIME time;
    memset(&time, 0, sizeof time);
    return time;
}

}  // namespace

// ---------------------------------------------------------- conversions

GTimeTick::GTimeTick(const FILETIME& time)
    : m_value(int64_t(uint64_t(time.dwHighDateTime) << 32 | time.dwLowDateTime) / TICKS_PER_MILLISECOND)
{
}

// m_value starts at 0 and stays 0 when the platform conversion fails; otherwise the FILETIME
// constructor divides the 100-ns count down to whole milliseconds.
GTimeTick::GTimeTick(const SYSTEMTIME& time) : m_value(0)
{
    FILETIME file;
    if (PortSystemTimeToFileTime(&time, &file))
        *this = GTimeTick(file);
}

// Truncates toward zero after scaling to milliseconds: 1.5 gives 1500, 0.0009 gives 0.
GTimeTick GTimeTick::Seconds(double seconds) { return GTimeTick(int64_t(seconds * 1000)); }

GTimeTick GTimeTick::Minutes(double minutes) { return GTimeTick(int64_t(minutes * 60 * 1000)); }

// Built from the local wall-clock fields, so the value counts milliseconds from the FILETIME epoch
// in local time rather than UTC.
GTimeTick GTimeTick::LocalTime()
{
    SYSTEMTIME now;
    PortGetLocalSystemTime(&now);
    return GTimeTick(now);
}

GTimeTick GTimeTick::SystemTime()
{
    SYSTEMTIME now;
    PortGetUtcSystemTime(&now);
    return GTimeTick(now);
}

// The platform's 64-bit tick count (milliseconds since start-up).
GTimeTick GTimeTick::TickCount() { return GTimeTick(int64_t(PlatformGetTickCount64())); }

// Reads the current value as UTC, converts its fields to local time and rebuilds the value; when
// the platform conversion fails the value is left as it was.
GTimeTick& GTimeTick::ToLocal()
{
    const SYSTEMTIME utc = *this;
    SYSTEMTIME local;
    if (PortSystemTimeToLocal(&utc, &local))
        *this = GTimeTick(local);
    return *this;
}

// Scales milliseconds back to 100-ns units and splits them into the two 32-bit halves;
// sub-millisecond parts dropped on construction are not restored.
GTimeTick::operator FILETIME() const
{
    const uint64_t ticks = uint64_t(m_value) * uint64_t(TICKS_PER_MILLISECOND);
    FILETIME time;
    time.dwLowDateTime = DWORD(ticks);
    time.dwHighDateTime = DWORD(ticks >> 32);
    return time;
}

GTimeTick::operator SYSTEMTIME() const
{
    const FILETIME file = *this;
    SYSTEMTIME time;
    // A negative value (top bit set) or one whose 100-ns count overflows has
    // no date: all fields 0.
    if (m_value < 0 || m_value > INT64_MAX / TICKS_PER_MILLISECOND || !PortFileTimeToSystemTime(&file, &time))
        return ZeroTime();
    return time;
}

// Copies the SYSTEMTIME fields with fraction carrying the milliseconds, kept in 0 to 999; a value
// with no date gives an all-zero stamp.
GTimeTick::operator TIMESTAMP_STRUCT() const
{
    const SYSTEMTIME time = *this;
    TIMESTAMP_STRUCT stamp;
    stamp.year = int16_t(time.wYear);
    stamp.month = time.wMonth;
    stamp.day = time.wDay;
    stamp.hour = time.wHour;
    stamp.minute = time.wMinute;
    stamp.second = time.wSecond;
    stamp.fraction = time.wMilliseconds % 1000;
    return stamp;
}

// ----------------------------------------------------------------- text

int CountCharRepeat(const GSTRING& text)
{
    const char* data = nullptr;
    int length = 0;
    text.GetData(data, length);
    int count = 0;
    while (count < length && data[count] == data[0])
        ++count;
    return count;
}

// Count 1 gives the year modulo 100 in two digits, count 2 the whole year padded to at least two
// digits; any other count returns false.
bool GTimeTick::AppendYear(GSTRING& text, int count) const
{
    const SYSTEMTIME time = *this;
    if (count == 1)
        AppendNumber(text, "%02hd", int(time.wYear % 100));
    else if (count == 2)
        AppendNumber(text, "%02hd", int(time.wYear));
    else
        return false;
    return true;
}

// Counts 1 and 2 give the month number, unpadded or padded to two digits; 3 gives the short name
// and 4 the full name. The name forms fail for a month outside 1 to 12.
bool GTimeTick::AppendMonth(GSTRING& text, int count, WORD language) const
{
    const SYSTEMTIME time = *this;
    switch (count) {
    case 1: AppendNumber(text, "%hd", int(time.wMonth)); return true;
    case 2: AppendNumber(text, "%02hd", int(time.wMonth)); return true;
    case 3:
    case 4: break;
    default: return false;
    }
    if (time.wMonth < 1 || time.wMonth > 12)
        return false;
    const int lang = Language(language);
    const char* name = MONTHS[lang][time.wMonth - 1];
    // French June and July get their own short forms because the first three bytes of "juin" and
    // "juillet" would both be "jui".
    if (count == 4)
        text += name;
    else if (lang == 1 && time.wMonth == 6)
        text += FRENCH_SHORT_JUNE;
    else if (lang == 1 && time.wMonth == 7)
        text += FRENCH_SHORT_JULY;
    else
        AppendShort(text, name);
    return true;
}

// Counts 3 and 4 both give the ordinal form. English writes 1st, 2nd, 3rd, 21st, 22nd, 23rd, 31st
// and th for the rest, 11 to 13 included; French writes "1er" for the first and the bare number
// otherwise.
bool GTimeTick::AppendDay(GSTRING& text, int count, WORD language) const
{
    const SYSTEMTIME time = *this;
    const int day = time.wDay;
    switch (count) {
    case 1: AppendNumber(text, "%hd", day); return true;
    case 2: AppendNumber(text, "%02hd", day); return true;
    case 3:
    case 4: break;
    default: return false;
    }
    if (Language(language)) {
        if (day == 1)
            text += "1er";
        else
            AppendNumber(text, "%hd", day);
    } else if (day == 1)
        text += "1st";
    else if (day == 21 || day == 31)
        AppendNumber(text, "%hdst", day);
    else if (day == 2 || day == 22)
        AppendNumber(text, "%hdnd", day);
    else if (day == 3 || day == 23)
        AppendNumber(text, "%hdrd", day);
    else
        AppendNumber(text, "%hdth", day);
    return true;
}

// Count 1 gives the weekday number, 0 for Sunday; counts 2 and 4 give the full name and 3 its
// first three bytes. A weekday above 6 fails the name forms.
bool GTimeTick::AppendWeekDay(GSTRING& text, int count, WORD language) const
{
    const SYSTEMTIME time = *this;
    if (count == 1) {
        AppendNumber(text, "%hd", int(time.wDayOfWeek));
        return true;
    }
    if (count < 2 || count > 4 || time.wDayOfWeek > 6)
        return false;
    const char* name = WEEKDAYS[Language(language)][time.wDayOfWeek];
    if (count == 3)
        AppendShort(text, name);
    else
        text += name;
    return true;
}

// In 12-hour mode hours 0 and 12 both show as 12 and only counts 1 and 2 are valid. In 24-hour
// mode count 3 shows midnight as 24, unpadded: 00:15 gives "24", 09:00 gives "9".
bool GTimeTick::AppendHour(GSTRING& text, int count, bool twentyFour) const
{
    const SYSTEMTIME time = *this;
    int hour = time.wHour;
    if (!twentyFour) {
        if (count > 2)
            return false;
        hour %= 12;
        if (hour == 0)
            hour = 12;
    } else if (count == 3) {
        if (hour == 0)
            hour = 24;
        count = 1;
    }
    if (count == 1)
        AppendNumber(text, "%hd", hour);
    else if (count == 2)
        AppendNumber(text, "%02hd", hour);
    else
        return false;
    return true;
}

// Hours 0 to 11 give AM and 12 to 23 PM; it never fails, and FormatDate accepts it only with a
// count of 1.
bool GTimeTick::AppendMidDay(GSTRING& text, bool upperCase) const
{
    const SYSTEMTIME time = *this;
    if (time.wHour < 12)
        text += upperCase ? "AM" : "am";
    else
        text += upperCase ? "PM" : "pm";
    return true;
}

bool GTimeTick::AppendMinute(GSTRING& text, int count) const
{
    const SYSTEMTIME time = *this;
    if (count < 1 || count > 2)
        return false;
    AppendNumber(text, count == 1 ? "%hd" : "%02hd", int(time.wMinute));
    return true;
}

bool GTimeTick::AppendSecond(GSTRING& text, int count) const
{
    const SYSTEMTIME time = *this;
    if (count < 1 || count > 2)
        return false;
    AppendNumber(text, count == 1 ? "%hd" : "%02hd", int(time.wSecond));
    return true;
}

// Count 2 pads the milliseconds to three digits, so 7 gives "007"; count 1 gives "7".
bool GTimeTick::AppendTick(GSTRING& text, int count) const
{
    const SYSTEMTIME time = *this;
    if (count < 1 || count > 2)
        return false;
    AppendNumber(text, count == 1 ? "%hd" : "%03hd", int(time.wMilliseconds));
    return true;
}

// Copies text up to each '$', which opens a field: a run of one repeated letter closed by another
// '$', or "$$" for a literal dollar. Any malformed, unknown or rejected field empties the whole
// result instead of leaving it partial. For day 5 of month 3, "$dd$/$oo$" finds 'd' twice at i 0,
// close is 3 and holds '$', AppendDay writes "05", i moves to 4, and the rest yields "05/03".
GSTRING GTimeTick::FormatDate(const GSTRING& format, WORD language) const
{
    RF rf("GTimeTick::FormatDate", RF::RF_ALLOW_RESULT_OBJECT);
    try {
        try {
            const char* text = nullptr;
            int length = 0;
            format.GetData(text, length);
            GSTRING result;
            int i = 0;
            while (i < length) {
                if (text[i] != '$') {
                    result += text[i++];
                    continue;
                }
                // A lone '$' at the end of the format has no field letter.
                if (i + 1 >= length)
                    return GSTRING();
                const char field = text[i + 1];
                if (field == '$') {
                    result += '$';
                    i += 2;
                    continue;
                }
                GSTRING rest;
                rest.Attach(text + i + 1, length - i - 1);
                const int count = CountCharRepeat(rest);
                // close is the index just past the letter run and must hold the closing '$': "$yy"
                // at the end gives close equal to length and an empty result.
                const int close = i + 1 + count;
                if (close >= length || text[close] != '$')
                    return GSTRING();
                bool valid = false;
                switch (field) {
                case 'y': valid = AppendYear(result, count); break;
                case 'o': valid = AppendMonth(result, count, language); break;
                case 'd': valid = AppendDay(result, count, language); break;
                case 'w': valid = AppendWeekDay(result, count, language); break;
                case 'h': valid = AppendHour(result, count, false); break;
                case 'H': valid = AppendHour(result, count, true); break;
                case 'a':
                case 'A': valid = count == 1 && AppendMidDay(result, field == 'A'); break;
                case 'm': valid = AppendMinute(result, count); break;
                case 's': valid = AppendSecond(result, count); break;
                case 't': valid = AppendTick(result, count); break;
                default: break;
                }
                if (!valid)
                    return GSTRING();
                i = close + 1;
            }
            return result;
        }
        catch (...) {
            // Records where the exception was caught and rethrows it to the outer handler.
            GTraceCaughtException(__FILE__, __LINE__);
            throw;
        }
    }
    catch (...) {
        // Any exception ends as an empty string, the same result a malformed format gives, so
        // callers never see it thrown.
        DebugTraceInfo(__FILE__, __LINE__, MODULE, "GTime::FormatDate crashed");
        return GSTRING();
    }
}

// Fixed layout from the TIMESTAMP_STRUCT: a value with no date prints "   0-00-00 00:00:00", the
// year padded with spaces to width four.
GSTRING GTimeTick::ToText(bool withMilliseconds) const
{
    RF rf("GTimeTick::ToText", RF::RF_ALLOW_RESULT_OBJECT);
    const TIMESTAMP_STRUCT stamp = *this;
    GSTRING text;
    if (withMilliseconds)
        text.Format("%4ld-%02ld-%02ld %02ld:%02ld:%02ld.%03ld", long(stamp.year), long(stamp.month), long(stamp.day),
                    long(stamp.hour), long(stamp.minute), long(stamp.second), long(stamp.fraction));
    else
        text.Format("%4ld-%02ld-%02ld %02ld:%02ld:%02ld", long(stamp.year), long(stamp.month), long(stamp.day),
                    long(stamp.hour), long(stamp.minute), long(stamp.second));
    return text;
}

// Same layout as ToText but from local time through FormatDate: "$yy$" is the whole year and
// "$tt$" the milliseconds in three digits.
GSTRING GTimeTick::NowText(bool withMilliseconds)
{
    return LocalTime().FormatDate(
        withMilliseconds ? "$yy$-$oo$-$dd$ $HH$:$mm$:$ss$.$tt$" : "$yy$-$oo$-$dd$ $HH$:$mm$:$ss$", g_dateLanguage);
}

// Digits only, apart from the 'T' or '_' between date and time, with milliseconds straight after
// seconds: 09:05:07.042 gives the time part "090507042". GDeleteFileEx builds moved-aside names
// from the '_' form.
GSTRING GTimeTick::NowStamp(bool isoSeparator)
{
    return LocalTime().FormatDate(isoSeparator ? "$yy$$oo$$dd$T$HH$$mm$$ss$$tt$" : "$yy$$oo$$dd$_$HH$$mm$$ss$$tt$",
                                  g_dateLanguage);
}

// Formats through FormatDate when a format is given; an empty format, or one FormatDate rejects,
// falls back to the platform short date and short time joined by a space, each half empty when its
// platform call fails.
GSTRING ConvertShortDateShortTimeToString(const SYSTEMTIME& time, const GSTRING& format, WORD language, bool toLocal)
{
    RF rf("ConvertShortDateShortTimeToString", RF::RF_ALLOW_RESULT_OBJECT);
    GSTRING result;
    if (!format.IsEmpty()) {
        GTimeTick tick(time);
        if (toLocal)
            tick.ToLocal();
        result = tick.FormatDate(format, language);
    }
    if (!result.IsEmpty())
        return result;
    // The fallback converts to local time on its own, since the tick path is skipped when the
    // format is empty.
    SYSTEMTIME shown = time;
    if (toLocal) {
        SYSTEMTIME local;
        if (PortSystemTimeToLocal(&time, &local))
            shown = local;
    }
    char date[256];
    char clock[256];
    if (!PortGetShortDate(&shown, date, sizeof date))
        date[0] = 0;
    if (!PortGetShortTime(&shown, clock, sizeof clock))
        clock[0] = 0;
    result = date;
    result += ' ';
    result += clock;
    return result;
}

// ---------------------------------------------------------- stopwatch

GCHRONOMETRE::GCHRONOMETRE() : m_paused(false), m_elapsed(), m_start() { Reset(); }

// m_start 0 marks the stopwatch as not running, so GetTime adds nothing until Start.
void GCHRONOMETRE::Reset()
{
    m_elapsed = 0;
    m_start = 0;
    m_paused = false;
}

// After a pause the elapsed time is kept and resumed; otherwise counting starts again from zero.
// Either way it runs from the current tick.
void GCHRONOMETRE::Start()
{
    if (!m_paused)
        m_elapsed = 0;
    else
        m_paused = false;
    m_start = GTimeTick::TickCount();
}

// Adds the time since m_start to m_elapsed and moves m_start to now, so repeated calls never count
// one span twice; when stopped or paused it returns the total unchanged.
GTimeTick GCHRONOMETRE::GetTime()
{
    if (m_start != 0 && !m_paused) {
        const GTimeTick now = GTimeTick::TickCount();
        m_elapsed += now - m_start;
        m_start = now;
    }
    return m_elapsed;
}
