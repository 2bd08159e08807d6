// A clock the test drives, in place of the tick count the library reads
// through its tick source (gticksource.h: the performance counters, the
// delay tracer and the watchdogs) or through another seam of the same
// form (GCSSetTickSource: the waits and holds of GCS_LOCK).
//
//     TEST_CLOCK clock;                    // installed, at 1000000 ms
//     clock.Advance(80);                   // 80 ms pass, at once
//     TEST_CLOCK locks(GCSSetTickSource);  // the clock of GCS_LOCK instead
//
// Reads() counts the library's reads, so that a helper thread can wait
// until the code under test has taken its start time before moving the
// clock on.
#pragma once

#include <stdint.h>

#include <atomic>

#include "gticksource.h"
#include "port/gport.h"

class TEST_CLOCK {
public:
    typedef void (*SEAM)(int64_t (*source)());
    explicit TEST_CLOCK(SEAM seam = GTickSourceSet, int64_t start = 1000000) : m_seam(seam)
    {
        Ticks() = start;
        ReadCount() = 0;
        m_seam(Read);
    }
    ~TEST_CLOCK() { m_seam(nullptr); }
    TEST_CLOCK(const TEST_CLOCK&) = delete;
    TEST_CLOCK& operator=(const TEST_CLOCK&) = delete;

    static void Advance(int64_t milliseconds) { Ticks() += milliseconds; }
    static void Set(int64_t now) { Ticks() = now; }
    static int64_t Now() { return Ticks(); }
    static long Reads() { return ReadCount(); }
    // Waits (in real time, without limit but for a hang guard of a
    // minute) until the library has read the clock `count` times in all.
    static bool WaitForReads(long count)
    {
        for (int waited = 0; ReadCount() < count; ++waited) {
            if (waited == 60000)
                return false;
            PortSleep(1);
        }
        return true;
    }

private:
    SEAM m_seam;
    static std::atomic<int64_t>& Ticks()
    {
        static std::atomic<int64_t> ticks{0};
        return ticks;
    }
    static std::atomic<long>& ReadCount()
    {
        static std::atomic<long> reads{0};
        return reads;
    }
    static int64_t Read()
    {
        ++ReadCount();
        return Ticks();
    }
};
