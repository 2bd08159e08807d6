// What the debug heap costs: new and delete of small blocks through
// DebugNew/DebugDelete, inactive (the self-extractor's whole run) and with
// the library initialised, against the C library's malloc and free.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "gdebuginit.h"
#include "rf.h"

namespace {

void BM_MallocFree(benchmark::State& state)
{
    const size_t size = size_t(state.range(0));
    for (auto _ : state) {
        void* block = malloc(size);
        benchmark::DoNotOptimize(block);
        free(block);
    }
}
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(64)->Arg(256);

void BM_NewDeleteInactive(benchmark::State& state)
{
    const size_t size = size_t(state.range(0));
    for (auto _ : state) {
        char* block = new char[size];
        benchmark::DoNotOptimize(block);
        delete[] block;
    }
}
BENCHMARK(BM_NewDeleteInactive)->Arg(16)->Arg(64)->Arg(256);

// Blocks that live a while: the chain grows and shrinks at its end.
void BM_MallocFreeBatch(benchmark::State& state)
{
    void* blocks[64];
    for (auto _ : state) {
        for (void*& block : blocks)
            block = malloc(32);
        benchmark::DoNotOptimize(blocks);
        for (void* block : blocks)
            free(block);
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_MallocFreeBatch);

void BM_NewDeleteBatchInactive(benchmark::State& state)
{
    char* blocks[64];
    for (auto _ : state) {
        for (char*& block : blocks)
            block = new char[32];
        benchmark::DoNotOptimize(blocks);
        for (char* block : blocks)
            delete[] block;
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_NewDeleteBatchInactive);

// Active: the heap lock, the counters and the call chain of three frames.
void BM_NewDeleteActive(benchmark::State& state)
{
    GDebugInitialize(nullptr, "bench");
    const size_t size = size_t(state.range(0));
    {
        RF outer("BENCH::Outer");
        RF middle("BENCH::Middle");
        RF inner("BENCH::Inner");
        for (auto _ : state) {
            char* block = new char[size];
            benchmark::DoNotOptimize(block);
            delete[] block;
        }
    }
    GDebugShutdown();
}
BENCHMARK(BM_NewDeleteActive)->Arg(16)->Arg(64);

}  // namespace
