// GUID services of the port layer, on the 16 bytes of a GUID in the
// Windows layout (Data1 32 bits, Data2 and Data3 16 bits, in the machine's
// byte order; Data4 8 bytes).
#pragma once

#include <stdint.h>

#include "port/gwin.h"

#if !defined(_WIN32)
#define RPC_S_INVALID_STRING_UUID 1705L
#endif

// CoCreateGuid: a fresh random GUID (version 4).  Windows loads ole32 only
// when it is first asked, so programs that never make one do not load it.
// POSIX: 16 bytes of the system's random source with the version and
// variant bits of RFC 4122.
bool PortCreateGuid(uint8_t guid[16]);
// UuidFromStringA: the text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex
// digits in either case, no braces) into the 16 bytes; 0, or
// RPC_S_INVALID_STRING_UUID for any other text.  A null text gives the
// nil GUID.
DWORD PortUuidFromString(const char* text, uint8_t guid[16]);
