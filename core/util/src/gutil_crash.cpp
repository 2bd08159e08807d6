// The text of a crash report: header, module, exception, disassembly and
// call-stack sections, each appended to a caller's buffer.
//
// Every piece is formatted with the library's bounded formatter, at most
// 1024 characters, at the running length; the sections check the length
// against the limit (the buffer less its 1024-byte reserve) before each
// piece after their first.  Memory is read through the port's checked
// copies, so looking at a bad address never faults.
#include <stdarg.h>
#include <string.h>

#include <atomic>

#include "gverinfo.h"
#include "platform.h"
#include "port/gport.h"
#include "port/gport_except.h"
#include "snprintf.h"

namespace {

constexpr size_t PIECE_LIMIT = 1024;
constexpr int STACK_ENTRIES = 256;

void Append(size_t* length, char* text, size_t size, const char* format, ...)
{
    if (*length + 1 >= size)
        return;
    size_t room = size - *length;
    if (room > PIECE_LIMIT + 1)
        room = PIECE_LIMIT + 1;
    va_list args;
    va_start(args, format);
    int written = GVsnprintf(text + *length, room, format, args);
    va_end(args);
    if (written > 0)
        *length += size_t(written);
}

bool Full(size_t length) { return length > CRASH_TEXT_LIMIT; }

// A text written by a system call straight into the buffer: the length is
// then measured again over the whole text.
void Remeasure(size_t* length, char* text, size_t size)
{
    text[size - 1] = 0;
    *length = strlen(text);
}

// The "FileVersion" of a module, empty when it has none.
void FileVersion(const char* path, char* version, size_t size)
{
    version[0] = 0;
    GVERINFO info;
    if (path[0] && info.Load(GSTRING(path)))
        GSnprintf(version, size, "%s", static_cast<const char*>(info.GetFileVersion()));
}

// The program's path and version, read ahead of any report: reading a
// version maps the file and allocates, which a report in a signal handler
// must not do.
char g_programPath[MAX_PATH + 1];
char g_programVersion[256];
std::atomic<bool> g_programPrepared{false};

// Set while this thread writes a report.
thread_local bool t_reporting = false;

// A module's version in a report: the program's as prepared; another
// module's only where the report runs outside a signal handler.
void ModuleVersion(const char* path, char* version, size_t size)
{
    version[0] = 0;
    if (g_programPrepared.load() && strcmp(path, g_programPath) == 0)
        GSnprintf(version, size, "%s", g_programVersion);
    else if (!(PORT_REPORTS_IN_SIGNAL_HANDLER && t_reporting))
        FileVersion(path, version, size);
}

// The address printed with %08lX: wide enough for a 64-bit build's bases.
unsigned long long Number(const void* address) { return reinterpret_cast<uintptr_t>(address); }

}  // namespace

void CrashTextPrepare()
{
    // Once per process, whichever thread installs its translator first.
    static const bool prepared = [] {
        const DWORD got = PortGetModuleFileName(g_programPath, MAX_PATH + 1);
        g_programPath[got <= MAX_PATH ? got : 0] = 0;
        FileVersion(g_programPath, g_programVersion, sizeof g_programVersion);
        g_programPrepared.store(true);
        return true;
    }();
    (void)prepared;
}

void CrashTextSetReporting(bool reporting) { t_reporting = reporting; }
bool CrashTextReporting() { return t_reporting; }

void CrashTextHeader(size_t* length, char* text, size_t size)
{
    Append(length, text, size, "--------------------");
    if (Full(*length))
        return;
    Append(length, text, size, "\r\nDate:  ");
    if (*length + 257 < size) {
        PortFormatLocalDate(text + *length, 256);
        Remeasure(length, text, size);
    }
    if (Full(*length))
        return;
    Append(length, text, size, "\r\nTime:  ");
    if (*length + 257 < size) {
        PortFormatLocalTime(text + *length, 256);
        Remeasure(length, text, size);
    }
    if (Full(*length))
        return;
    Append(length, text, size, "\r\n");
}

void CrashTextModule(size_t* length, char* text, size_t size, const void* address)
{
    Append(length, text, size, "Process:  ");
    char path[MAX_PATH + 1] = "";
    if (*length + MAX_PATH + 2 < size) {
        // The prepared path: asking the system may allocate.
        DWORD got = 0;
        if (g_programPrepared.load()) {
            got = DWORD(strlen(g_programPath));
            memcpy(text + *length, g_programPath, size_t(got) + 1);
        } else
            got = PortGetModuleFileName(text + *length, MAX_PATH + 1);
        text[*length + (got <= MAX_PATH ? got : 0)] = 0;
        strcpy(path, text + *length);
        Remeasure(length, text, size);
    }
    if (Full(*length))
        return;
    char version[256];
    ModuleVersion(path, version, sizeof version);
    Append(length, text, size, "(%s)", version);
    if (Full(*length))
        return;
    void* base = nullptr;
    char module[MAX_PATH + 1];
    if (PortFindModule(address, &base, module, sizeof module)) {
        ModuleVersion(module, version, sizeof version);
        Append(length, text, size, "\r\nModule:  %s (%s)", module, version);
    } else
        Append(length, text, size, "\r\nModule:  Unknown");
    if (Full(*length))
        return;
    Append(length, text, size, "\r\n");
}

void CrashTextException(size_t* length, char* text, size_t size, const PORT_EXCEPTION_POINTERS* pointers)
{
    const PORT_EXCEPTION_RECORD* record = pointers->record;
    Append(length, text, size, "Exception Addr:  %p", record->address);
    if (Full(*length))
        return;
    Append(length, text, size, "\r\nException Code:  %08X", unsigned(record->code));
    if (Full(*length))
        return;
    if (record->code == PORT_EXCEPTION_ACCESS_VIOLATION) {
        Append(length, text, size, record->parameters[0] ? "\r\nWrite Address:  %p" : "\r\nRead Address:  %p",
               reinterpret_cast<void*>(record->parameters[1]));
        if (Full(*length))
            return;
    }
    Append(length, text, size, "\r\n");
}

void CrashTextDisassembly(size_t* length, char* text, size_t size, const void* address, int before, int after)
{
    // Where the decoder is not kept ready for a handler it is let go after
    // the section, whichever way the section ends.
    struct RELEASE {
        ~RELEASE() { PlatformReleaseDisassembler(); }
    } release;
    try {
        Append(length, text, size, "Disassembly:");
        const unsigned char* at = static_cast<const unsigned char*>(address);
        for (int i = 0; i < before; ++i)
            at = PreviousInstruction(at);
        char line[256];
        for (int i = 0; i < before + after + 1; ++i) {
            if (Full(*length))
                return;
            const unsigned char* start = at;
            if (!DisassembleInstruction(&at, line, sizeof line))
                break;
            Append(length, text, size, start == address ? "\r\n--> " : "\r\n    ");
            Append(length, text, size, "%p  ", start);
            Append(length, text, size, "%s", line);
        }
        if (Full(*length))
            return;
        Append(length, text, size, "\r\n");
    }
    catch (...) {
    }
}

void CrashTextStackEntries(size_t* length, char* text, size_t size, void* const* frames, size_t count)
{
    Append(length, text, size, "Call Stack:");
    void* previousBase = nullptr;
    bool first = true;
    for (size_t i = 0; i < count; ++i) {
        if (Full(*length))
            return;
        void* address = frames[i];
        unsigned char probe[4];
        if (!address || PortReadMemoryPrefix(address, probe, sizeof probe) != sizeof probe ||
            !PortIsExecutable(address))
            break;
        void* base = nullptr;
        char module[MAX_PATH + 1];
        if (PortFindModule(address, &base, module, sizeof module)) {
            if (first || base != previousBase)
                Append(length, text, size, "\r\n%08llX  %s", Number(base), module);
            Append(length, text, size, "\r\n  +%08llX",
                   (unsigned long long)(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(base)));
            previousBase = base;
        } else {
            Append(length, text, size, "\r\n%p", address);
            previousBase = nullptr;
        }
        first = false;
    }
    if (Full(*length))
        return;
    Append(length, text, size, "\r\n");
}

void CrashTextCallStack(size_t* length, char* text, size_t size)
{
    void* frames[STACK_ENTRIES];
    memset(frames, 0, sizeof frames);
    DWORD count = PortCaptureStackBackTrace(frames, STACK_ENTRIES);
    CrashTextStackEntries(length, text, size, frames, count);
}
