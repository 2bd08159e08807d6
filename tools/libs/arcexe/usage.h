// The stub's help text and the switches that ask for it.
#pragma once

#include "gstrlst.h"

namespace arcexe {

// Whether the command line asks for help (/?, -h or --help).
bool AsksForHelp(GARG_LIST& args);
// The help text, with the default working folder and what the payload does.
void PrintUsage(const char* folder);

}  // namespace arcexe
