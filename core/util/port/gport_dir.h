// Directory handles and the names below them: extraction that never leaves
// its folder.  A directory is created and entered relative to its parent's
// handle, files are created, deleted and given their attributes relative to
// (or through) handles, and no symbolic link (on Windows: reparse point)
// below the starting folder is ever followed.
//
//   POSIX: the *at calls (mkdirat, openat with O_NOFOLLOW | O_DIRECTORY,
//   unlinkat); a link at a name fails with ERROR_CANT_RESOLVE_FILENAME.
//   Windows has no *at calls in its documented API: a handle keeps the
//   folder's path (relative to the current directory) beside an open
//   handle of the folder, every name is opened with
//   FILE_FLAG_OPEN_REPARSE_POINT and a reparse point is refused with
//   ERROR_CANT_RESOLVE_FILENAME, and a folder's identity (volume serial
//   and file index) is checked before it is removed.
#pragma once

#include <stdint.h>

#include "port/gwin.h"

struct PORT_DIR;  // an open directory; owned by the caller

// Device and inode (Windows: volume serial number and file index).
struct PORT_FILE_ID {
    uint64_t volume;
    uint64_t index;
    bool operator==(const PORT_FILE_ID& other) const { return volume == other.volume && index == other.index; }
    bool operator!=(const PORT_FILE_ID& other) const { return !(*this == other); }
};

// The current directory as a handle (null on failure).
PORT_DIR* PortOpenCurrentDirectory();
void PortCloseDirectory(PORT_DIR* dir);

// Creates the directory name (one level, no separator) below parent.  An
// existing entry fails with ERROR_ALREADY_EXISTS.  Fault seam
// CREATE_DIRECTORY_AT.
bool PortCreateDirectoryAt(PORT_DIR* parent, const char* name);
// Opens the directory name below parent without following a link; null on
// failure (a link: ERROR_CANT_RESOLVE_FILENAME; not a directory:
// ERROR_DIRECTORY).
PORT_DIR* PortOpenDirectoryAt(PORT_DIR* parent, const char* name);
bool PortGetDirectoryId(PORT_DIR* dir, PORT_FILE_ID* id);
// The identity of the entry name below parent itself (a link is not
// followed).
bool PortGetFileIdAt(PORT_DIR* parent, const char* name, PORT_FILE_ID* id);

// Opens the regular file name below parent for reading and writing, never
// following a link at the name and never opening anything but a regular
// file: a link fails with ERROR_CANT_RESOLVE_FILENAME, a folder, FIFO,
// device or socket with ERROR_ACCESS_DENIED (without being opened), a
// read-only file with ERROR_ACCESS_DENIED.  exclusive: the name must be
// new (ERROR_FILE_EXISTS otherwise); else an existing regular file is
// emptied.  The handle is closed with PortCloseHandle; it shares deletion,
// so that an interrupt can remove the file while it is being written.
// Fault seam CREATE_FILE_AT.
HANDLE PortCreateFileAt(PORT_DIR* parent, const char* name, bool exclusive);
// Deletes the entry name below parent (a file, or a link itself, never
// what a link names; not a folder).  A read-only file is refused with
// ERROR_ACCESS_DENIED unless clearReadOnly, which clears the attribute on
// the file itself first.  On POSIX it calls only async-signal-safe
// functions.  Fault seam DELETE_FILE_AT.
bool PortDeleteFileAt(PORT_DIR* parent, const char* name, bool clearReadOnly);
// Removes the empty directory name below parent when it is still the one
// with the given identity (else ERROR_PATH_NOT_FOUND; a link in its place
// is left alone).
bool PortRemoveDirectoryAt(PORT_DIR* parent, const char* name, const PORT_FILE_ID& expected);

// Sets the attribute word on an open file (FILE_BASIC_INFO on Windows; on
// POSIX the modes of SetFileAttributes: read-only clears the write bits,
// and a file that starts with "#!" or the ELF magic gets execute bits).
bool PortSetFileAttributesOfHandle(HANDLE file, DWORD attributes);

// Member files: each written once, whole, right after it is created, by
// the extraction, which may spare the checks that an existing name needs.
//
// PortCreateMemberFileAt creates the file name below parent as
// PortCreateFileAt (not exclusive) does, with the same refusals and
// errors; a new name is created exclusively with no other look (POSIX:
// one openat).
HANDLE PortCreateMemberFileAt(PORT_DIR* parent, const char* name);
// Sets the attribute word (as PortSetFileAttributesOfHandle) and then the
// times (as PortSetFileTime) of a member file whose first bytes, as
// written, are head (headSize of them, at most 4 are read); Windows sets
// both in one call.
//
// unixMode, when not 0, is the member's own Unix mode: on POSIX its
// permission bits (0777 of them) less the process's umask replace the
// modes the attribute word and the first bytes would give; Windows
// ignores it.
bool PortFinishMemberFile(HANDLE file, DWORD attributes, const FILETIME* creation, const FILETIME* access,
                          const FILETIME* write, const void* head, size_t headSize, uint32_t unixMode = 0);

// Creates a symbolic link name below parent holding target as it is (POSIX
// symlinkat; it is never followed afterwards).  An existing entry fails
// with ERROR_ALREADY_EXISTS.  Windows: ERROR_NOT_SUPPORTED.
bool PortCreateLinkAt(PORT_DIR* parent, const char* name, const char* target);

// Whether the names given to the functions above are UTF-8 (Windows: else
// the ANSI code page; they reach the system through the wide calls).
// POSIX names are bytes and this changes nothing.
void PortSetUtf8Names(bool utf8);

// The process's file-creation mask (POSIX umask), read once without
// changing it; 0 on Windows.
uint32_t PortGetUmask();
