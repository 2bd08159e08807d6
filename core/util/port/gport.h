// The port layer: every operating-system service the library uses, in the
// Windows vocabulary of gwin.h on both targets.
//
// Paths are passed in the library's own form (backslash separators).  On
// Windows the calls forward to the real API.  On POSIX each call converts
// the path at the boundary (see PortNativePath), maps errno to the Windows
// error code in one table and stores it as the thread's last error, so that
// callers read failures with PortGetLastError() exactly as on Windows.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "port/gwin.h"

// ---------------------------------------------------------------- errors
DWORD PortGetLastError();
void PortSetLastError(DWORD code);
// The system's message text for an error code (system message table,
// inserts ignored, neutral language); the text is empty when there is none.
// Returns the length stored, always NUL-terminated when size >= 1.
DWORD PortFormatMessage(DWORD code, char* buffer, DWORD size);
// The code an unmapped errno gets on POSIX: the application bit plus errno.
constexpr DWORD PORT_ERRNO_BASE = 0x20000000u;

// ----------------------------------------------------------- environment
// The temporary directory, ending in a backslash (like GetTempPathA).
// Returns the length, or 0 on failure; size counts the NUL.
DWORD PortGetTempPath(char* buffer, DWORD size);
DWORD PortGetCurrentDirectory(char* buffer, DWORD size);
bool PortSetCurrentDirectory(const char* path);
// Makes path the current directory only when it is a real directory (not a
// symbolic link) that the caller owns and nobody else can write; on Windows
// the same as PortSetCurrentDirectory.  Used for folders in shared places.
bool PortEnterPrivateDirectory(const char* path);
// The whole process command line, program path first.  On POSIX it is
// rebuilt from the arguments with quoting that the library's splitter
// undoes (see posix/system.inc).
const char* PortGetCommandLine();
// The full path of the program file (GetModuleFileNameA of the main module).
DWORD PortGetModuleFileName(char* buffer, DWORD size);
// An environment variable; returns its length, 0 when unset or empty.
DWORD PortGetEnvironmentVariable(const char* name, char* buffer, DWORD size);
void PortSleep(DWORD milliseconds);
DWORD PortGetCurrentThreadId();
DWORD PortGetCurrentProcessId();
uint64_t PortGetTickCount64();
// The current time as FILETIME (UTC) and its conversion to local time.
void PortGetSystemTimeAsFileTime(FILETIME* time);
struct PORT_LOCALTIME {
    int year, month, day, hour, minute, second, milliseconds, dayOfWeek;
};
void PortGetLocalTime(PORT_LOCALTIME* time);

// ------------------------------------------------- files by their names
bool PortCreateDirectory(const char* path);  // one level
bool PortRemoveDirectory(const char* path);
bool PortDeleteFile(const char* path);
DWORD PortGetFileAttributes(const char* path);  // INVALID_FILE_ATTRIBUTES on failure
bool PortSetFileAttributes(const char* path, DWORD attributes);
// A unique file name "<dir><prefix><hex>.tmp" (GetTempFileNameA with unique
// number 0): the empty file is created so that the name stays taken.
// dir ends with a separator; out has room for MAX_PATH characters.
bool PortGetTempFileName(const char* dir, const char* prefix, char* out);

// A C runtime stream on a file (fopen); on POSIX the path is converted and
// a read-only file refuses writing as it does on Windows.
FILE* PortOpenStream(const char* path, const char* mode);

// ------------------------------------------------------------ file handles
HANDLE PortCreateFile(const char* path, DWORD access, DWORD share, DWORD disposition,
                      DWORD flagsAndAttributes);
bool PortReadFile(HANDLE file, void* buffer, DWORD size, DWORD* done);
bool PortWriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* done);
bool PortSetFilePointer(HANDLE file, int64_t distance, DWORD method, int64_t* position);
bool PortGetFileSize(HANDLE file, int64_t* size);
bool PortSetEndOfFile(HANDLE file);
bool PortGetFileTime(HANDLE file, FILETIME* creation, FILETIME* access, FILETIME* write);
// Null pointers leave that time unchanged.  POSIX has no settable creation
// time: it is accepted and dropped.
bool PortSetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* access,
                     const FILETIME* write);
bool PortCloseHandle(HANDLE handle);

// --------------------------------------------------------------- mapping
struct PORT_MAPPING {
    const BYTE* data;  // null for an empty file
    uint64_t size;
    void* section;  // the mapping object on Windows; unused on POSIX
};
// Maps the whole file read-only.  An empty file maps to data null, size 0.
bool PortMapFile(HANDLE file, PORT_MAPPING* mapping);
void PortUnmapFile(PORT_MAPPING* mapping);

// ------------------------------------------------------------- processes
struct PORT_STARTUP {  // the fields of STARTUPINFOA the library sets
    DWORD flags;
    WORD showWindow;
    DWORD xCountChars, yCountChars;
    DWORD fillAttribute;
};
struct PORT_PROCESS {
    HANDLE process;
    HANDLE thread;
    DWORD processId;
};
// Starts a command line (the first token names the program, found by the
// platform's rules with the current directory first); handles inherited,
// the parent's environment, the given current directory or the parent's.
bool PortCreateProcess(const char* commandLine, const char* currentDirectory,
                       const PORT_STARTUP* startup, PORT_PROCESS* process);
// Waits for a process started above; INFINITE waits without limit.
// Returns true when it ended within the time.
bool PortWaitForProcess(HANDLE process, DWORD milliseconds);
bool PortGetExitCodeProcess(HANDLE process, DWORD* code);
// Closes the process handle, then the thread handle.
void PortCloseProcess(PORT_PROCESS* process);

// ---------------------------------------------------------- own payload
// The program's own data resource RT_RCDATA 1 (on POSIX: the bytes appended
// to the program file, found through the locator footer).  Read-only, never
// copied; size 0 when there is none.
void PortGetOwnPayload(const BYTE** data, DWORD* size);

// The POSIX locator footer, the last 16 bytes of an installer program:
// payload offset from the file start (u32 LE), payload size (u32 LE), and
// the 8 bytes of PORT_PAYLOAD_MAGIC.
constexpr char PORT_PAYLOAD_MAGIC[9] = "ARCXPAY1";
constexpr unsigned PORT_PAYLOAD_FOOTER_SIZE = 16;

// ---------------------------------------------------- path conversion
// The native form of a library path: on Windows the path itself; on POSIX
// backslashes become slashes and a drive prefix "X:" is dropped, so c:\logs
// names /logs.  Returns false when out is too small.
bool PortNativePath(const char* path, char* out, size_t size);

// ------------------------------------------------------- fault seam
// Tests make a port operation fail on purpose: the nth following call
// (1 = the next) of the named operation fails with the given error code.
// Operations: "CreateFile", "WriteFile", "ReadFile", "CreateDirectory",
// "DeleteFile", "RemoveDirectory", "MapFile", "SetCurrentDirectory".
void PortInjectFault(const char* operation, int nth, DWORD error);
void PortClearFaults();
