// The port layer's calendar services: the SYSTEMTIME record and its
// conversions, the clocks, the time zone and the user's date and time
// formats.
//
// Windows forwards to kernel32.  POSIX computes the conversions itself with
// Windows' rules (the proleptic Gregorian calendar from 1601; the same
// field checks), takes local time from the C library's time zone (TZ,
// /etc/localtime) and the user's formats from the C library's locale of
// the environment (LC_ALL, LC_TIME, LANG), not from the process locale.
#pragma once

#include <stdint.h>

#include "port/gwin.h"

#if defined(_WIN32)
#include <sqltypes.h>  // TIMESTAMP_STRUCT
#else
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;  // Sunday = 0
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
// The ODBC time stamp (sqltypes.h on Windows).
struct TIMESTAMP_STRUCT {
    int16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint32_t fraction;
};
#endif

// SystemTimeToFileTime: false (ERROR_INVALID_PARAMETER) for a field out of
// range (year 1601-30827, month 1-12, a day the month has, hour 0-23,
// minute and second 0-59, milliseconds 0-999); the day of week is ignored.
bool PortSystemTimeToFileTime(const SYSTEMTIME* time, FILETIME* out);
// FileTimeToSystemTime: false (ERROR_INVALID_PARAMETER) for a value with
// the top bit set; the day of week is computed.
bool PortFileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* out);
// GetLocalTime / GetSystemTime.
void PortGetLocalSystemTime(SYSTEMTIME* out);
void PortGetUtcSystemTime(SYSTEMTIME* out);
// SystemTimeToTzSpecificLocalTime with the current time zone.
bool PortSystemTimeToLocal(const SYSTEMTIME* utc, SYSTEMTIME* local);
// The user's short date (GetDateFormatA, user default locale,
// DATE_SHORTDATE) and short time without seconds (GetTimeFormatA,
// TIME_NOSECONDS).  Return the length stored (NUL not counted), 0 on
// failure.  POSIX: the locale's date format (nl_langinfo D_FMT) and its
// time format (T_FMT) without the seconds and the separator before them.
DWORD PortGetShortDate(const SYSTEMTIME* time, char* buffer, DWORD size);
DWORD PortGetShortTime(const SYSTEMTIME* time, char* buffer, DWORD size);
// SleepEx, alertable or not (POSIX has no alerts: a plain sleep).
void PortSleepEx(DWORD milliseconds, bool alertable);
