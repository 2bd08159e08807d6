// Memory services of the debug heap: process heap, validation, guarded
// reads, the beep.
#include "port/gport_heap.h"

#include "port/internal.h"

#if defined(_WIN32)
#include "win32/heap.inc"
#else
#include "posix/heap.inc"
#endif
