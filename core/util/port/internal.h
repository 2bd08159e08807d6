// Shared by the port layer's own sources only.
#pragma once

#include "port/gport.h"
#include "port/gport_filetime.h"

// True when a fault injected for this operation is due now; the thread's
// last error is then already set to the injected code.
bool PortFaultHit(PORT_FAULT fault);

inline FILETIME PortFileTimeFromTicks(uint64_t ticks) { return FILETIME{DWORD(ticks), DWORD(ticks >> 32)}; }

#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// The errno-to-Windows table: copies errno, maps it, stores the last error.
DWORD PortMapErrno(int error);
void PortSetErrnoAsLastError();
// The native form of a library path (see PortNativePath).
std::string PortNative(const char* path);

inline int PortFd(HANDLE handle) { return int(intptr_t(handle)); }

// Files by name (posix/file.inc).  The last error of a failed call on
// native: ENOENT and ENOTDIR are "file not found" when the parent folder
// exists, else "path not found", as Windows tells the two apart.
void PortSetErrorFor(const std::string& native);
// The read-only attribute: a regular file without owner write.
inline bool PortIsReadOnly(const struct stat& info) { return S_ISREG(info.st_mode) && !(info.st_mode & S_IWUSR); }
DWORD PortAttributesOf(const struct stat& info);

// Sharing between handles (posix/handle.inc): one lock byte per kind of
// access a handle has and per kind it refuses to share, at
// PORT_SHARE_LOCK_BASE and up.
enum PORT_SHARE_BYTE { DENIES_READ, DENIES_WRITE, HAS_READ, HAS_WRITE, DENIES_DELETE, MAPPED };
// Holds (read lock) one byte; false when the file system has no such locks.
bool PortHoldShareByte(int fd, int byte);
// Whether another open description holds the byte.
bool PortOthersHoldShareByte(int fd, int byte);
// Whether an open handle refuses to share the file for deletion (or
// renaming).  A file that cannot be opened for the check is not refused.
bool PortDeletionRefused(const std::string& native);
// The descriptor that takes a handle's byte-range locks: the handle's own,
// or for an exclusive lock on a handle opened for reading alone a second
// description of the file opened for writing too, kept with the handle
// until it is closed (POSIX write locks need a writable descriptor).
// -1 with the last error set when none can be had; with create false the
// second description when one exists, else -1.
int PortLockDescriptor(int fd, bool create);

// Mapping objects (posix/mapping.inc): whether cutting the file behind fd
// to size would lose bytes that a mapping object shows; and the end of a
// descriptor's mapping marker when it is closed.
bool PortShortensMappedFile(int fd, off_t size);
void PortDropMappingMarker(int descriptor);

// Times (posix/filetime.inc).
inline FILETIME PortFileTimeOf(const struct timespec& time)
{
    return PortFileTimeFromTicks(uint64_t(PortFileTimeFromUnix(time.tv_sec, time.tv_nsec)));
}
#else
#include <string>

// "\\?\" + path (when asked) in UTF-16 (win32/path.inc).
std::wstring PortWidePath(const char* path, bool prefix);
// The ANSI form of a wide text into buffer; the length, or 0 (with the
// last error set) when it does not fit.
DWORD PortNarrowText(const wchar_t* wide, char* buffer, DWORD size);
#endif
