// Folders of one's own in shared places: made privately, and checked
// above before they are used.
#pragma once

#include "port/gwin.h"

// Creates the folder path (one level) exclusively: an existing entry fails
// with ERROR_ALREADY_EXISTS.  POSIX: mode 0700, so that only the caller may
// enter it; Windows: the default security its parent hands down.
bool PortCreatePrivateDirectory(const char* path);
// Whether every existing folder above path (not path itself) is one that
// only the caller or the system can change, checked as sudo and ssh check
// paths.  POSIX: each one owned by the caller or root and writable by
// nobody else unless sticky (as /tmp is), the chain opened without
// following a link that another user owns.  The first folder that fails
// goes to unsafe (size counts the NUL).  Windows: true.
bool PortCheckFolderAncestors(const char* path, char* unsafe, DWORD size);
