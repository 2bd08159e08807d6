// Path and directory functions: narrow calls with the long-path retry,
// whole-path creation, existence tests, special folders, name filtering.
#include "gdir.h"

#include <string.h>

#include "debug.h"
#include "port/gport.h"
#include "rf.h"

namespace {

// Paths the system hands out on POSIX use '/', and Windows takes both.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

const int LONG_SEARCH_LENGTH = 240;

}  // namespace

bool GCreateDirectory(const GSTRING& path, const PORT_SECURITY_ATTRIBUTES* security)
{
    RF rf("GCreateDirectory");
    const char* name = path;
    if (PortCreateDirectoryEx(name, security))
        return true;
    if (!PORT_LONG_PATHS)
        return false;
    const DWORD error = PortGetLastError();
    if (error != ERROR_FILENAME_EXCED_RANGE && error != ERROR_PATH_NOT_FOUND)
        return false;
    if (PortCreateDirectoryLong(name, security))
        return true;
    // As for file opens: "path not found" of a name the narrow call could
    // read says more than the prefixed form's own complaint.
    if (error == ERROR_PATH_NOT_FOUND)
        PortSetLastError(error);
    return false;
}

bool GCreatePath(const GSTRING& path)
{
    RF rf("GCreatePath");
    GSTRING copy(path);
    if (!IsSeparator(copy.CharFromEnd(0)))
        copy += '\\';
    // A drive or share root exists this way too.
    if (DoesFileExist(copy + "*.*"))
        return true;
    PORT_SECURITY_ATTRIBUTES security = {DWORD(sizeof(PORT_SECURITY_ATTRIBUTES)), nullptr, FALSE};
    if (GCreateDirectory(copy, &security))
        return true;
    int separator = copy.Length() - 2;
    while (separator >= 0 && !IsSeparator(copy.CharAt(separator)))
        --separator;
    if (separator < 0)
        return false;
    GSTRING parent(copy);
    parent.ClrEol(separator);
    if (!GCreatePath(parent))
        return false;
    return GCreateDirectory(copy, &security);
}

bool GDeleteFile(const GSTRING& path)
{
    RF rf("GDeleteFile");
    const char* name = path;
    if (PortDeleteFile(name))
        return true;
    if (!PORT_LONG_PATHS)
        return false;
    const DWORD error = PortGetLastError();
    if (PortDeleteFileLong(name))
        return true;
    PortSetLastError(error);
    return false;
}

bool GDeleteFileAtReboot(const GSTRING& path)
{
    RF rf("GDeleteFileAtReboot");
    return GMoveFile(path, GSTRING(), MOVEFILE_DELAY_UNTIL_REBOOT);
}

bool GMoveFile(const GSTRING& from, const GSTRING& to, uint32_t flags)
{
    RF rf("GMoveFile");
    const char* source = from;
    const char* target = to.IsEmpty() ? nullptr : static_cast<const char*>(to);
    if (PortMoveFile(source, target, flags))
        return true;
    if (!PORT_LONG_PATHS)
        return false;
    const DWORD error = PortGetLastError();
    if (PortMoveFileLong(source, target, flags))
        return true;
    PortSetLastError(error);
    return false;
}

void* GFindFirstFile(const GSTRING& path, PORT_FIND_DATA* data)
{
    RF rf("GFindFirstFile");
    const char* pattern = path;
    HANDLE search = PortFindFirstFile(pattern, data);
    // The wide search, not the narrow one on the prefixed name: the narrow
    // calls stop at 260 characters whatever the prefix says.
    if (search == INVALID_HANDLE_VALUE && PORT_LONG_PATHS && path.Length() > LONG_SEARCH_LENGTH)
        search = PortFindFirstFileLong(pattern, data);
    return search;
}

bool DoesFileExist(const GSTRING& path)
{
    RF rf("DoesFileExist");
    PORT_FIND_DATA data;
    HANDLE search = GFindFirstFile(path, &data);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    PortFindClose(search);
    return true;
}

bool GIsDirectory(const GSTRING& path)
{
    RF rf("GIsDirectory");
    const DWORD attributes = PortGetFileAttributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

GSTRING GGetSpecialFolderLocation(int id)
{
    RF rf("GGetSpecialFolderLocation", RF::RF_ALLOW_RESULT_OBJECT);
    GSTRING folder;
    char buffer[4096];  // MAX_PATH + 1 on Windows; POSIX home folders may be longer
    if (!PortGetSpecialFolderLocation(id, buffer, sizeof buffer))
        return folder;
    folder = buffer;
    if (!IsSeparator(folder.CharFromEnd(0)))
        folder += '\\';
    return folder;
}

GSTRING GRemoveReservedFilesystemCharsFromString(const GSTRING& text, bool warn)
{
    RF rf("GRemoveReservedFilesystemCharsFromString", RF::RF_ALLOW_RESULT_OBJECT);
    static const char RESERVED[] = "\\/:*?\"<>|";
    GSTRING copy(text);
    if (copy.IsEmpty())
        return copy;
    // One pass: which character goes first makes no difference to the
    // result, and one warning at most is written either way.
    char* at = copy;
    char* kept = at;
    bool warned = !warn;
    for (; *at; ++at) {
        if (!strchr(RESERVED, *at)) {
            *kept++ = *at;
            continue;
        }
        if (!warned) {
            GSTRING message("Illegal chars found in value name: ");
            message += text;
            DebugWarning(__FILE__, __LINE__, "GREG", message);
            warned = true;
        }
    }
    *kept = 0;
    return copy;
}
