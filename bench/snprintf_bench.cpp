// GSnprintf against the C library's snprintf on the texts the library
// formats most: trace lines, time stamps and single number conversions.
// Each case runs for both formatters; compare the pairs (Mine / Libc).
#include "snprintf.h"

#include <benchmark/benchmark.h>

#include <stdio.h>

namespace {

// The signature of the C library's snprintf. GSnprintf is passed in its place as the same template
// argument, so both run the identical loop.
typedef int (*FORMATTER)(char*, size_t, const char*, ...);

// Realistic fields of the local trace line "[module][stamp][file@line] text".
struct TRACE {
    const char* m_module;
    const char* m_stamp;
    const char* m_file;
    long m_line;
    const char* m_text;
};

// Four entries, cycled by i++ % 4 in TraceLine so that successive iterations format different
// lines. A fifth entry would need that 4 raised.
const TRACE kTraces[] = {
    {"GFIO", "2024-03-09 07:05:00", "core\\util\\src\\gfio.cpp", 412L,
     "CreateFileA() failed on c:\\temp\\arcexe\\setup.exe (last error=5)"},
    {"DECOMPRESS", "2024-03-09 07:05:01", "core\\util\\src\\gzip.cpp", 88L, "gzread returned -1 after 100000 bytes"},
    {"GSTRING::InsertCharAt", "2024-03-09 07:05:02", "core\\util\\src\\gstring.cpp", 1290L, "offset>=0"},
    {"GCS_LOCK", "2024-03-09 07:05:03", "core\\util\\src\\glock.cpp", 57L,
     "lock held 5012 ms by thread 4412, threshold 5000 ms"},
};

const int kInts[] = {0, 7, -42, 1234, 65535, -1000000, 2147483647, 31337};
const long kLongs[] = {0L, 12L, -1L, 412L, 1290L, 987654321L, -55L, 100000L};
const long long kLongLongs[] = {0LL,  1LL << 40, -123456789012345LL, 9223372036854775807LL,
                                42LL, -1LL,      86400000LL,         1700000000000LL};
const double kDoubles[] = {3.14159265358979, 1234.5678, 0.001234, 98765.4321, -2.5, 1e-7, 6.02214076e23, 42.0};

template <FORMATTER F>
void TraceLine(benchmark::State& state)
{
    // Well above the longest line built from kTraces, so no call truncates.
    char buffer[512];
    size_t i = 0;
    for (auto _ : state) {
        const TRACE& t = kTraces[i++ % 4];
        benchmark::DoNotOptimize(
            F(buffer, sizeof buffer, "[%s][%s][%s@%ld] %s\r\n", t.m_module, t.m_stamp, t.m_file, t.m_line, t.m_text));
        // Treats every write to memory as observed, so the formatted bytes in buffer cannot be
        // discarded as unused.
        benchmark::ClobberMemory();
    }
}

template <FORMATTER F>
void TimeStamp(benchmark::State& state)
{
    char buffer[64];
    long second = 0;
    for (auto _ : state) {
        ++second;
        // The date fields are fixed; the clock fields come from the running count. For example,
        // second 3725 gives 01:02:05 (3725/3600 = 1, 3725/60 % 60 = 2, 3725 % 60 = 5).
        benchmark::DoNotOptimize(F(buffer, sizeof buffer, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld", 2024L, 3L, 9L,
                                   second / 3600 % 24, second / 60 % 60, second % 60));
        benchmark::ClobberMemory();
    }
}

// N is deduced from the array, and i++ % N cycles through its values, so each run mixes signs and
// magnitudes. Every table here has 8 entries.
template <FORMATTER F, typename T, size_t N>
void Number(benchmark::State& state, const char* format, const T (&values)[N])
{
    char buffer[128];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(F(buffer, sizeof buffer, format, values[i++ % N]));
        benchmark::ClobberMemory();
    }
}

template <FORMATTER F>
void Int(benchmark::State& s)
{
    Number<F>(s, "%d", kInts);
}
template <FORMATTER F>
void Long(benchmark::State& s)
{
    Number<F>(s, "%ld", kLongs);
}
template <FORMATTER F>
void Hex08(benchmark::State& s)
{
    // The same int table as Int, zero-filled to eight upper-case hex digits.
    Number<F>(s, "%08X", kInts);
}
template <FORMATTER F>
void LongLong(benchmark::State& s)
{
    Number<F>(s, "%lld", kLongLongs);
}
template <FORMATTER F>
void Fixed3(benchmark::State& s)
{
    Number<F>(s, "%.3f", kDoubles);
}
template <FORMATTER F>
void General(benchmark::State& s)
{
    Number<F>(s, "%g", kDoubles);
}
template <FORMATTER F>
void Exponent(benchmark::State& s)
{
    Number<F>(s, "%e", kDoubles);
}

// Registers the Mine and Libc instances of one template under names such as TraceLine/Mine and
// TraceLine/Libc, so each pair reports side by side.
#define G_BENCH_PAIR(name)                                    \
    BENCHMARK_TEMPLATE(name, GSnprintf)->Name(#name "/Mine"); \
    BENCHMARK_TEMPLATE(name, snprintf)->Name(#name "/Libc")

G_BENCH_PAIR(TraceLine);
G_BENCH_PAIR(TimeStamp);
G_BENCH_PAIR(Int);
G_BENCH_PAIR(Long);
G_BENCH_PAIR(Hex08);
G_BENCH_PAIR(LongLong);
G_BENCH_PAIR(Fixed3);
G_BENCH_PAIR(General);
G_BENCH_PAIR(Exponent);

}  // namespace
