// Console messages of the stub: standard output, in order with the command's.
#pragma once

#include "port/gport.h"

namespace arcexe {

// Prints a formatted message and flushes it at once.
void Print(const char* format, ...);
// Prints the system's text for an error code on a line of its own.
void PrintErrorText(DWORD error);

}  // namespace arcexe
