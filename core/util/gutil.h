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

// ------------------------------------------------ temporary files, deletion
//
// The deletion list: the file "FilesToDelete.dat" in
// GGetWebExtrasFolder(true, "Orbelund"), path names one per line, each
// ended by a line feed alone, only ever appended to (nothing here reads it).
// Files moved aside are named <full path>.<YYYYMMDD_hhmmssmmm>.del (local
// time), which the pattern "*.########_#########.del" recognises.

// Deletes a file with escalating effort.  A missing file or folder counts
// as deleted.  Without deferral: one attempt; on failure the error
// "Can't delete file (le=<code>): <path>" and false, with the thread's last
// error set to the attempt's code.  With deferral: a read-only file has the
// attribute cleared and is tried again (after 100 ms); then the file is
// renamed aside and the aside name deleted; failing that it is scheduled
// for deletion at the next restart and appended to the deletion list, and
// the result is true.  Reports carry the module "DEL".
//   POSIX has no deletion at restart: that step fails (ERROR_NOT_SUPPORTED)
//   with its warning "... Can't delete at next reboot Need to be admin?.",
//   and the path is still listed, though nothing on Linux reads the list.
bool GDeleteFileEx(const GSTRING& path, bool allowDeferral);

// The owner of a temporary file name.  The name is made on the first call
// of Filename, and the file created then so that the name stays taken:
//   extension "tmp" (any case): the system's unique name "GTF<hex>.tmp" in
//     the temporary directory (GetTempFileName); failing that twice, even
//     after creating the directory, the error "Unable to get temp file
//     name" and the name c:\logs\GTF<tick count>.tmp, for which no file is
//     created;
//   other extensions: "GTF<random hex>.<extension>" in the temporary
//     directory, created exclusively; after 100000 names that are all taken
//     (or at once on an error other than "exists"), the error "Unable to
//     create temp file in <folder>" and an empty name.
// On destruction the file is deleted (GDeleteFileEx without deferral),
// kept (keep), or scheduled for deletion at the next restart
// (deleteAtReboot, which overrides keep; when scheduling fails, as it
// always does on POSIX, the name is appended to the deletion list).
class GTEMP_FILENAME {
public:
    // The extension is trimmed of blanks and dots at both ends; nothing
    // left means "tmp".
    explicit GTEMP_FILENAME(const GSTRING& extension = "tmp", bool keep = false, bool deleteAtReboot = false);
    virtual ~GTEMP_FILENAME();

    GTEMP_FILENAME(const GTEMP_FILENAME&) = delete;
    GTEMP_FILENAME& operator=(const GTEMP_FILENAME&) = delete;

    // The name, made on the first call; the same on every later call.
    const GSTRING& Filename();
    operator const GSTRING&() { return Filename(); }

private:
    GSTRING m_strFileName;
    GSTRING m_extension;
    bool m_keep;
    bool m_deleteAtReboot;
};
