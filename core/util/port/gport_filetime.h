// FILETIME values (100 ns ticks since 1601-01-01 UTC) and Unix time, in one
// place for the port layer and the tools that write payload times.  Only
// <stdint.h>: a tool includes it without the Windows vocabulary.
#pragma once

#include <stdint.h>

// The ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t PORT_FILETIME_UNIX_EPOCH = 116444736000000000ll;
constexpr int64_t PORT_FILETIME_TICKS_PER_SECOND = 10000000;

// The ticks of a Unix time (seconds and nanoseconds since 1970).
constexpr int64_t PortFileTimeFromUnix(int64_t seconds, int64_t nanoseconds)
{
    return seconds * PORT_FILETIME_TICKS_PER_SECOND + nanoseconds / 100 + PORT_FILETIME_UNIX_EPOCH;
}

// The Unix time of ticks: whole seconds rounded toward the past, and the
// nanoseconds after them (0 to 999999900).
constexpr int64_t PortUnixSecondsOfFileTime(int64_t ticks)
{
    const int64_t unix = ticks - PORT_FILETIME_UNIX_EPOCH;
    return unix / PORT_FILETIME_TICKS_PER_SECOND - (unix % PORT_FILETIME_TICKS_PER_SECOND < 0 ? 1 : 0);
}

constexpr int64_t PortUnixNanosecondsOfFileTime(int64_t ticks)
{
    const int64_t unix = ticks - PORT_FILETIME_UNIX_EPOCH;
    const int64_t rest = unix % PORT_FILETIME_TICKS_PER_SECOND;
    return (rest < 0 ? rest + PORT_FILETIME_TICKS_PER_SECOND : rest) * 100;
}
