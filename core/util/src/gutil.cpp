// Whole-path helpers: absolute paths (with the long-path form) and the
// web-extras folder.
#include "gutil.h"

#include "debug.h"
#include "gdir.h"
#include "port/gport.h"
#include "rf.h"

namespace {

const char MODULE[] = "GUTIL";
const DWORD LONG_PATH_ROOM = 32767;  // wide characters the "\\?\" form allows

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

void AddBackslash(GSTRING& path, bool wanted)
{
    if (wanted && !IsSeparator(path.CharFromEnd(0)))
        path += '\\';
}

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
    result.Empty();
    return false;
}

}  // namespace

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
        if (length && length < MAX_PATH) {
            result = buffer;
            AddBackslash(result, trailingBackslash);
            return result;
        }
        bool found = false;
        if (PORT_LONG_PATHS) {
            found = WideFullPath(name, true, length ? length + 4 : LONG_PATH_ROOM, result);
        } else if (length) {
            // No "\\?\" form: the same call, with the room it asked for.
            char* big = result.GetBuffer(int(length));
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
