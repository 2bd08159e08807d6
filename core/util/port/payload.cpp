// The program's own data resource: the payload of an installer.
#include <string.h>

#include "port/internal.h"

#if defined(_WIN32)
#include "win32/payload.inc"
#else
#include "posix/payload.inc"
#endif
