// Whole-path helpers: absolute paths (with the long-path form) and the
// web-extras folder; temporary file names and deletion with deferral.
#include "gutil.h"

#include <stdlib.h>

#include "debug.h"
#include "gdir.h"
#include "gfio.h"
#include "gtime.h"
#include "port/gport.h"
#include "port/gport_time.h"
#include "rf.h"

namespace {

const char MODULE[] = "GUTIL";
const DWORD LONG_PATH_ROOM = 32767;  // wide characters the "\\?\" form allows

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Adds one backslash only when asked and when the path does not already end in a backslash or
// slash.
void AddBackslash(GSTRING& path, bool wanted)
{
    if (wanted && !IsSeparator(path.CharFromEnd(0)))
        path += '\\';
}

// The && chain stops at the first mismatch, so a string shorter than four bytes is read no further
// than its terminator.
bool StartsWithLongPrefix(const char* path)
{
    return path[0] == '\\' && path[1] == '\\' && path[2] == '?' && path[3] == '\\';
}

// The full path through the wide call, room wide characters.  A character
// of the code page takes at most two bytes.
bool WideFullPath(const char* path, bool prefix, DWORD room, GSTRING& result)
{
    const int size = int(room) * 2;
    char* buffer = result.GetBuffer(size);
    if (!buffer)
        return false;
    if (PortGetFullPathNameLong(path, prefix, room, buffer, DWORD(size) + 1))
        return true;
    // Emptied on failure so no half-written buffer reaches the caller.
    result.Empty();
    return false;
}

}  // namespace

// A path already in "\\?\" form goes straight to the wide call; any other path tries a MAX_PATH
// buffer first and, when too long, retries with the room that call reported. The trailing
// backslash is added only on success; on failure a warning is logged and an empty string returned.
GSTRING GGetFullPathName(const GSTRING& path, bool trailingBackslash)
{
    RF rf("GGetFullPathName", RF::RF_ALLOW_RESULT_OBJECT);
    const char* name = path;
    GSTRING result;
    if (PORT_LONG_PATHS && StartsWithLongPrefix(name)) {
        if (WideFullPath(name, false, LONG_PATH_ROOM, result)) {
            AddBackslash(result, trailingBackslash);
            return result;
        }
    } else {
        char buffer[MAX_PATH];
        const DWORD length = PortGetFullPathName(name, buffer, MAX_PATH);
        // A length below MAX_PATH means the path fit; a larger one is the size needed with the
        // terminator, and 0 a failure.
        if (length && length < MAX_PATH) {
            result = buffer;
            AddBackslash(result, trailingBackslash);
            return result;
        }
        bool found = false;
        if (PORT_LONG_PATHS) {
            // The reported size plus four for the "\\?\" prefix; after a plain failure (length 0)
            // the largest room is tried.
            found = WideFullPath(name, true, length ? length + 4 : LONG_PATH_ROOM, result);
        } else if (length) {
            // No "\\?\" form: the same call, with the room it asked for.
            char* big = result.GetBuffer(int(length));
            // Success returns the count without the terminator, one less than the size reported
            // before: 300 asked for gives 299.
            found = big && PortGetFullPathName(name, big, length + 1) == length - 1;
            if (!found)
                result.Empty();
        }
        if (found) {
            AddBackslash(result, trailingBackslash);
            return result;
        }
    }
    G_FUNCTION_FAILED(MODULE, "GetFullPathName()");
    GSTRING warning("Invalid filename: '");
    warning += path;
    warning += "'";
    DebugWarning(__FILE__, __LINE__, MODULE, warning);
    return result;
}

// Prefers the fixed folder when it exists, returned without subFolder; otherwise builds
// subFolder\WebExtras under the common application-data folder and creates it. The folder is
// returned whether or not creation succeeds.
GSTRING GGetWebExtrasFolder(bool trailingBackslash, const GSTRING& subFolder)
{
    RF rf("GGetWebExtrasFolder", RF::RF_ALLOW_RESULT_OBJECT);
    GSTRING folder("c:\\TevraWebExtras");
    if (DoesFileExist(folder)) {
        AddBackslash(folder, trailingBackslash);
        return folder;
    }
    folder = GGetSpecialFolderLocation(0x23);  // CSIDL_COMMON_APPDATA
    if (!IsSeparator(folder.CharFromEnd(0)))
        folder += '\\';
    folder += subFolder;
    folder += "\\WebExtras";
    GCreatePath(folder);
    AddBackslash(folder, trailingBackslash);
    return folder;
}

// ------------------------------------------------ temporary files, deletion

namespace {

const char DEL_MODULE[] = "DEL";
const char TEMP_MODULE[] = "GTEMP_FILENAME";
const char DELETION_LIST[] = "FilesToDelete.dat";
// The shape of the suffix GDeleteFileEx adds: '.', eight date digits, '_', nine time digits,
// ".del".
const char ASIDE_PATTERN[] = "*.########_#########.del";
const uint32_t MOVE_REPLACE_COPY = 3;  // replace existing, copying allowed
const int MOST_RANDOM_NAMES = 100000;

// The deletion list lives in the fixed folder when that exists, otherwise in the "Orbelund"
// web-extras folder.
GSTRING DeletionListFolder(bool trailingBackslash) { return GGetWebExtrasFolder(trailingBackslash, "Orbelund"); }

// Appends one line to the deletion list; false when it cannot be opened or
// written.  The list is opened without sharing: a second writer is refused,
// not kept waiting.
bool AppendToDeletionList(const GSTRING& path)
{
    GFIO list;
    if (!list.OpenForReadWriteExclusive(DeletionListFolder(true) + DELETION_LIST, true))
        return false;
    const GSTRING line = path + "\n";
    // Seeking to the end keeps earlier lines; true only when both the seek and the write succeed.
    return list.GotoFromEnd(0) && list.Write(line);
}

// Folds only ASCII A to Z; both strings must end at the same place to match.
bool SameNoCase(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z')
            x = char(x + ('a' - 'A'));
        if (y >= 'A' && y <= 'Z')
            y = char(y + ('a' - 'A'));
        if (x != y)
            return false;
        if (!x)
            return true;
    }
}

GSTRING CantDelete(DWORD code, const GSTRING& path)
{
    return GSTRING("Can't delete file (le=") + GSTRING::FromLong(long(code)) + "): " + path;
}

}  // namespace

// A missing file or path counts as deleted. Folders, and calls without deferral, fail at once with
// the original error. Otherwise it clears read-only on access denied and retries after 100 ms,
// moves the file aside to a timestamped name and deletes that, then schedules what remains for
// deletion at reboot and records it in the deletion list. True only when the file is gone or
// scheduled.
bool GDeleteFileEx(const GSTRING& path, bool allowDeferral)
{
    RF rf("GDeleteFileEx");
    if (GDeleteFile(path))
        return true;
    // Read at once, before the calls below can overwrite it.
    const DWORD code = PortGetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
        return true;
    const DWORD attributes = PortGetFileAttributes(path);
    // A folder is never moved aside with its contents nor scheduled.
    if (!allowDeferral || (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))) {
        DebugError(__FILE__, __LINE__, DEL_MODULE, CantDelete(code, path));
        // Restored because the logging in between may change it.
        PortSetLastError(code);
        return false;
    }
    if (code == ERROR_ACCESS_DENIED) {
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
            PortSetFileAttributes(path, attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
        PortSleepEx(100, true);
        if (GDeleteFile(path))
            return true;
    }

    GSTRING target = GGetFullPathName(path, false);
    if (target.IsEmpty())
        target = path;
    // For example "a.txt" becomes "a.txt.<8 digits>_<9 digits>.del", a name ASIDE_PATTERN matches.
    const GSTRING aside = target + "." + GTimeTick::NowStamp(false) + ".del";
    const GSTRING listPath = GGetFullPathName(DeletionListFolder(true) + DELETION_LIST, false);
    // Full paths compared without case, so the deletion list is never appended to itself.
    const bool isList = SameNoCase(target, listPath);
    // A file already moved aside is not moved again, so repeated failures do not stack suffixes.
    if (!GSTRING::Match(target, ASIDE_PATTERN, false) && GMoveFile(target, aside, MOVE_REPLACE_COPY)) {
        if (GDeleteFile(aside))
            return true;
        // The move worked but the delete did not: the aside name is what remains and what gets
        // scheduled.
        target = aside;
    }
    DebugTrace(__FILE__, __LINE__, DEL_MODULE, CantDelete(code, target) + ". Will delete at next reboot.", false);
    const bool scheduled = GDeleteFileAtReboot(target);
    // Kept right after the call so the logging below cannot lose it.
    const DWORD scheduleError = PortGetLastError();
    if (!scheduled)
        DebugWarning(__FILE__, __LINE__, DEL_MODULE,
                     CantDelete(scheduleError, target) + ". Can't delete at next reboot Need to be admin?.");
    GCreatePath(DeletionListFolder(false));
    if (isList || !AppendToDeletionList(target))
        DebugError(__FILE__, __LINE__, DEL_MODULE, GSTRING::Sprintf("Can't delete file '%s'", (const char*)target));
    // The list is a record for people: nothing deletes its files at the
    // next start, so a file that stays unscheduled is not deleted.
    if (!scheduled) {
        // The caller sees the scheduling error, not the first deletion error.
        PortSetLastError(scheduleError);
        return false;
    }
    return true;
}

GTEMP_FILENAME::GTEMP_FILENAME(const GSTRING& extension, bool keep, bool deleteAtReboot)
    : m_extension(extension), m_keep(keep), m_deleteAtReboot(deleteAtReboot)
{
    RF rf("GTEMP_FILENAME::GTEMP_FILENAME");
    m_extension.Trim(" .");
    // An empty extension becomes "tmp", which sends Filename through the platform unique-name
    // call.
    if (m_extension.IsEmpty())
        m_extension = "tmp";
}

// deleteAtReboot wins over keep: such a file is scheduled and, when scheduling fails, recorded in
// the list. Otherwise a file not kept is deleted at once without deferral, and one still present
// afterwards raises an assertion. The name is emptied in every case.
GTEMP_FILENAME::~GTEMP_FILENAME()
{
    RF rf("GTEMP_FILENAME::~GTEMP_FILENAME");
    if (!m_strFileName.IsEmpty() && DoesFileExist(m_strFileName)) {
        if (!m_deleteAtReboot) {
            if (!m_keep) {
                if (!GDeleteFileEx(m_strFileName, false))
                    DebugError(__FILE__, __LINE__, TEMP_MODULE,
                               GSTRING::Sprintf("Unable to delete temp file %s", (const char*)m_strFileName));
                if (DoesFileExist(m_strFileName))
                    DebugAssert(__FILE__, __LINE__, TEMP_MODULE, "!DoesFileExist(m_strFileName)");
            }
        } else if (!GDeleteFileAtReboot(m_strFileName)) {
            DebugWarning(
                __FILE__, __LINE__, TEMP_MODULE,
                GSTRING::Sprintf("Unable to flag temp file for deletion on reboot %s", (const char*)m_strFileName));
            if (!AppendToDeletionList(m_strFileName))
                DebugError(__FILE__, __LINE__, TEMP_MODULE,
                           GSTRING::Sprintf("Can't delete file '%s'", (const char*)m_strFileName));
        }
    }
    m_strFileName.Empty();
}

// Creates the file on the first call and returns the same name afterwards; on failure the name
// stays empty and the next call tries again. A "tmp" extension uses the platform unique-name call
// with the "GTF" prefix, retried once after creating the folder; other extensions try random
// names.
const GSTRING& GTEMP_FILENAME::Filename()
{
    RF rf("GTEMP_FILENAME::Filename");
    if (!m_strFileName.IsEmpty())
        return m_strFileName;
    char folder[MAX_PATH];
    const DWORD length = PortGetTempPath(folder, MAX_PATH);
    // 0 is a failure and MAX_PATH or more means the path did not fit; both leave no folder.
    if (!length || length >= MAX_PATH)
        folder[0] = 0;

    if (GSTRING::Match(m_extension, "tmp", false)) {
        char name[MAX_PATH + 16];
        // No temporary directory is no place for a name either.
        if (folder[0] && (PortGetTempFileName(folder, "GTF", name) ||
                          (GCreatePath(folder) && PortGetTempFileName(folder, "GTF", name)))) {
            m_strFileName = name;
            return m_strFileName;
        }
        // No name rather than one that is neither unique nor created.
        DebugError(__FILE__, __LINE__, TEMP_MODULE, "Unable to get temp file name");
        return m_strFileName;
    }

    if (folder[0]) {
        for (int attempt = 0; attempt < MOST_RANDOM_NAMES; ++attempt) {
            // Replacing 0 by 1 leaves 32767 distinct numbers, fewer than the attempts allowed, so
            // some names are drawn more than once.
            unsigned number = unsigned(rand()) & 0x7FFF;  // 0 to 32767, as the Windows runtime draws
            if (!number)
                number = 1;
            GSTRING name(folder);
            name += "GTF";
            name += GSTRING::FromHex(number, 0, false, true);
            name += ".";
            name += m_extension;
            // CREATE_NEW fails when the name exists, so creating the file claims the name.
            HANDLE file = PortCreateFile(name, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
            if (file == INVALID_HANDLE_VALUE) {
                const DWORD error = PortGetLastError();
                // Windows refuses a name whose deletion is pending with
                // "access denied": taken for now, like an existing one.
                if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
                    (error == ERROR_ACCESS_DENIED && PortGetFileAttributes(name) != INVALID_FILE_ATTRIBUTES))
                    continue;
                // Any other error ends the search and is logged below.
                break;
            }
            if (!PortCloseHandle(file))
                DebugError(__FILE__, __LINE__, TEMP_MODULE, "Unable to close temp file handle");
            // The file stays on disk, empty; the destructor decides its removal.
            m_strFileName = name;
            return m_strFileName;
        }
    }
    DebugError(__FILE__, __LINE__, TEMP_MODULE, GSTRING::Sprintf("Unable to create temp file in %s", folder));
    return m_strFileName;
}
