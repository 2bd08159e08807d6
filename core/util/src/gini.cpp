// GINI: settings files attached by name.
#include "gini.h"

#include "debug.h"
#include "gdir.h"
#include "gfio.h"
#include "port/gport.h"
#include "rf.h"

GINI::GINI(int32_t& size) : m_size(size) { RF rf("GINI::GINI"); }

GINI::~GINI()
{
    RF rf("GINI::~GINI");
    m_fileName.Empty();
    m_second.Empty();
}

// Turns path into an absolute path against current. "C:\a.ini" is kept and "C:a.ini" is refused.
// "\\srv\a.ini" is kept, and so is "/a" where a leading slash is a root. With current "D:\w",
// "\a.ini" becomes "D:\a.ini" and "a.ini" becomes "D:\w\a.ini".
bool GINI::BuildFullPath(const GSTRING& path, const char* current, GSTRING& full)
{
    const char* p = path;
    // Characters beyond the end count as NUL.
    const char first = p[0];
    // p[1] is read only when p[0] is not NUL, and p[2] only when p[1] is not, so a short path is
    // never read past its terminator.
    const char second = first ? p[1] : 0;
    const char third = second ? p[2] : 0;
    if (second == ':') {
        if (third != '\\')
            return false;
        full = path;
    } else if ((first == '\\' && second == '\\') || (PORT_SLASH_IS_ROOT && first == '/'))
        full = path;
    else if (first == '\\') {
        GSTRING drive;
        if (current[0] && current[1] == ':') {
            const char letters[3] = {current[0], current[1], 0};
            drive = letters;
        }
        full = drive + p;
    } else {
        full = current;
        full += "\\";
        full += p;
    }
    return true;
}

bool GINI::SetFile(const GSTRING& path, bool create)
{
    RF rf("GINI::SetFile");
    char current[MAX_PATH + 1];
    DWORD length = PortGetCurrentDirectory(current, sizeof current);
    // A failed or truncated directory read leaves current empty, so a relative path then resolves
    // to a backslash followed by the name.
    if (!length || length >= sizeof current)
        current[0] = 0;
    GSTRING full;
    if (!BuildFullPath(path, current, full)) {
        DebugTraceOut("Invalid path\r\n");
        return false;
    }
    // m_fileName keeps the built path even when the file is missing and create is false.
    m_fileName = full;
    if (DoesFileExist(m_fileName))
        return true;
    if (!create)
        return false;
    GFIO file;
    if (!file.OpenForWrite(m_fileName)) {
        DebugTraceOut("[GINI] File does not exist and creation failed\r\n");
        m_fileName.Empty();
        return false;
    }
    // Opening for write creates the empty file; the handle is not needed after that.
    file.Close();
    return true;
}
