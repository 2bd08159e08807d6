// The switches that only read the payload: list and check; nothing is written.
#pragma once

namespace arcexe {

// Prints every folder and file of the program's payload, one path a line
// with the platform's separator, files with their sizes.  Returns the
// exit code: 0, or 2 when the payload cannot be read.
int ListPayload();
// Checks the whole payload (layout, tables, bounds, each member's CRC-32
// and length) and prints "OK" or each damaged file.  Returns 0 or 2.
int CheckWholePayload();

}  // namespace arcexe
