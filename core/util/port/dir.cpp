// Directory handles and the names below them (see gport_dir.h).
#include <string.h>

#include "port/gport_dir.h"
#include "port/internal.h"

#if defined(_WIN32)
#include "win32/dir.inc"
#else
#include "posix/dir.inc"
#endif
