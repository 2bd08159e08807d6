// Interrupts of the whole process (see gport_interrupt.h).
#include "port/gport_interrupt.h"
#include "port/internal.h"

#if defined(_WIN32)
#include "win32/interrupt.inc"
#else
#include "posix/interrupt.inc"
#endif
