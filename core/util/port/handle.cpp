// File handles: opening with the sharing word, reading, writing,
// positions, closing; C runtime streams.
#include <stdio.h>
#include <string.h>

#include "port/internal.h"

#if defined(_WIN32)
#include "win32/handle.inc"
#else
#include "posix/handle.inc"
#endif
