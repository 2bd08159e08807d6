// The stub's help text and the one-line hint after a refused command line.
#pragma once

namespace arcexe {

// The help text, with the temporary directory the working folder is made
// in and what the payload does.
void PrintUsage(const char* temporaryDirectory);
// The line that points to the help text.
void PrintUsageHint();

}  // namespace arcexe
