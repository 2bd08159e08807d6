// Files and directories by name, file handles, times, attributes, mapping.
#include <stdio.h>
#include <string.h>

#include "port/internal.h"

#if defined(_WIN32)
#include "win32/file.inc"
#else
#include "posix/file.inc"
#endif
