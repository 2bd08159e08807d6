// Process and environment services: last error, message texts, the
// temporary and current directories, the command line, time.
#include <string.h>

#include "port/gport_safedir.h"
#include "port/internal.h"

#if defined(_WIN32)
#include "win32/system.inc"
#else
#include "posix/system.inc"
#endif
