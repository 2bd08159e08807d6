// The tick count (milliseconds since system start, 64 bits) read by the
// performance counters, the delay tracer and the watchdogs, with a seam
// through which a test replaces the clock.  Null restores the system's.
#pragma once

#include <stdint.h>

int64_t GTickSourceNow();
void GTickSourceSet(int64_t (*source)());
