// Text conversions between the narrow form and UTF-16.
#include "port/gport_text.h"

#include <string.h>

#include <type_traits>

#include "port/internal.h"

static_assert(std::is_same<PORT_WCHAR, WCHAR>::value, "a wide character is the system's WCHAR");

#if defined(_WIN32)
#include "win32/text.inc"
#else
#include "posix/text.inc"
#endif
