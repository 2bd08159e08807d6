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
// POSIX: the errno behind the thread's last error, for reports in the
// system's own words: the errno this thread last mapped when it gave the
// last error, else the errno the code stands for, else 0.  Always 0 on
// Windows, whose reports keep the code and its message text.
int PortGetLastErrno();
// POSIX: the system's text for an errno and its name, "No space left on
// device (ENOSPC)" ("errno 200" for a number without a name).  Returns the
// length stored; always 0 (an empty text) on Windows.
DWORD PortFormatErrno(int error, char* buffer, DWORD size);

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
// The bytes the caller may still write on the file system that holds the
// folder path (GetDiskFreeSpaceExW's bytes available to the caller; POSIX:
// statvfs, the blocks available to unprivileged users).
bool PortGetDiskFreeSpace(const char* folder, uint64_t* bytes);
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
// CreateFileA.  A handle is never 0 (on POSIX the descriptor is moved above
// the standard streams), so callers may keep 0 for "no file".
//   POSIX honours the sharing word between handles, in this process and
//   others, as Windows does: an open whose access another handle does not
//   share, or whose sharing leaves out access another handle has, fails
//   with ERROR_SHARING_VIOLATION (and truncates nothing).  It is kept with
//   open-file-description locks on bytes at the top of the 63-bit offset
//   range (PORT_SHARE_LOCK_BASE and up), which byte-range locks of the
//   library never reach; each handle holds read locks on the bytes of its
//   access and of what it refuses to share, and checks the others' bytes
//   after taking its own, so that of two conflicting opens racing at
//   least one fails.  PortDeleteFile and PortMoveFile refuse a file that an
//   open handle does not share for deletion.  A handle opened for writing
//   is opened for reading too (the locks need it).  Not honoured: handles
//   of programs that do not take these locks, files whose read permission
//   is missing (no locks can be taken) and file systems without
//   open-file-description locks.
HANDLE PortCreateFile(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flagsAndAttributes);
#if !defined(_WIN32)
constexpr int64_t PORT_SHARE_LOCK_BASE = 0x7FFFFFFFFFFFFF00ll;
#endif
bool PortReadFile(HANDLE file, void* buffer, DWORD size, DWORD* done);
bool PortWriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* done);
bool PortSetFilePointer(HANDLE file, int64_t distance, DWORD method, int64_t* position);
bool PortGetFileSize(HANDLE file, int64_t* size);
bool PortSetEndOfFile(HANDLE file);
// Null pointers leave that time unchanged.  POSIX has no settable creation
// time: it is accepted and dropped.
bool PortSetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* access, const FILETIME* write);
bool PortCloseHandle(HANDLE handle);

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
bool PortCreateProcess(const char* commandLine, const char* currentDirectory, const PORT_STARTUP* startup,
                       PORT_PROCESS* process);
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

// Whether a path that starts with '/' is already a full path (POSIX),
// rather than one rooted on the current drive (Windows).
#if defined(_WIN32)
constexpr bool PORT_SLASH_IS_ROOT = false;
#else
constexpr bool PORT_SLASH_IS_ROOT = true;
#endif

// ----------------------------------------------------------- long paths
// Windows has the "\\?\" form: the wide calls on "\\?\" + the name lift the
// 260-character limit of the narrow calls.  The *Long calls below take the
// narrow name, put the prefix in front of it without any normalisation,
// convert it with the ANSI code page and call the wide function.  POSIX has
// no such form (its limit is PATH_MAX): there PORT_LONG_PATHS is false and
// each *Long call is its narrow call, so callers skip the retry.
#if defined(_WIN32)
constexpr bool PORT_LONG_PATHS = true;
#else
constexpr bool PORT_LONG_PATHS = false;
#endif

#if !defined(_WIN32)
// The Windows values of the words used below.
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define FILE_MAP_WRITE 0x0002
#define FILE_MAP_READ 0x0004
#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004
#define MOVEFILE_WRITE_THROUGH 0x00000008
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define ERROR_FILE_INVALID 1006L      // mapping an empty file
#define ERROR_USER_MAPPED_FILE 1224L  // cutting short a mapped file
#endif

// The fields of SECURITY_ATTRIBUTES (same layout); POSIX ignores them.
struct PORT_SECURITY_ATTRIBUTES {
    DWORD nLength;
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
};

// Opens as PortCreateFile does, on the long form of the name.
HANDLE PortCreateFileLong(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flagsAndAttributes);
// CreateDirectoryA / CreateDirectoryW with security attributes (null: the
// defaults).  Fault seam CREATE_DIRECTORY for the narrow call.
bool PortCreateDirectoryEx(const char* path, const PORT_SECURITY_ATTRIBUTES* security);
bool PortCreateDirectoryLong(const char* path, const PORT_SECURITY_ATTRIBUTES* security);
bool PortDeleteFileLong(const char* path);
// MoveFileExA: to null means no destination (with the delay flag: delete
// at the next restart).  Fault seam MOVE_FILE.
//   POSIX: MOVEFILE_REPLACE_EXISTING is needed to replace a file (without
//   it an existing destination gives ERROR_ALREADY_EXISTS); a directory or
//   read-only file is never replaced (ERROR_ACCESS_DENIED);
//   MOVEFILE_COPY_ALLOWED copies a file across file systems and deletes
//   the source; MOVEFILE_DELAY_UNTIL_REBOOT has no counterpart (nothing
//   runs file operations at start-up) and fails with ERROR_NOT_SUPPORTED.
bool PortMoveFile(const char* from, const char* to, DWORD flags);
bool PortMoveFileLong(const char* from, const char* to, DWORD flags);

// ----------------------------------------------------- directory search
// What FindFirstFile reports of one entry (WIN32_FIND_DATAA's fields).
struct PORT_FIND_DATA {
    DWORD attributes;
    FILETIME creationTime;
    FILETIME lastAccessTime;
    FILETIME lastWriteTime;
    uint64_t size;
    char name[MAX_PATH];
};
// Starts a search for a name or a pattern ('*' any run, '?' one character;
// "*.*" matches every name); INVALID_HANDLE_VALUE when nothing matches
// (ERROR_FILE_NOT_FOUND) or the folder is missing (ERROR_PATH_NOT_FOUND).
// Fault seam FIND_FIRST_FILE.
//   POSIX: the entries of readdir, "." and ".." included as on Windows;
//   names match case-sensitively, as the file system names them.
HANDLE PortFindFirstFile(const char* pattern, PORT_FIND_DATA* data);
// The search on the long form (FindFirstFileW), entries converted back.
HANDLE PortFindFirstFileLong(const char* pattern, PORT_FIND_DATA* data);
// The next match; false with ERROR_NO_MORE_FILES at the end.
bool PortFindNextFile(HANDLE search, PORT_FIND_DATA* data);
bool PortFindClose(HANDLE search);

// ------------------------------------------------------------ full paths
// GetFullPathNameA: the absolute form of a path joined to the current
// directory, "." and ".." taken out, without looking at the file system.
// Returns the length stored, or the size needed (NUL counted) when the
// buffer is too small, or 0 on failure.
//   POSIX: the result is in the native form (slashes, no drive prefix),
//   like the current directory; a trailing separator is kept; a result
//   of PATH_MAX characters or more fails with ERROR_FILENAME_EXCED_RANGE.
DWORD PortGetFullPathName(const char* path, char* buffer, DWORD size);
// GetFullPathNameW on the wide form of path ("\\?\" put in front when
// prefix is set) with room for that many wide characters; the result is
// converted back to the ANSI code page into buffer.  Returns the length
// stored, or 0 on failure (too little room counts as failure).
DWORD PortGetFullPathNameLong(const char* path, bool prefix, DWORD room, char* buffer, DWORD size);

// -------------------------------------------------------- special folders
// The path of a shell special folder (CSIDL number) without a trailing
// separator, into buffer (at least MAX_PATH + 1 bytes); false when the
// folder cannot be located.  Fault seam SPECIAL_FOLDER.
//   POSIX knows one id, 0x23 (CSIDL_COMMON_APPDATA): the machine-wide
//   directory /var/lib/arcexe when it is a writable directory, or missing
//   while /var/lib is writable (it is then created, mode 0755); otherwise
//   the user's own "$XDG_DATA_HOME/arcexe" (an absolute XDG_DATA_HOME), else
//   "$HOME/.local/share/arcexe", which is not created here.  Fault seam
//   MACHINE_DATA_FOLDER makes the machine-wide directory count as not
//   writable.  Other ids fail with ERROR_INVALID_PARAMETER.
bool PortGetSpecialFolderLocation(int id, char* buffer, DWORD size);

// ------------------------------------------------------------ 32-bit seek
// SetFilePointer without a high part: moves to a position that must fit in
// 32 bits and returns it; INVALID_SET_FILE_POINTER on failure (a negative
// target gives ERROR_NEGATIVE_SEEK, one beyond 32 bits
// ERROR_INVALID_PARAMETER; the position is then unchanged).
DWORD PortSetFilePointer32(HANDLE file, LONG distance, DWORD method);

// ---------------------------------------------- mapping objects and views
// CreateFileMappingA on an open file (unnamed): protection PAGE_READONLY or
// PAGE_READWRITE, maximum size 0 for the file's size.  Null on failure
// (an empty file, or a read-only mapping larger than the file, cannot be
// mapped).  Close it with PortCloseHandle.  Fault seam CREATE_FILE_MAPPING.
//   POSIX: the mapping object is a second descriptor of the open file, so
//   the file stays open (and its sharing in force) while the object lives.
//   As on Windows, while a mapping object of a file exists, other handles
//   cannot make the file shorter (PortSetEndOfFile, or an open that
//   truncates): ERROR_USER_MAPPED_FILE, where POSIX would otherwise kill
//   the reader of the lost pages with SIGBUS.  A view kept after its
//   mapping object is closed is not protected.
HANDLE PortCreateFileMapping(HANDLE file, DWORD protection, uint64_t maximumSize);
// MapViewOfFileEx at an address of the system's choosing; access
// FILE_MAP_READ or FILE_MAP_WRITE; bytes 0 maps to the end of the object.
// Null on failure.  Fault seam MAP_VIEW_OF_FILE.
void* PortMapViewOfFile(HANDLE mapping, DWORD access, uint64_t offset, size_t bytes);
// UnmapViewOfFile; bytes is the size that was mapped (munmap needs it).
bool PortUnmapViewOfFile(const void* view, size_t bytes);

// ---------------------------------------------------- path conversion
// The native form of a library path: on Windows the path itself; on POSIX
// backslashes become slashes and a drive prefix "X:" is dropped, so c:\logs
// names /logs.  Returns false when out is too small.
bool PortNativePath(const char* path, char* out, size_t size);

// ------------------------------------------------------- fault seam
// Tests make a port operation fail on purpose: the nth following call
// (1 = the next) of the operation fails with the given error code.  The
// operation is named by its value, so a seam that does not exist does
// not compile.  SHORT_WRITE is not a failure: the nth following
// PortWriteFile writes only the first half of its bytes and succeeds, as
// a system write that stops short does.  The *Long calls have no seams of
// their own: a fault on the narrow call is how a test reaches the
// long-path retry.
enum class PORT_FAULT {
    CREATE_FILE,
    READ_FILE,
    WRITE_FILE,
    SHORT_WRITE,
    SET_FILE_POINTER,
    GET_FILE_SIZE,
    CREATE_DIRECTORY,
    REMOVE_DIRECTORY,
    DELETE_FILE,
    MOVE_FILE,
    FIND_FIRST_FILE,
    SET_CURRENT_DIRECTORY,
    CREATE_FILE_MAPPING,
    MAP_VIEW_OF_FILE,
    SPECIAL_FOLDER,
    MACHINE_DATA_FOLDER,
    CREATE_DIRECTORY_AT,
    CREATE_FILE_AT,
    DELETE_FILE_AT,
    MULTI_BYTE_TO_WIDE_CHAR,
    WIDE_CHAR_TO_MULTI_BYTE,
    CREATE_EVENT,
    CREATE_MUTEX,
    BEGIN_THREAD,
    GET_THREAD_TIMES,
    CLOSE_SOCKET,
    SEND,
    RECV,
};
void PortInjectFault(PORT_FAULT operation, int nth, DWORD error);
void PortClearFaults();
