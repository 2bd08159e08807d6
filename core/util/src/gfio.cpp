// GFIO: files through the port layer, one handle per object.
#include "gfio.h"

#include <string.h>

#include "debug.h"
#include "gstring.h"
#include "port/gport.h"
#include "rf.h"

namespace {

const char MODULE[] = "GFIO";

// The object stores the handle as void*, and this cast turns it back for the port calls.
HANDLE Handle(void* handle) { return static_cast<HANDLE>(handle); }

}  // namespace

GFIO::GFIO() : m_handle(nullptr) { RF rf("GFIO::GFIO"); }

GFIO::~GFIO()
{
    RF rf("GFIO::~GFIO");
    Close();
}

// Any open handle is closed first, so a failed open leaves the object closed. With
// PORT_LONG_PATHS, a narrow failure for an over-long name or a missing path is tried again through
// the long-path call.
bool GFIO::Open(const GSTRING& name, uint32_t access, uint32_t share, uint32_t disposition)
{
    Close();
    const char* path = name;
    HANDLE handle = PortCreateFile(path, access, share, disposition, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE && PORT_LONG_PATHS) {
        const DWORD error = PortGetLastError();
        if (error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_PATH_NOT_FOUND) {
            handle = PortCreateFileLong(path, access, share, disposition, FILE_ATTRIBUTE_NORMAL);
            // A name the narrow call could read keeps its "path not found":
            // the prefixed form of a relative name or of one with '/' fails
            // for reasons of its own.
            if (handle == INVALID_HANDLE_VALUE && error == ERROR_PATH_NOT_FOUND)
                PortSetLastError(error);
        }
    }
    // A null handle is rejected too, because a null m_handle is what marks the object as closed.
    if (handle == INVALID_HANDLE_VALUE || !handle)
        return false;
    m_handle = handle;
    return true;
}

bool GFIO::OpenForRead(const GSTRING& name)
{
    RF rf("GFIO::OpenForRead");
    return Open(name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
}

bool GFIO::OpenForReadAllowRename(const GSTRING& name)
{
    RF rf("GFIO::OpenForReadAllowRename");
    return Open(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
}

bool GFIO::OpenForReadAllowWrite(const GSTRING& name)
{
    RF rf("GFIO::OpenForReadAllowWrite");
    return Open(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
}

bool GFIO::OpenForWrite(const GSTRING& name)
{
    RF rf("GFIO::OpenForWrite");
    return Open(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS);
}

bool GFIO::OpenForReadWrite(const GSTRING& name, bool create)
{
    RF rf("GFIO::OpenForReadWrite");
    return Open(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                create ? OPEN_ALWAYS : OPEN_EXISTING);
}

bool GFIO::OpenForReadWriteExclusive(const GSTRING& name, bool create)
{
    RF rf("GFIO::OpenForReadWriteExclusive");
    return Open(name, GENERIC_READ | GENERIC_WRITE, 0, create ? OPEN_ALWAYS : OPEN_EXISTING);
}

bool GFIO::Opened()
{
    RF rf("GFIO::Opened");
    return m_handle != nullptr;
}

// Always returns true and does nothing when nothing is open, which lets Open and the destructor
// call it unconditionally.
bool GFIO::Close()
{
    RF rf("GFIO::Close");
    if (m_handle)
        PortCloseHandle(Handle(m_handle));
    m_handle = nullptr;
    return true;
}

bool GFIO::Goto(int32_t position)
{
    RF rf("GFIO::Goto");
    if (!m_handle) {
        G_ASSERT(MODULE, m_handle);
        return false;
    }
    if (PortSetFilePointer32(Handle(m_handle), position, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
        G_ASSERT("GFIO::Goto", 0);
        return false;
    }
    return true;
}

bool GFIO::Skip(int32_t distance)
{
    RF rf("GFIO::Skip");
    if (!m_handle) {
        G_ASSERT(MODULE, m_handle);
        return false;
    }
    if (PortSetFilePointer32(Handle(m_handle), distance, FILE_CURRENT) == INVALID_SET_FILE_POINTER) {
        G_ASSERT("GFIO::Skip", 0);
        return false;
    }
    return true;
}

// The position comes from moving zero bytes from the current point. The output is 0 whenever the
// call fails.
bool GFIO::Tell(uint32_t& position)
{
    RF rf("GFIO::Tell");
    position = 0;
    if (!m_handle) {
        G_ASSERT(MODULE, m_handle);
        return false;
    }
    const DWORD at = PortSetFilePointer32(Handle(m_handle), 0, FILE_CURRENT);
    if (at == INVALID_SET_FILE_POINTER) {
        G_ASSERT("GFIO::Tell", 0);
        position = 0;
        return false;
    }
    position = at;
    return true;
}

// A failure here only writes a trace warning, not an assertion.
bool GFIO::GotoFromEnd(int32_t distance)
{
    RF rf("GFIO::GotoFromEnd");
    if (!m_handle) {
        G_ASSERT(MODULE, m_handle);
        return false;
    }
    if (PortSetFilePointer32(Handle(m_handle), distance, FILE_END) == INVALID_SET_FILE_POINTER) {
        DebugTraceOut("Warning in GFIO::GotoFromEnd: Unable to comply with request\r\n");
        return false;
    }
    return true;
}

bool GFIO::Read(void* buffer, uint32_t count)
{
    RF rf("GFIO::Read");
    if (!m_handle) {
        G_ASSERT(MODULE, m_handle);
        return false;
    }
    DWORD done = 0;
    if (!PortReadFile(Handle(m_handle), buffer, count, &done)) {
        G_ASSERT("GFIO::Read", 0);
        return false;
    }
    // A short read returns false with no assertion. Only a failing call asserts.
    return done == count;  // the end of the file is no failure to report
}

// Reads one byte at a time until CR, LF or CR LF. At the end of the file it returns true only if
// bytes were read: for "ab" it gives "ab", and the next call returns false. A blank line returns
// true with an empty string.
bool GFIO::ReadLine(GSTRING& line)
{
    RF rf("GFIO::ReadLine");
    line.Empty();
    char c = 0;
    while (c != '\r' && c != '\n') {
        if (!Read(&c, 1))
            return !line.IsEmpty();
        if (c == '\r' || c == '\n')
            break;
        line += c;
    }
    if (c == '\r') {
        // CR LF is one line end; anything else after the CR is read again.
        char next = 0;
        // If the read fails at the end of the file, the position stays where it is.
        if (Read(&next, 1) && next != '\n')
            Skip(-1);
    }
    return true;
}

// Walks backwards from the current position, adding each byte to the front of the line, and stops
// before the line end it meets. For "ab\r\ncd" read from offset 6, it returns "cd" and leaves the
// position at 2. The next call returns "ab" at 0, and the call after that returns false. When the
// file ends with a line end, the first call returns an empty line.
bool GFIO::ReadLineBackwards(GSTRING& line)
{
    line.Empty();
    for (;;) {
        uint32_t position = 0;
        if (!Tell(position))
            return false;
        if (position == 0)
            return !line.IsEmpty();
        char c = 0;
        if (!Skip(-1) || !Read(&c, 1) || !Skip(-1))
            return false;
        if (c == '\n' || c == '\r') {
            // Stand before the line end; a CR LF or LF CR pair is one end.
            if (!Skip(-1))
                return true;
            char before = 0;
            if (!Read(&before, 1))
                return false;
            if ((c == '\n' && before == '\r') || (c == '\r' && before == '\n')) {
                if (!Skip(-1))
                    return false;
            }
            return true;
        }
        line.InsertCharAt(0, c);
    }
}

// Writes the string's data for its length, without a terminator.
bool GFIO::Write(const GSTRING& text)
{
    RF rf("GFIO::Write");
    const char* data = nullptr;
    int length = 0;
    text.GetData(data, length);
    return Write(static_cast<const void*>(data), uint32_t(length));
}

// A null text writes zero bytes.
bool GFIO::Write(const char* text)
{
    RF rf("GFIO::Write");
    return Write(static_cast<const void*>(text ? text : ""), uint32_t(text ? strlen(text) : 0));
}

bool GFIO::Write(const void* buffer, uint32_t count)
{
    RF rf("GFIO::Write");
    if (!m_handle) {
        G_ASSERT(MODULE, m_handle);
        return false;
    }
    DWORD done = 0;
    // Returned without an assertion, so that the caller can still read the last error.
    if (!PortWriteFile(Handle(m_handle), buffer, count, &done))
        return false;  // the caller reads the last error (a full disk, say)
    if (done != count) {
        G_ASSERT("GFIO::Write", 0);
        return false;
    }
    return true;
}

// Returns true even when the size cannot be read, giving 0xFFFFFFFF instead. Sizes of 4 GiB or
// more keep only their low 32 bits.
bool GFIO::Size(uint32_t& size)
{
    RF rf("GFIO::Size");
    if (!m_handle) {
        G_ASSERT(MODULE, m_handle);
        return false;
    }
    int64_t whole = 0;
    size = PortGetFileSize(Handle(m_handle), &whole) ? uint32_t(uint64_t(whole)) : 0xFFFFFFFFu;
    return true;
}

// Reports the full 64-bit size, and returns false if the query fails.
bool GFIO::SizeEx(uint64_t& size)
{
    RF rf("GFIO::SizeEx");
    if (!m_handle) {
        G_ASSERT(MODULE, m_handle);
        return false;
    }
    int64_t whole = 0;
    if (!PortGetFileSize(Handle(m_handle), &whole)) {
        G_FUNCTION_FAILED(MODULE, "GetFileSizeEx()");
        return false;
    }
    size = uint64_t(whole);
    return true;
}

// Moves the pointer to size and makes that point the end of the file, leaving the pointer there.
bool GFIO::SetFileSize(int32_t size)
{
    RF rf("GFIO::SetFileSize");
    if (!m_handle) {
        G_ASSERT(MODULE, m_handle);
        return false;
    }
    return Goto(size) && PortSetEndOfFile(Handle(m_handle));
}
