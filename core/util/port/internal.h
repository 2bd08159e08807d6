// Shared by the port layer's own sources only.
#pragma once

#include "port/gport.h"

// True when a fault injected for this operation is due now; the thread's
// last error is then already set to the injected code.
bool PortFaultHit(const char* operation);

#if !defined(_WIN32)
#include <string>
// The errno-to-Windows table: copies errno, maps it, stores the last error.
DWORD PortMapErrno(int error);
void PortSetErrnoAsLastError();
std::string PortNative(const char* path);
#endif
