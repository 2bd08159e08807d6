// Whole-path helpers: absolute paths and the machine-wide web-extras folder.
#pragma once

#include "gstring.h"

// The absolute form of path, with a trailing backslash when wanted and not
// there.  A path beyond the narrow call's 260 characters, or one given as
// "\\?\...", comes back in the "\\?\" form (Windows).  Empty, with a
// function-failed report and a warning (module "GUTIL"), when the system
// refuses the name.  On POSIX the result has the native form (slashes).
GSTRING GGetFullPathName(const GSTRING& path, bool trailingBackslash);
// The folder c:\TevraWebExtras when it exists (c:\ is / on POSIX), else
// the common application-data folder + subFolder + "\WebExtras", created
// on the way; with a trailing backslash when wanted.
GSTRING GGetWebExtrasFolder(bool trailingBackslash, const GSTRING& subFolder);
