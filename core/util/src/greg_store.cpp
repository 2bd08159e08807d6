// The registry's file store: its home folder, key folders, value files and
// their reader and writer (greg.h).  On POSIX the system registry of the
// port layer writes its value files with the same writer.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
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
// backslash, or empty when the store is unusable.  Worked out once by the
// first caller; the others wait for it (HOME_KNOWN publishes s_home).
enum { HOME_UNKNOWN, HOME_WORKING, HOME_KNOWN };
char s_home[MAX_PATH];
std::atomic<int> s_homeState{HOME_UNKNOWN};
std::atomic<uint32_t> s_homeWorker{0};

// The reader's shared lock covers the first bytes of a value file.
const uint32_t LOCKED_BYTES = 1024;
const size_t MAX_KEY_PIECE = 255;
const size_t MAX_KEY_PATH = 1024;

bool Exists(const GSTRING& path) { return PortGetFileAttributes(path) != INVALID_FILE_ATTRIBUTES; }

bool IsFolder(DWORD attributes)
{
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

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

// Waits out the moments when another process has a file in a state that
// refuses opens or renames (Windows: a replace under way, a handle that
// shares less); other failures, and a state that lasts about a second,
// fail.
template <class CALL>
bool Retried(CALL call)
{
    for (int attempt = 0;; ++attempt) {
        if (call())
            return true;
        const DWORD error = PortGetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED && error != ERROR_LOCK_VIOLATION) ||
            attempt == 100)
            return false;
        PortSleep(10);
    }
}

GSTRING Prefix(HKEY root) { return GSTRING(GRegRootPrefix(root)); }

bool SameNoCase(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        if (tolower((unsigned char)*a) != tolower((unsigned char)*b))
            return false;
        if (!*a)
            return true;
    }
}

// The entry of folder (ending in a separator) named name without regard to
// ASCII case, the exact spelling first, that is a folder (or, for
// wantFolder false, not a folder); empty when there is none.
GSTRING FindEntry(const GSTRING& folder, const GSTRING& name, bool wantFolder)
{
    const DWORD exact = PortGetFileAttributes(folder + name);
    if (exact != INVALID_FILE_ATTRIBUTES && IsFolder(exact) == wantFolder)
        return name;
    PORT_FIND_DATA found;
    HANDLE search = PortFindFirstFile(folder + "*", &found);
    if (search == INVALID_HANDLE_VALUE)
        return GSTRING();
    GSTRING match;
    do {
        if (IsFolder(found.attributes) == wantFolder && SameNoCase(found.name, name)) {
            match = found.name;
            break;
        }
    } while (PortFindNextFile(search, &found));
    PortFindClose(search);
    return match;
}

// A key piece as a folder name: "kv" + '%'... + '_' (any case) gets one
// more '%', so that no key folder is named like a value file.
GSTRING KeyFolderName(const std::string& piece)
{
    size_t at = 2;
    if (piece.size() < 3 || tolower((unsigned char)piece[0]) != 'k' || tolower((unsigned char)piece[1]) != 'v')
        return GSTRING(piece.c_str());
    while (at < piece.size() && piece[at] == '%')
        ++at;
    if (at >= piece.size() || piece[at] != '_')
        return GSTRING(piece.c_str());
    return GSTRING((piece.substr(0, 2) + "%" + piece.substr(2)).c_str());
}

bool DeviceName(const std::string& piece)
{
    std::string base = piece.substr(0, piece.find('.'));
    for (char& c : base)
        c = char(toupper((unsigned char)c));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL")
        return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

bool SafePiece(const std::string& piece)
{
    if (piece.size() > MAX_KEY_PIECE || piece == "." || piece == ".." || DeviceName(piece))
        return false;
    if (piece.back() == '.' || piece.back() == ' ')
        return false;
    for (unsigned char c : piece)
        if (c < 0x20 || c == 0x7F || strchr("/:*?\"<>|;", c))
            return false;
    return true;
}

std::vector<std::string> Pieces(const GSTRING& path)
{
    const std::string text(static_cast<const char*>(path), size_t(path.Length()));
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\\', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// A text for a report: control bytes as \xNN, so that a hostile name
// cannot forge lines of the trace.
GSTRING Shown(const GSTRING& text)
{
    std::string out;
    for (int i = 0; i < text.Length(); ++i) {
        const unsigned char c = (unsigned char)text.CharAt(i);
        if (c < 0x20 || c == 0x7F) {
            char code[8];
            GSnprintf(code, sizeof code, "\\x%02x", unsigned(c));
            out += code;
        } else {
            out += char(c);
        }
    }
    return GSTRING(out.c_str());
}

bool RefusedKey(const GSTRING& path)
{
    DebugError(__FILE__, __LINE__, "GREG", GSTRING("Illegal key path: ") + Shown(path));
    return false;
}

// The folder of root\key (ending in a backslash), found without regard to
// case; with create the missing levels are made in the caller's spelling.
// False when the key is refused, missing (without create) or cannot be
// made.
bool KeyFolder(HKEY root, const GSTRING& key, bool create, GSTRING& folder)
{
    GSTRING cleaned;
    if (!GRegMrFsRedSafeKey(key, cleaned))
        return RefusedKey(key);
    GSTRING home;
    if (Prefix(root).IsEmpty() || !GRegMrFsRedHomePath(home, nullptr))
        return false;
    folder = home + Prefix(root);
    // Another connection may make the same levels at the same moment, and
    // GCreatePath fails on a level made meanwhile: what counts is the folder.
    if (create && !IsFolder(PortGetFileAttributes(folder)) && !GCreatePath(folder) &&
        !IsFolder(PortGetFileAttributes(folder))) {
        DebugError(__FILE__, __LINE__, "GREG", GSTRING("Unable to create path: ") + folder);
        return false;
    }
    for (const std::string& piece : Pieces(cleaned)) {
        const GSTRING wanted = KeyFolderName(piece);
        GSTRING entry = FindEntry(folder, wanted, true);
        if (entry.IsEmpty()) {
            if (!create)
                return false;
            const GSTRING path = folder + wanted;
            DebugTrace(__FILE__, __LINE__, "GREG", GSTRING("Creating directory ") + path);
            // Another process may create it at the same moment.
            if (!GCreateDirectory(path) && !GIsDirectory(path)) {
                DebugError(__FILE__, __LINE__, "GREG", GSTRING("Unable to create directory: ") + path);
                return false;
            }
            entry = wanted;
        }
        folder += entry + "\\";
    }
    return true;
}

GSTRING JoinKey(const GSTRING& parent, const GSTRING& child)
{
    if (parent.IsEmpty())
        return child;
    if (child.IsEmpty())
        return parent;
    return parent + "\\" + child;
}

// The value file of name in folder: an existing one whatever its case, or
// the name to create.
GSTRING ValueFile(const GSTRING& folder, const GSTRING& name)
{
    const GSTRING wanted = GSTRING("kv_") + GRegValidateValueName(name, true);
    const GSTRING entry = FindEntry(folder, wanted, false);
    return folder + (entry.IsEmpty() ? wanted : entry);
}

// The bytes of a value file: a regular file of at most GREG_VALUE_FILE_MAX
// bytes, opened without blocking and sharing every access, so that writers
// can replace it meanwhile.  Failures are reported when report is set.
bool ReadValueBytes(const GSTRING& file, std::string& content, bool report)
{
    content.clear();
    const DWORD attributes = PortGetFileAttributes(file);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT))) {
        if (report)
            DebugError(__FILE__, __LINE__, "GREG", GSTRING("Not a regular file: ") + file);
        return false;
    }
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (attributes == INVALID_FILE_ATTRIBUTES || !Retried([&] {
            handle = PortCreateFile(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
            return handle != INVALID_HANDLE_VALUE;
        })) {
        if (report)
            DebugError(__FILE__, __LINE__, "GREG", GSTRING("Unable to open file ") + file + " for read");
        return false;
    }
    bool ok = false;
    {
        GFILELOCK lock(false, static_cast<void*>(handle), 0, LOCKED_BYTES);
        int64_t size = 0;
        if (!PortGetFileSize(handle, &size) || size < 0) {
            if (report)
                DebugError(__FILE__, __LINE__, "GREG", GSTRING("Unable to get file size ") + file);
        } else if (size > int64_t(GREG_VALUE_FILE_MAX)) {
            if (report)
                DebugError(__FILE__, __LINE__, "GREG", GSTRING("Value file too large: ") + file);
        } else {
            content.resize(size_t(size));
            DWORD done = 0;
            ok = size == 0 || (PortReadFile(handle, &content[0], DWORD(size), &done) && done == DWORD(size));
            if (!ok && report)
                DebugError(__FILE__, __LINE__, "GREG", GSTRING("Unable to to read ") + file);
        }
    }
    PortCloseHandle(handle);
    return ok;
}

// The folder part of a file path (up to its last separator).
GSTRING FolderOf(const GSTRING& file)
{
    int at = file.Length();
    while (at > 0 && file.CharAt(at - 1) != '\\' && file.CharAt(at - 1) != '/')
        --at;
    return GSTRING(std::string(static_cast<const char*>(file), size_t(at)).c_str());
}

// Removes the temporary files that writers which died left beside a value
// file.  A live writer holds its file without sharing it for deletion, so
// only the files of dead writers go.
void RemoveDeadWritersFiles(const GSTRING& file)
{
    const GSTRING folder = FolderOf(file);
    PORT_FIND_DATA found;
    HANDLE search = PortFindFirstFile(file + ".*.new", &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        if (!(found.attributes & FILE_ATTRIBUTE_DIRECTORY))
            PortDeleteFile(folder + found.name);
    } while (PortFindNextFile(search, &found));
    PortFindClose(search);
}

// Writes text to a new file next to the value file and renames it over the
// value file: readers see the old text or the new one, never a mixture.
bool ReplaceValueFile(const GSTRING& file, const GSTRING& text)
{
    RemoveDeadWritersFiles(file);
    const GSTRING threadId = GSTRING::FromLong(int32_t(PortCurrentThreadId()));
    const GSTRING temporary = file + "." + threadId + ".new";
    if (IsFolder(PortGetFileAttributes(file))) {
        DebugError(__FILE__, __LINE__, "GREG", GSTRING("Not a regular file: ") + file);
        return false;
    }
    // A cleaner may take the file between its close and the rename (the
    // rename then finds nothing): write it again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Not shared for deletion while it is written: see above.
        HANDLE out = PortCreateFile(temporary, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
        if (out == INVALID_HANDLE_VALUE) {
            DebugError(__FILE__, __LINE__, "GREG",
                       GSTRING("[GREG] Unable to open file ") + file + "." + threadId + ".new for write");
            return false;
        }
        DWORD done = 0;
        const bool written =
            PortWriteFile(out, (const char*)text, DWORD(text.Length()), &done) && done == DWORD(text.Length());
        PortCloseHandle(out);
        if (!written) {
            DebugError(__FILE__, __LINE__, "GREG", GSTRING("[GREG] Unable to write file ") + temporary);
            PortDeleteFile(temporary);
            return false;
        }
        if (Retried([&] { return PortMoveFile(temporary, file, MOVEFILE_REPLACE_EXISTING); }))
            return true;
        if (PortGetLastError() != ERROR_FILE_NOT_FOUND)
            break;
    }
    G_FUNCTION_FAILED("GREG", "MoveFileEx()");
    DebugError(__FILE__, __LINE__, "GREG", GSTRING("[GREG] Unable to replace file ") + file);
    PortDeleteFile(temporary);
    return false;
}

// The value text, compared with the file and written whole.
bool WriteValueFile(const GREG_ITEM& item, const GSTRING& file)
{
    RF rf("GRegMrFsRedItemWrite");
    if (!item.ReadsBack(true)) {
        DebugError(__FILE__, __LINE__, "GREG", GSTRING("Value cannot be stored readably: ") + Shown(item.Name()));
        return false;
    }
    GSTRING text;
    item.Export(text, true, true);
    if (text.IsEmpty()) {
        DebugAssert(__FILE__, __LINE__, "GRPN", "szBuffer[0]");
        return false;
    }
    if (uint32_t(text.Length()) > GREG_VALUE_FILE_MAX) {
        DebugError(__FILE__, __LINE__, "GREG", GSTRING("Value too large for ") + file);
        return false;
    }
    // Repeated settings writes do not touch the disk.
    std::string current;
    if (ReadValueBytes(file, current, false) && current.size() == size_t(text.Length()) &&
        memcmp(current.data(), (const char*)text, current.size()) == 0)
        return true;
    return ReplaceValueFile(file, text);
}

// Removes a comment: the first ';' outside a quoted part.  Inside quotes a
// backslash takes the next character with it, so "a\\" ends where it seems.
size_t CommentStart(const char* line, size_t length)
{
    bool quoted = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = line[i];
        if (quoted && c == '\\') {
            ++i;
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        else if (c == ';' && !quoted)
            return i;
    }
    return length;
}

// The value text of a file, read line by line in one pass.
bool ParseValueText(const std::string& content, GREG_ITEM& item)
{
    if (content.empty())
        DebugAssert(__FILE__, __LINE__, "GREG", "lstLines.Items()");
    GREG_ITEM result;
    result.SetType(GREG_KEY_TYPE);
    result.SetDeleted(true);
    bool needKey = true;
    std::string pending, line;
    size_t at = 0;
    while (!content.empty() && at <= content.size()) {
        size_t end = content.find('\n', at);
        if (end == std::string::npos)
            end = content.size();
        line.clear();
        for (size_t i = at; i < end; ++i)
            if (content[i] != '\r')
                line += content[i];
        at = end + 1;
        line.resize(CommentStart(line.data(), line.size()));
        size_t first = 0, last = line.size();
        while (first < last && (line[first] == ' ' || line[first] == '\t'))
            ++first;
        while (last > first && (line[last - 1] == ' ' || line[last - 1] == '\t'))
            --last;
        if (first == last)
            continue;
        // Continuation lines are gathered by appending, never by copying
        // what was gathered.
        pending.append(line, first, last - first);
        if (pending.back() == '\\') {
            pending.pop_back();
            continue;
        }
        GREG_ITEM current;
        const bool imported = current.Import(GSTRING(pending.c_str()));
        pending.clear();
        if (!imported)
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

}  // namespace

bool GRegMrFsRedSafeKey(const GSTRING& key, GSTRING& cleaned)
{
    RF rf("GRegMrFsRedSafeKey");
    std::string joined;
    for (const std::string& piece : Pieces(key)) {
        if (!SafePiece(piece))
            return false;
        if (!joined.empty())
            joined += '\\';
        joined += piece;
    }
    if (joined.size() > MAX_KEY_PATH)
        return false;
    cleaned = joined.c_str();
    return true;
}

bool GRegMrFsRedHomePath(GSTRING& home, const char* preferred)
{
    RF rf("GRegMrFsRedHomePath");
    if (s_homeState.load(std::memory_order_acquire) != HOME_KNOWN) {
        int expected = HOME_UNKNOWN;
        if (s_homeState.compare_exchange_strong(expected, HOME_WORKING)) {
            s_homeWorker.store(PortCurrentThreadId());
            WorkOutHome(preferred);
            s_homeWorker.store(0);
            s_homeState.store(HOME_KNOWN, std::memory_order_release);
        } else if (s_homeWorker.load() != PortCurrentThreadId()) {
            while (s_homeState.load(std::memory_order_acquire) != HOME_KNOWN)
                PortSleep(1);
        }
    }
    if (s_homeState.load(std::memory_order_acquire) != HOME_KNOWN || !s_home[0]) {
        DebugError(__FILE__, __LINE__, "GREG", "Registry path is empty!");
        return false;
    }
    home = s_home;
    return true;
}

void GRegMrFsRedResetHome()
{
    s_home[0] = 0;
    s_homeState.store(HOME_UNKNOWN, std::memory_order_release);
}

bool GRegMrFsRedKey(GREG_ITEM& item, HKEY root, const GSTRING& child, const GSTRING& parent)
{
    RF rf("GRegMrFsRedKey");
    GSTRING c(child), p(parent);
    c.Trim("\\", true, true);
    p.Trim("\\", true, true);
    GSTRING folder;
    if (!KeyFolder(root, JoinKey(p, c), false, folder))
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
    GSTRING c(child), p(parent);
    c.Trim("\\", true, true);
    p.Trim("\\", true, true);
    GSTRING folder;
    return KeyFolder(root, JoinKey(p, c), true, folder);
}

bool GRegMrFsRedKeyValue(GREG_ITEM& item, HKEY root, const GSTRING& name, const GSTRING& key, bool warn)
{
    RF rf("GRegMrFsRedKeyValue");
    GSTRING home, cleaned, folder;
    if (!GRegMrFsRedHomePath(home, nullptr))
        return false;
    if (!KeyFolder(root, key, false, folder)) {
        // A missing key: the file that is not there, as written.
        if (warn && GRegMrFsRedSafeKey(key, cleaned))
            DebugWarning(__FILE__, __LINE__, "GREG",
                         GSTRING("File does not exist: ") + home + Prefix(root) + JoinKey(cleaned, "kv_") +
                             GRegValidateValueName(name, false));
        return false;
    }
    const GSTRING file = ValueFile(folder, name);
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
    if (!KeyFolder(root, key, true, folder))
        return false;
    return GRegMrFsRedItemWrite(item, ValueFile(folder, name));
}

bool GRegMrFsRedItemRead(GREG_ITEM& item, const GSTRING& file)
{
    RF rf("GRegMrFsRedItemRead");
    std::string content;
    if (!ReadValueBytes(file, content, true))
        return false;
    return ParseValueText(content, item);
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
