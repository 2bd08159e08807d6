// Names: full path names and special folders; on Windows also the long
// "\\?\" forms of the file calls and directory searches.
#include <stdio.h>
#include <string.h>

#include "port/internal.h"

#if defined(_WIN32)
#include "win32/path.inc"
#else
#include "posix/path.inc"
#endif
