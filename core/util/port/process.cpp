// Starting and waiting for processes.
#include <string.h>

#include "port/internal.h"

#if defined(_WIN32)
#include "win32/process.inc"
#else
#include "posix/process.inc"
#endif
