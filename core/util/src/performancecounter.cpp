// The run-time percentage counter and the process-wide counter list.
#include "performancecounter.h"

#include <new>
#include <unordered_map>

#include "PerformanceCounterList.h"
#include "debug.h"
#include "gticksource.h"
#include "port/gport.h"
#include "rf.h"

namespace {
const char* const PERFORMANCE_MODULE = "PERFORMANCE";
}

// The first report falls due one REPORT_INTERVAL after construction.
PerformanceCounter::PerformanceCounter(const GSTRING& name)
    : m_name(name), m_nextReport(GTickSourceNow() + REPORT_INTERVAL)
{
    m_name.Own();
}

PerformanceCounter::~PerformanceCounter() {}

// Runs from Add while the counter's lock is held.
void PerformanceCounter::CheckReport()
{
    const GTimeTick now(GTickSourceNow());
    if (m_nextReport > now)
        return;
    // The time since the previous report was due, lateness included.
    const GTimeTick interval = GTimeTick(REPORT_INTERVAL) + (now - m_nextReport);
    // The next deadline counts from now, not from the missed one. Example: if a report was due at
    // tick 5000 and now is 5200, Report gets REPORT_INTERVAL + 200 and the next is due at 5200 +
    // REPORT_INTERVAL.
    m_nextReport = now + GTimeTick(REPORT_INTERVAL);
    Report(interval);
}

PerformanceCounterPercentRunTime::PerformanceCounterPercentRunTime(const GSTRING& name)
    : PerformanceCounter(name), m_runTime(0)
{
}

PerformanceCounterPercentRunTime::~PerformanceCounterPercentRunTime() {}

void PerformanceCounterPercentRunTime::Add(uint64_t amount)
{
    RF rf("PerformanceCounterPercentRunTime::Add");
    GCS_LOCK_DBG hold(m_lock);
    m_runTime += amount;
    CheckReport();
}

void PerformanceCounterPercentRunTime::Report(GTimeTick interval)
{
    RF rf("PerformanceCounterPercentRunTime::Report");
    // Run time in 100-ns units over an interval in ms: a percentage.
    const double percent = interval.Value() > 0 ? (double(m_runTime) / 100.0) / double(interval.Value()) : 0.0;
    GSTRING text = m_name + "," + GSTRING::FromDouble(percent, 0, 3) + ",%";
    DebugTrace(__FILE__, __LINE__, PERFORMANCE_MODULE, text, false);
    // Cleared so that each report covers one interval only.
    m_runTime = 0;
}

// The key is the name's Crc32, so names with equal CRCs share one counter.
struct PerformanceCounterList::MAP : std::unordered_map<uint32_t, PerformanceCounterPercentRunTime*> {};

namespace {
void FreePerformanceCounters() { PerformanceCounterList::Instance().FreeAll(); }
}  // namespace

// m_ready is set last, so Instance returns only after the map exists and the exit hook is
// registered. If the nothrow allocation fails, every Get takes the late path.
PerformanceCounterList::PerformanceCounterList() : m_ready(0), m_counters(nullptr), m_late(nullptr)
{
    m_counters = new (std::nothrow) MAP;
    DebugAtExit(FreePerformanceCounters);
    m_ready = READY;
}

PerformanceCounterList::~PerformanceCounterList() { FreeAll(); }

PerformanceCounterList& PerformanceCounterList::Instance()
{
    // Built once, whoever asks first; the others wait until it is ready.
    static PerformanceCounterList s_list;
    // Sleeps in 1-unit steps until the constructing thread has marked the list ready.
    while (s_list.m_ready != READY)
        PortSleep(1);
    return s_list;
}

// The list owns every counter it returns, and FreeAll deletes them. A caller must not delete one
// or use it after FreeAll.
PerformanceCounterPercentRunTime* PerformanceCounterList::Get(const GSTRING& name)
{
    RF rf("PerformanceCounterList::Get");
    const uint32_t key = name.Crc32();
    GCS_LOCK hold(&m_lock, 0, true, GSTRING());
    if (!m_counters) {
        DebugError(__FILE__, __LINE__, PERFORMANCE_MODULE,
                   GSTRING("This type of counter has not been initialized or FreeAll has already been called. "
                           "CounterName=") +
                       name);
        // Kept in a list of their own, so that every counter is freed.
        if (!m_late)
            m_late = new MAP;
        PerformanceCounterPercentRunTime*& late = (*m_late)[key];
        if (!late)
            late = new PerformanceCounterPercentRunTime(name);
        return late;
    }
    auto found = m_counters->find(key);
    if (found != m_counters->end())
        return found->second;
    PerformanceCounterPercentRunTime* counter = new PerformanceCounterPercentRunTime(name);
    (*m_counters)[key] = counter;
    return counter;
}

// Deletes the counters in both maps and nulls the maps, so a second call, for example from the
// destructor after the exit hook, does nothing.
void PerformanceCounterList::FreeAll()
{
    RF rf("PerformanceCounterList::FreeAll");
    GCS_LOCK hold(&m_lock, 0, true, GSTRING());
    for (MAP** map : {&m_counters, &m_late}) {
        if (!*map)
            continue;
        for (auto& entry : **map)
            delete entry.second;
        delete *map;
        *map = nullptr;
    }
}
