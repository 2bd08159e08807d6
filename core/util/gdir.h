// Path and directory functions over the port layer.
//
// Paths are GSTRING texts in the library's form.  Where a narrow call
// fails, some functions retry once on "\\?\" + the path through the wide
// call (Windows only; the prefix helps absolute paths only):
//   GCreateDirectory   after "name too long" (206) or "path not found" (3)
//   GDeleteFile        after any failure; the narrow error code is kept
//   GMoveFile          after any failure; the narrow error code is kept
//   GFindFirstFile     after any failure of a path longer than 240
// On POSIX there is no such form and each function is its narrow call.
// Both separators, '\' and '/', separate path components here.
//
// Only GRemoveReservedFilesystemCharsFromString reports (a warning); the
// others tell failure by their result and the thread's last error.
#pragma once

#include <stdint.h>

#include "gstring.h"

struct PORT_FIND_DATA;
struct PORT_SECURITY_ATTRIBUTES;

// One directory; its parent must exist.
bool GCreateDirectory(const GSTRING& path, const PORT_SECURITY_ATTRIBUTES* security = nullptr);
// The directory and every missing ancestor; true when it exists afterwards
// (also when it existed before).  False when a component is a file.
bool GCreatePath(const GSTRING& path);
bool GDeleteFile(const GSTRING& path);
// Deletion at the next restart (POSIX has none: false, ERROR_NOT_SUPPORTED).
bool GDeleteFileAtReboot(const GSTRING& path);
// MoveFileEx; an empty destination passes none (with the delay flag 4:
// deletion at the next restart).
bool GMoveFile(const GSTRING& from, const GSTRING& to, uint32_t flags);
// Starts a search (a name or a pattern with '*' and '?'): the search
// handle, to be continued and closed with PortFindNextFile / PortFindClose,
// or INVALID_HANDLE_VALUE.
void* GFindFirstFile(const GSTRING& path, PORT_FIND_DATA* data);
// Whether anything matches the name or pattern; "folder\*.*" tests that a
// folder exists (even an empty one: it lists ".").
bool DoesFileExist(const GSTRING& path);
// The path exists and is a directory.
bool GIsDirectory(const GSTRING& path);
// The folder of a shell special folder id (CSIDL) with a trailing
// separator, or empty.  On POSIX id 0x23, the common application-data
// folder, is /var/lib/arcexe or the user's own data folder (see
// PortGetSpecialFolderLocation); no other id is known there.
GSTRING GGetSpecialFolderLocation(int id);
// The text without \ / : * ? " < > |; with warn, the first removal reports
// the warning "Illegal chars found in value name: <text>" (module "GREG").
GSTRING GRemoveReservedFilesystemCharsFromString(const GSTRING& text, bool warn);
