/*
 * Returns the current tick from an installed function, or the platform tick count when none is
 * installed.
 */
#include "gticksource.h"

#include <atomic>

#include "gtime.h"

namespace {
std::atomic<int64_t (*)()> g_source{nullptr};
}

int64_t GTickSourceNow()
{
    int64_t (*source)() = g_source.load(std::memory_order_acquire);
    return source ? source() : GTimeTick::TickCount().Value();
}

void GTickSourceSet(int64_t (*source)()) { g_source.store(source, std::memory_order_release); }
