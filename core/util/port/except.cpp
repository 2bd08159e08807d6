// Exception translation and what the crash report reads of the process.
#include <string.h>

#include "port/gport_except.h"
#include "port/internal.h"

#if defined(_WIN32)
#include "win32/except.inc"
#else
#include "posix/except.inc"
#endif
