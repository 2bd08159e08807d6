// MDelayTrace: a stopwatch on the tick count that writes "Took %lf sec: %s"
// to the trace when a stretch of work took at least a given time.  A
// disabled tracer measures nothing and writes nothing.  No lock: each
// tracer belongs to one owner.
#pragma once

#include <stdint.h>

#include "gstring.h"
#include "gtime.h"

class MDelayTrace {
public:
    explicit MDelayTrace(bool banner = false, bool enabled = true);

    // Milliseconds since the start (0 when disabled).
    GTimeTick Get();
    // Restarts the stopwatch.
    void Init();
    // Get, then Init.
    GTimeTick Reset();
    // Restarts the stopwatch and writes the line when the time since the
    // previous start is at least minimum seconds (always when it is 0.0).
    void LogDelay(const GSTRING& module, const GSTRING& text, double minimum);

private:
    GTimeTick m_start;
    bool m_banner;
    bool m_enabled;
};
