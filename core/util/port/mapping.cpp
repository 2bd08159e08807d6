// Mapping objects and views of open files.
#include <stdio.h>
#include <string.h>

#include "port/internal.h"

#if defined(_WIN32)
#include "win32/mapping.inc"
#else
#include "posix/mapping.inc"
#endif
