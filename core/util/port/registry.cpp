// The registry calls and window-message registration (gport_registry.h).
#include "port/gport_registry.h"

#include <string.h>

#include "port/internal.h"

#if defined(_WIN32)
#include "win32/registry.inc"
#else
#include "posix/registry.inc"
#endif
