// Platform services: tick count, module, token, COM and OLE, version.
#include <string.h>

#include "port/gport_platform.h"
#include "port/internal.h"

#if defined(_WIN32)
#include "win32/platform.inc"
#else
#include "posix/platform.inc"
#endif
