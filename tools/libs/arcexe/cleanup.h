// The clean-up after a type 3 command: what was extracted is deleted.
#pragma once

#include <vector>

#include "extractor.h"
#include "folders.h"

namespace arcexe {

// Deletes every extracted file and then every folder made (not the working
// folder), each through the handles kept, reporting what stays.  quiet:
// no "Deleting" line and no progress bar.  Returns the number of failures.
int CleanUp(FOLDERS& folders, const std::vector<EXTRACTED>& files, bool quiet);

}  // namespace arcexe
