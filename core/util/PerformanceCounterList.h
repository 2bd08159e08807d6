// The process-wide list of performance counters, looked up by the CRC-32
// of their names (names are never compared: two names with one checksum
// share the counter, which keeps the first name).
#pragma once

#include <stdint.h>

#include "glock.h"
#include "gstring.h"
#include "performancecounter.h"

class PerformanceCounterList {
public:
    enum : uint32_t { READY = 0x134D7BE };

    // The process's list, built once on first use; callers that race the
    // construction wait until it is ready.
    static PerformanceCounterList& Instance();

    // Finds or creates the counter; it stays owned by the list.  After
    // FreeAll it reports the error and hands out a counter of a second
    // list (one per name), freed with the list at exit.
    PerformanceCounterPercentRunTime* Get(const GSTRING& name);
    // Deletes every counter and the map; a second call deletes only the
    // counters handed out since.
    void FreeAll();

    ~PerformanceCounterList();

private:
    struct MAP;

    PerformanceCounterList();
    PerformanceCounterList(const PerformanceCounterList&) = delete;
    PerformanceCounterList& operator=(const PerformanceCounterList&) = delete;

    volatile uint32_t m_ready;
    MAP* m_counters;
    // The counters handed out after FreeAll.
    MAP* m_late;
    GCS m_lock;
};
