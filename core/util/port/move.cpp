// Moving and renaming files, and unique temporary file names.
#include <stdio.h>
#include <string.h>

#include "port/internal.h"

#if defined(_WIN32)
#include "win32/move.inc"
#else
#include "posix/move.inc"
#endif
