// Performance counters: named accumulators that write a rate to the trace
// (module "PERFORMANCE") at most every 5 minutes, and only when fed.
// PerformanceCounterPercentRunTime adds up run time in 100-ns units and
// reports it as a percentage of the time since its previous report was due:
// "<name>,<percent with 3 decimals>,%".
#pragma once

#include <stdint.h>

#include "glock.h"
#include "gstring.h"
#include "gtime.h"

class PerformanceCounter {
public:
    enum : int64_t { REPORT_INTERVAL = 300000 };  // ms

    explicit PerformanceCounter(const GSTRING& name);
    virtual ~PerformanceCounter();
    // Writes the counter's line for the interval (ms) and clears what it reported.
    virtual void Report(GTimeTick interval) = 0;

    const GSTRING& GetName() const { return m_name; }
    GTimeTick GetNextReportTime() const { return m_nextReport; }

    PerformanceCounter(const PerformanceCounter&) = delete;
    PerformanceCounter& operator=(const PerformanceCounter&) = delete;

protected:
    // Reports when the next report time has come (tick count).
    void CheckReport();

    GSTRING m_name;
    GTimeTick m_nextReport;
};

class PerformanceCounterPercentRunTime : public PerformanceCounter {
public:
    explicit PerformanceCounterPercentRunTime(const GSTRING& name);
    ~PerformanceCounterPercentRunTime() override;

    // Adds run time (100-ns units), then reports when due.  Safe from
    // several threads at once: no amount is lost or reported twice.
    void Add(uint64_t amount);
    void Report(GTimeTick interval) override;

private:
    uint64_t m_runTime;
    GCS m_lock;  // Add and its report against each other
};
