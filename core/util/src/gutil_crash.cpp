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

// The address printed with %08lX: wide enough for a 64-bit build's bases.
unsigned long long Number(const void* address) { return reinterpret_cast<uintptr_t>(address); }

}  // namespace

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
        DWORD got = PortGetModuleFileName(text + *length, MAX_PATH + 1);
        text[*length + (got <= MAX_PATH ? got : 0)] = 0;
        strcpy(path, text + *length);
        Remeasure(length, text, size);
    }
    if (Full(*length))
        return;
    char version[256];
    FileVersion(path, version, sizeof version);
    Append(length, text, size, "(%s)", version);
    if (Full(*length))
        return;
    void* base = nullptr;
    char module[MAX_PATH + 1];
    if (PortFindModule(address, &base, module, sizeof module)) {
        FileVersion(module, version, sizeof version);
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
