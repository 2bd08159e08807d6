/*
 * Measures the ticks since a start mark and traces them in seconds. The constructor and Init set
 * the mark, Get reads the distance from it, Reset returns that distance and sets a new mark, and
 * LogDelay resets and writes one trace line when the delay reaches the minimum. A disabled object
 * always reports zero.
 */
#include "DelayTrace.h"

#include "debug.h"
#include "gticksource.h"
#include "rf.h"

MDelayTrace::MDelayTrace(bool banner, bool enabled) : m_start(0), m_banner(banner), m_enabled(enabled)
{
    RF rf("MDelayTrace::MDelayTrace");
    m_start = GTickSourceNow();
}

GTimeTick MDelayTrace::Get()
{
    RF rf("MDelayTrace::Get");
    return m_enabled ? GTimeTick(GTickSourceNow()) - m_start : GTimeTick(0);
}

void MDelayTrace::Init()
{
    RF rf("MDelayTrace::Init");
    if (m_enabled)
        m_start = GTickSourceNow();
}

GTimeTick MDelayTrace::Reset()
{
    RF rf("MDelayTrace::Reset");
    if (!m_enabled)
        return 0;
    // Get runs before Init, so the result covers the whole period up to this call and the next
    // period starts from here.
    GTimeTick elapsed = Get();
    Init();
    return elapsed;
}

void MDelayTrace::LogDelay(const GSTRING& module, const GSTRING& text, double minimum)
{
    RF rf("MDelayTrace::LogDelay");
    if (!m_enabled)
        return;
    // Reset also sets a new mark, so each logged delay covers the time since the previous log,
    // Init or construction. For example, 2500 ticks print as "Took 2.500000 sec".
    const double seconds = double(Reset().Value()) / 1000.0;
    // A minimum that is not a number compares false both ways: no line.
    if (minimum == 0.0 || minimum <= seconds) {
        GSTRING line;
        line.Format("Took %lf sec: %s", seconds, static_cast<const char*>(text));
        DebugTrace(__FILE__, __LINE__, module, line, m_banner);
    }
}
