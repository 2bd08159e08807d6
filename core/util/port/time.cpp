// Calendar services: SYSTEMTIME conversions, clocks, time zone, formats.
#include "port/gport_time.h"

#include "port/internal.h"

#if defined(_WIN32)
#include "win32/time.inc"
#else
#include "posix/time.inc"
#endif
