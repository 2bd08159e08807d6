// GTimeTick, the library's one time type, and GCHRONOMETRE, the stopwatch
// on top of it.
//
// A GTimeTick is a signed 64-bit count of milliseconds: an instant since
// 1601-01-01 (local or UTC, as its source says), an instant since system
// start (TickCount), or a duration.  Arithmetic never checks epochs and
// does not guard against overflow.
//
// FormatDate's template language: text is copied, and a '$' starts a token
// closed by the next '$':
//   $y$ $yy$             year: two digits, all digits
//   $o$ .. $oooo$        month: number, two digits, three letters, name
//   $d$ .. $dddd$        day: number, two digits, ordinal (3 and 4)
//   $w$ .. $wwww$        day of week: 0-6, name, three letters, name
//   $h$ $hh$             hour on a 12-hour clock (0 shows as 12)
//   $H$ $HH$ $HHH$       hour on a 24-hour clock ($HHH$ shows 0 as 24)
//   $a$ $A$              am / pm, AM / PM
//   $m$ $mm$  $s$ $ss$   minute, second
//   $t$ $tt$             milliseconds: number, three digits
//   $$                   one '$'
// Any other token, count or an unclosed '$' makes the whole format invalid:
// the result is then empty.  Names are English for language 0, French
// (Latin-1) for any other value.
//
// A value that is not a valid FILETIME (a negative one) converts to an
// all-zero SYSTEMTIME: its numbers format as zeros, and its names (month 0)
// do not exist, so a format that asks for one gives an empty result.
#pragma once

#include <stdint.h>

#include <type_traits>

#include "gstring.h"
#include "port/gport_time.h"

// The process-wide date language: 0 English, any other value French.  0 at
// start; nothing in the library changes it.
extern WORD g_dateLanguage;

class GTimeTick {
public:
    GTimeTick() : m_value(0) {}
    GTimeTick(int64_t milliseconds) : m_value(milliseconds) {}
    // A floating value is seconds or minutes: say which (Seconds, Minutes).
    template <typename T, typename = typename std::enable_if<std::is_floating_point<T>::value>::type>
    GTimeTick(T) = delete;
    // The FILETIME's 100-ns count divided by 10000.
    GTimeTick(const FILETIME& time);
    // Through FILETIME; 0 when the system rejects the SYSTEMTIME.
    GTimeTick(const SYSTEMTIME& time);

    // Truncated toward zero.
    static GTimeTick Seconds(double seconds);
    static GTimeTick Minutes(double minutes);

    static GTimeTick LocalTime();
    static GTimeTick SystemTime();
    // Milliseconds since system start.
    static GTimeTick TickCount();

    // Takes the value as UTC and makes it local time (the current time
    // zone); unchanged when the system cannot convert it.
    GTimeTick& ToLocal();

    operator FILETIME() const;
    operator SYSTEMTIME() const;
    // Through SYSTEMTIME; the fraction holds the milliseconds.
    operator TIMESTAMP_STRUCT() const;
    int64_t Value() const { return m_value; }

    GTimeTick operator-(const GTimeTick& other) const { return GTimeTick(m_value - other.m_value); }
    GTimeTick operator+(const GTimeTick& other) const { return GTimeTick(m_value + other.m_value); }
    GTimeTick& operator+=(const GTimeTick& other)
    {
        m_value += other.m_value;
        return *this;
    }
    bool operator<(const GTimeTick& other) const { return m_value < other.m_value; }
    bool operator<=(const GTimeTick& other) const { return m_value <= other.m_value; }
    bool operator>(const GTimeTick& other) const { return m_value > other.m_value; }
    bool operator>=(const GTimeTick& other) const { return m_value >= other.m_value; }
    bool operator==(const GTimeTick& other) const { return m_value == other.m_value; }
    bool operator!=(const GTimeTick& other) const { return m_value != other.m_value; }

    GSTRING FormatDate(const GSTRING& format, WORD language) const;

    // One field each, appended to text; count is the token's letter count.
    // False (nothing appended) for a count the token does not allow or a
    // name that does not exist.
    bool AppendYear(GSTRING& text, int count) const;
    bool AppendMonth(GSTRING& text, int count, WORD language) const;
    bool AppendDay(GSTRING& text, int count, WORD language) const;
    bool AppendWeekDay(GSTRING& text, int count, WORD language) const;
    // twentyFour false: the 12-hour clock ($h$); true: the 24-hour clock.
    bool AppendHour(GSTRING& text, int count, bool twentyFour) const;
    bool AppendMidDay(GSTRING& text, bool upperCase) const;
    bool AppendMinute(GSTRING& text, int count) const;
    bool AppendSecond(GSTRING& text, int count) const;
    bool AppendTick(GSTRING& text, int count) const;

    // "%4ld-%02ld-%02ld %02ld:%02ld:%02ld", with ".%03ld" when asked.
    GSTRING ToText(bool withMilliseconds) const;
    // Local time as "$yy$-$oo$-$dd$ $HH$:$mm$:$ss$" (and ".$tt$").
    static GSTRING NowText(bool withMilliseconds);
    // Local time as "$yy$$oo$$dd$_$HH$$mm$$ss$$tt$", 'T' for '_' with
    // isoSeparator.
    static GSTRING NowStamp(bool isoSeparator);

private:
    int64_t m_value;
};

// How many times the first character of text repeats at its start.
int CountCharRepeat(const GSTRING& text);

// The time through FormatDate (made local first when toLocal); when that
// gives nothing (no format, or an invalid one), the user's short date, a
// space and the short time without seconds.
GSTRING ConvertShortDateShortTimeToString(const SYSTEMTIME& time, const GSTRING& format, WORD language, bool toLocal);

class GCHRONOMETRE {
public:
    GCHRONOMETRE();
    virtual ~GCHRONOMETRE() = default;

    // Total 0, not started, not paused.
    void Reset();
    // A fresh measurement, or after a pause, the total goes on.
    void Start();
    // Folds the running segment into the total and returns the total.
    GTimeTick GetTime();

private:
    bool m_paused;
    GTimeTick m_elapsed;
    GTimeTick m_start;  // 0 when not started
};
