// GUID creation and parsing (gport_guid.h).
#include "port/gport_guid.h"

#include <string.h>

#include "port/internal.h"

#if defined(_WIN32)
#include "win32/guid.inc"
#else
#include "posix/guid.inc"
#endif
