// The registry's file store: its home folder, key folders, value files and
// their reader and writer (greg.h).  On POSIX the system registry of the
// port layer writes its value files with the same writer.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "debug.h"
#include "gdir.h"
#include "gfio.h"
#include "gfm.h"
#include "glock.h"
#include "greg.h"
#include "gutil.h"
#include "port/gport.h"
#include "port/gport_thread.h"
#include "rf.h"
#include "snprintf.h"

namespace {

// The store's home: at most MAX_PATH - 1 characters ending in one
// backslash, or empty when the store is unusable.  Worked out once.
char s_home[MAX_PATH];
bool s_homeKnown = false;

// The reader's shared lock and the in-place writer's exclusive lock cover
// the same first bytes of a value file.
const uint32_t LOCKED_BYTES = 1024;

GSTRING TrimBackslashes(const GSTRING& text)
{
    GSTRING copy(text);
    copy.Trim("\\", true, true);
    return copy;
}

bool Exists(const GSTRING& path) { return PortGetFileAttributes(path) != INVALID_FILE_ATTRIBUTES; }

void WorkOutHome(const char* preferred)
{
    RF rf("GRegMrFsRedHomePath");
    s_home[0] = 0;
    GSTRING folder;
    char moved[4096];  // a longer value leaves the store unusable below
    if (PortGetEnvironmentVariable(PORT_REGISTRY_HOME_VARIABLE, moved, sizeof moved) > 0) {
        // Tests (and whoever wants the store elsewhere): FsRedHome is left alone.
        folder = moved;
        folder.Trim("\\/", false, true);
    } else {
        GSTRING stored;
        {
            GREG reg(0);
            if (reg.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\ORBELUND", KEY_READ, false))
                reg.GetValue("FsRedHome", stored, false);
        }
        stored.Trim("\\", false, true);
        if (!stored.IsEmpty()) {
            folder = stored;
        } else {
            if (preferred && *preferred) {
                folder = preferred;
            } else if (DoesFileExist("c:\\orbelundreg")) {
                folder = "c:\\orbelundreg";
            } else {
                // Without the common folder there is no sound place: the
                // store stays unusable rather than landing in the current
                // folder.
                const GSTRING common = GGetSpecialFolderLocation(0x23);
                if (!common.IsEmpty())
                    folder = common + "Orbelund\\settings";
            }
            if (!folder.IsEmpty()) {
                GREG reg(0);
                if (reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "SOFTWARE\\ORBELUND", KEY_WRITE))
                    reg.SetValue("FsRedHome", folder, REG_SZ);
            }
        }
    }
    if (folder.IsEmpty() || folder.Length() + 1 >= MAX_PATH)
        return;
    const GSTRING home = folder + "\\";
    GCreatePath(home);
    PortSetFileAttributes(home, FILE_ATTRIBUTE_HIDDEN);
    if (!GIsDirectory(folder))
        return;
    memcpy(s_home, (const char*)home, size_t(home.Length()) + 1);
}

// Opens a value file, waiting out the moments when another process has it
// in a state that refuses opens (Windows: a replace by rename under way, a
// handle that shares less); other failures, and a state that lasts about a
// second, fail.
template <class OPEN>
bool OpenValueFile(OPEN open)
{
    for (int attempt = 0;; ++attempt) {
        if (open())
            return true;
        const DWORD error = PortGetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED && error != ERROR_LOCK_VIOLATION) ||
            attempt == 100)
            return false;
        PortSleep(10);
    }
}

GSTRING Prefix(HKEY root) { return GSTRING(GRegRootPrefix(root)); }

// The value text, compared with the file and written whole.
bool WriteValueFile(const GREG_ITEM& item, const GSTRING& file)
{
    RF rf("GRegMrFsRedItemWrite");
    GSTRING text;
    item.Export(text, true, true);
    if (text.IsEmpty()) {
        DebugAssert(__FILE__, __LINE__, "GRPN", "szBuffer[0]");
        return false;
    }
    const int length = text.Length();
    {
        // Repeated settings writes do not touch the disk.
        GFM current;
        if (Exists(file) && current.OpenForReadAllowWrite(file) && current.GetSize() == length &&
            memcmp(current.GetData(), (const char*)text, size_t(length)) == 0)
            return true;
    }
    const GSTRING threadId = GSTRING::FromLong(int32_t(PortCurrentThreadId()));
    const GSTRING temporary = file + "." + threadId + ".new";
    {
        GFIO out;
        if (!out.OpenForWrite(temporary)) {
            DebugError(__FILE__, __LINE__, "GREG",
                       GSTRING("[GREG] Unable to open file ") + file + "." + threadId + ".new for write");
            return false;
        }
        if (!out.Write(text)) {
            DebugError(__FILE__, __LINE__, "GREG", GSTRING("[GREG] Unable to write file ") + temporary);
            return false;
        }
        out.Close();
    }
    if (GMoveFile(temporary, file, MOVEFILE_REPLACE_EXISTING))
        return true;
    // A reader (or a comparing writer) holds the file without delete
    // sharing: rewrite it in place.  The exclusive lock waits for readers
    // and keeps them out until the text is whole again, and the file is
    // neither truncated at the open nor cut before the lock is held.
    G_FUNCTION_FAILED("GREG", "MoveFileEx()");
    DebugWarning(__FILE__, __LINE__, "GREG", GSTRING("Saving directly to file: ") + file);
    bool written = false;
    {
        GFIO out;
        if (!OpenValueFile([&] { return out.OpenForReadWrite(file, true); })) {
            DebugError(__FILE__, __LINE__, "GREG", GSTRING("[GREG] Unable to open file ") + file);
        } else {
            GFILELOCK lock(true, out, 0, LOCKED_BYTES);
            written = out.Goto(0) && out.Write(text);
            // A mapping of the file elsewhere (a writer comparing) keeps
            // it from being cut for a moment.
            uint32_t size = 0;
            for (int attempt = 0; written && out.Size(size) && size != uint32_t(length); ++attempt) {
                if (out.SetFileSize(length))
                    break;
                if (attempt == 100) {
                    written = false;
                    break;
                }
                PortSleep(10);
            }
            if (!written)
                DebugError(__FILE__, __LINE__, "GREG", GSTRING("[GREG] Unable to write file ") + file);
        }
    }
    GDeleteFileEx(temporary, false);
    return written;
}

// Removes a comment: the first ';' outside a quoted part.  Inside quotes a
// backslash takes the next character with it, so "a\\" ends where it seems.
std::string WithoutComment(const std::string& line)
{
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '\\') {
            ++i;
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        else if (c == ';' && !quoted)
            return line.substr(0, i);
    }
    return line;
}

std::string TrimBlanks(const std::string& text)
{
    size_t first = 0, last = text.size();
    while (first < last && (text[first] == ' ' || text[first] == '\t'))
        ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t'))
        --last;
    return text.substr(first, last - first);
}

}  // namespace

bool GRegMrFsRedHomePath(GSTRING& home, const char* preferred)
{
    RF rf("GRegMrFsRedHomePath");
    if (!s_homeKnown) {
        s_homeKnown = true;
        WorkOutHome(preferred);
    }
    if (!s_home[0]) {
        DebugError(__FILE__, __LINE__, "GREG", "Registry path is empty!");
        return false;
    }
    home = s_home;
    return true;
}

void GRegMrFsRedResetHome()
{
    s_homeKnown = false;
    s_home[0] = 0;
}

bool GRegMrFsRedKey(GREG_ITEM& item, HKEY root, const GSTRING& child, const GSTRING& parent)
{
    RF rf("GRegMrFsRedKey");
    const GSTRING c = TrimBackslashes(child), p = TrimBackslashes(parent);
    GSTRING home;
    if (!GRegMrFsRedHomePath(home, nullptr))
        return false;
    GSTRING path = home + Prefix(root) + p;
    if (!p.IsEmpty())
        path += "\\";
    path += c;
    if (!Exists(path))
        return false;
    item.SetDeleted(false);
    item.SetRoot(root);
    item.SetType(GREG_KEY_TYPE);
    item.SetKeyPath(p + "\\" + c);
    item.SetName(c);
    return true;
}

bool GRegMrFsRedKeyCreate(HKEY root, const GSTRING& child, const GSTRING& parent)
{
    RF rf("GRegMrFsRedKeyCreate");
    const GSTRING c = TrimBackslashes(child), p = TrimBackslashes(parent);
    GSTRING home;
    if (!GRegMrFsRedHomePath(home, nullptr))
        return false;
    GSTRING folder = home + Prefix(root) + p;
    if (!p.IsEmpty())
        folder += "\\";
    if (!GCreatePath(folder))
        return false;
    const GSTRING path = folder + c;
    if (!Exists(path)) {
        DebugTrace(__FILE__, __LINE__, "GREG", GSTRING("Creating directory ") + path);
        // Another process may create it at the same moment.
        if (!GCreateDirectory(path) && !GIsDirectory(path)) {
            DebugError(__FILE__, __LINE__, "GREG", GSTRING("Unable to create directory: ") + path);
            return false;
        }
    }
    return true;
}

namespace {

bool ValueFolder(HKEY root, const GSTRING& key, GSTRING& folder)
{
    GSTRING home;
    if (!GRegMrFsRedHomePath(home, nullptr))
        return false;
    const GSTRING k = TrimBackslashes(key);
    folder = home + Prefix(root) + k;
    if (!k.IsEmpty())
        folder += "\\";
    return true;
}

}  // namespace

bool GRegMrFsRedKeyValue(GREG_ITEM& item, HKEY root, const GSTRING& name, const GSTRING& key, bool warn)
{
    RF rf("GRegMrFsRedKeyValue");
    GSTRING folder;
    if (!ValueFolder(root, key, folder))
        return false;
    const GSTRING file = folder + "kv_" + GRegValidateValueName(name, true);
    if (Exists(file))
        return GRegMrFsRedItemRead(item, file);
    if (warn)
        DebugWarning(__FILE__, __LINE__, "GREG", GSTRING("File does not exist: ") + file);
    return false;
}

bool GRegMrFsRedKeyValueCreate(const GREG_ITEM& item, HKEY root, const GSTRING& name, const GSTRING& key)
{
    RF rf("GRegMrFsRedKeyValueCreate");
    GSTRING folder;
    if (!ValueFolder(root, key, folder))
        return false;
    if (!GCreatePath(folder)) {
        DebugError(__FILE__, __LINE__, "GREG", GSTRING("Unable to create path: ") + folder);
        return false;
    }
    return GRegMrFsRedItemWrite(item, folder + "kv_" + GRegValidateValueName(name, true));
}

bool GRegMrFsRedItemRead(GREG_ITEM& item, const GSTRING& file)
{
    RF rf("GRegMrFsRedItemRead");
    std::string content;
    {
        GFIO in;
        if (!OpenValueFile([&] { return in.OpenForReadAllowWrite(file); })) {
            DebugError(__FILE__, __LINE__, "GREG", GSTRING("Unable to open file ") + file + " for read");
            return false;
        }
        GFILELOCK lock(false, in, 0, LOCKED_BYTES);
        uint32_t size = 0;
        if (!in.Size(size) || size == 0xFFFFFFFFu) {
            DebugError(__FILE__, __LINE__, "GREG", GSTRING("Unable to get file size ") + file);
            return false;
        }
        content.resize(size);
        if (size && !in.Read(&content[0], size)) {
            DebugError(__FILE__, __LINE__, "GREG", GSTRING("Unable to to read ") + file);
            return false;
        }
    }
    std::vector<std::string> lines;
    if (!content.empty()) {
        std::string current;
        for (char c : content) {
            if (c == '\n') {
                lines.push_back(current);
                current.clear();
            } else if (c != '\r') {
                current += c;
            }
        }
        lines.push_back(current);
    }
    if (lines.empty())
        DebugAssert(__FILE__, __LINE__, "GREG", "lstLines.Items()");

    GREG_ITEM result;
    result.SetType(GREG_KEY_TYPE);
    result.SetDeleted(true);
    bool needKey = true;
    std::string pending;
    for (const std::string& raw : lines) {
        std::string line = TrimBlanks(WithoutComment(raw));
        if (line.empty())
            continue;
        if (!pending.empty()) {
            line = pending + line;
            pending.clear();
        }
        if (line.back() == '\\') {
            line.pop_back();
            pending = line;
            continue;
        }
        GREG_ITEM current;
        if (!current.Import(GSTRING(line.c_str())))
            return false;
        if (current.Type() == GREG_KEY_TYPE) {
            if (result.Type() != GREG_KEY_TYPE) {
                DebugError(__FILE__, __LINE__, "GREG", "CurItem and RetItem have -1 types");
                return false;
            }
            if (!needKey) {
                DebugError(__FILE__, __LINE__, "GREG", "!bNeedKey");
                return false;
            }
            result = current;
            needKey = false;
        } else {
            if (needKey) {
                DebugError(__FILE__, __LINE__, "GREG", "bNeedKey");
                return false;
            }
            result.SetType(current.Type());
            result.SetName(current.Name());
            result.SetData(current.Data(), current.DataLength());
            result.SetDeleted(current.Deleted());
            needKey = true;
        }
    }
    if (result.Type() == GREG_KEY_TYPE)
        DebugAssert(__FILE__, __LINE__, "GREG", "(dword)-1 != RetItem.Type()");
    item = result;
    return true;
}

bool GRegMrFsRedItemWrite(const GREG_ITEM& item, const GSTRING& file)
{
    RF rf("GRegMrFsRedItemWrite");
    GSTRING home;
    GRegMrFsRedHomePath(home, nullptr);
    const GSTRING check = home + "HKLM\\SOFTWARE\\ORBELUND\\";
    const int compared = check.Length() - 1;
    bool inside = file.Length() >= compared;
    for (int i = 0; inside && i < compared; ++i)
        inside = tolower((unsigned char)file.CharAt(i)) == tolower((unsigned char)check.CharAt(i));
    if (!inside)
        DebugAssert(__FILE__, __LINE__, "GRegMrFsRedItemWrite", "0 == strncmpi( szFile, szCheck, szCheck.Length()-1 )");
    return WriteValueFile(item, file);
}

#if !defined(_WIN32)
// The POSIX system registry's value files (port/gport_registry.h).
bool PortRegReadValueFile(const char* file, DWORD* type, BYTE** data, DWORD* size)
{
    *data = nullptr;
    *size = 0;
    GREG_ITEM item;
    if (!GRegMrFsRedItemRead(item, file) || item.Deleted() || item.Type() == GREG_KEY_TYPE)
        return false;
    *type = item.Type();
    if (item.DataLength()) {
        *data = new (std::nothrow) BYTE[item.DataLength()];
        if (!*data)
            return false;
        memcpy(*data, item.Data(), item.DataLength());
        *size = item.DataLength();
    }
    return true;
}

void PortRegFreeValueData(BYTE* data) { delete[] data; }

bool PortRegWriteValueFile(const char* file, HKEY root, const char* keyPath, const char* name, DWORD type,
                           const BYTE* data, DWORD size)
{
    GREG_ITEM item;
    item.SetDeleted(false);
    item.SetRoot(root);
    item.SetKeyPath(keyPath);
    item.SetName(name);
    item.SetType(type);
    item.SetData(data, size);
    return WriteValueFile(item, file);
}
#endif
