// Thread services: thread-local slots, stack bounds, critical sections,
// interlocked operations, byte-range file locks, message box, token test.
#include "port/gport_thread.h"

#include <string.h>

#include "port/internal.h"

#if defined(_WIN32)
#include "win32/thread.inc"
#else
#include "posix/thread.inc"
#endif
