// Counts heap allocations in the sanitizer build, through the allocator's
// own hooks, to show that a piece of code allocates nothing.  Elsewhere
// ALLOCATION_COUNT_AVAILABLE is 0 and tests skip the check.
#pragma once

#include <stddef.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#define ALLOCATION_COUNT_AVAILABLE 1
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));

class ALLOCATION_COUNT {
public:
    // Starts counting; false when the hooks cannot be installed.
    static bool Start()
    {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(Count, Ignore) != 0;
        Allocations() = 0;
        Counting() = true;
        return installed;
    }
    // Stops counting and returns the allocations made since Start.
    static int Stop()
    {
        Counting() = false;
        return Allocations();
    }

private:
    static std::atomic<bool>& Counting()
    {
        static std::atomic<bool> counting{false};
        return counting;
    }
    static std::atomic<int>& Allocations()
    {
        static std::atomic<int> allocations{0};
        return allocations;
    }
    static void Count(const volatile void*, size_t)
    {
        if (Counting())
            ++Allocations();
    }
    static void Ignore(const volatile void*) {}
};
#else
#define ALLOCATION_COUNT_AVAILABLE 0
#endif
