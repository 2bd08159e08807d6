// The times of an open file.
#include <stdio.h>
#include <string.h>

#include "port/internal.h"

#if defined(_WIN32)
#include "win32/filetime.inc"
#else
#include "posix/filetime.inc"
#endif
