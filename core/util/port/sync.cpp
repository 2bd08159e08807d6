// Kernel objects and thread services: events, mutexes, thread handles and
// the one wait over them.
#include "port/gport_sync.h"

#include <string.h>

#include "port/gport_thread.h"
#include "port/internal.h"

#if defined(_WIN32)
#include "win32/sync.inc"
#else
#include "posix/sync.inc"
#endif
