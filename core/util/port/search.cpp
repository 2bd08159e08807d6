// Directory searches: FindFirstFile and its companions.
#include <stdio.h>
#include <string.h>

#include "port/internal.h"

#if defined(_WIN32)
#include "win32/search.inc"
#else
#include "posix/search.inc"
#endif
