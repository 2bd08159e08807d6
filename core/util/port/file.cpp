// Files and folders by name: creation, removal, deletion, attributes.
#include <stdio.h>
#include <string.h>

#include "port/internal.h"

#if defined(_WIN32)
#include "win32/file.inc"
#else
#include "posix/file.inc"
#endif
