// What the diagnostics cost on the paths every library function takes: an
// RF frame and a dropped trace while the library is not initialised (the
// self-extractor's whole run), the same when active, and an uncontended
// GCS_LOCK against a plain std::mutex.
#include <benchmark/benchmark.h>

#include <mutex>

#include "debug.h"
#include "gdebuginit.h"
#include "glock.h"
#include "rf.h"

namespace {

// noinline keeps the call, and with it the RF frame's construction and destruction, inside the
// timed loop. Its cost is the difference against PlainCall, which has the same body without the
// frame.
__attribute__((noinline)) void FramedCall(int* counter)
{
    RF rf("BENCH::FramedCall");
    ++*counter;
    benchmark::DoNotOptimize(counter);
}

__attribute__((noinline)) void PlainCall(int* counter)
{
    ++*counter;
    benchmark::DoNotOptimize(counter);
}

void BM_PlainCall(benchmark::State& state)
{
    int counter = 0;
    for (auto _ : state)
        PlainCall(&counter);
}
BENCHMARK(BM_PlainCall);

// Runs with the library not initialised, so each frame takes the inactive path.
void BM_RFFrameInactive(benchmark::State& state)
{
    int counter = 0;
    for (auto _ : state)
        FramedCall(&counter);
}
BENCHMARK(BM_RFFrameInactive);

void BM_RFFrameActive(benchmark::State& state)
{
    // The library is initialised before the loop and shut down after it. The outer frame closes in
    // its own scope before GDebugShutdown, and each timed frame nests one level below it.
    GDebugInitialize(nullptr, "debug_bench");
    int counter = 0;
    {
        RF outer("BENCH::Outer");
        for (auto _ : state)
            FramedCall(&counter);
    }
    GDebugShutdown();
}
BENCHMARK(BM_RFFrameActive);

// With no sink installed the call returns without formatting, so only the dropped path is timed.
void BM_DebugTraceDropped(benchmark::State& state)
{
    for (auto _ : state)
        DebugTrace(__FILE__, __LINE__, "BENCH", "dropped without a sink");
}
BENCHMARK(BM_DebugTraceDropped);

void BM_DebugErrorDropped(benchmark::State& state)
{
    for (auto _ : state)
        DebugError(__FILE__, __LINE__, "BENCH", "dropped without a sink");
}
BENCHMARK(BM_DebugErrorDropped);

void CountingSink(const char* text) { benchmark::DoNotOptimize(text); }

void BM_DebugTraceFormatted(benchmark::State& state)
{
    // The sink is installed for this loop only and removed afterwards, so later benchmarks again
    // find no text sink.
    DebugSetTraceText(CountingSink);
    for (auto _ : state)
        DebugTrace(__FILE__, __LINE__, "BENCH", "formatted into a sink");
    DebugSetTraceText(nullptr);
}
BENCHMARK(BM_DebugTraceFormatted);

void BM_GCSLockUncontended(benchmark::State& state)
{
    GCS section;
    for (auto _ : state) {
        // One GCS, never contended. The pair against std::mutex below shows the wrapper's cost
        // over a plain lock and release.
        GCS_LOCK lock(&section);
        benchmark::DoNotOptimize(&lock);
    }
}
BENCHMARK(BM_GCSLockUncontended);

void BM_StdMutexLockUncontended(benchmark::State& state)
{
    std::mutex mutex;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(mutex);
        benchmark::DoNotOptimize(&lock);
    }
}
BENCHMARK(BM_StdMutexLockUncontended);

void BM_GCSLockDbgUncontended(benchmark::State& state)
{
    GCS section;
    for (auto _ : state) {
        GCS_LOCK_DBG lock(section);
        benchmark::DoNotOptimize(&lock);
    }
}
BENCHMARK(BM_GCSLockDbgUncontended);

}  // namespace
