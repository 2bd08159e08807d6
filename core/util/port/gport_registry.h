// The port layer's registry: the five calls the registry family (greg) uses,
// in the Windows vocabulary (HKEY roots, REGSAM access words, value types,
// Windows status codes: 0 success, 2 missing, 5 access denied, 234 more
// data).
//
// Windows: the real registry (advapi32, ANSI calls).
//
// POSIX has no system registry; the calls are served by a folder tree of
// value files in the same format as the registry's file store (greg.h):
//   <home>/<ROOT>/<key path>/kv_<value name>
// where <ROOT> is the store prefix of the root ("HKLM", "HKCU", ...) and a
// value file holds the value text of one value.  <home> is the folder
// "registry" in the machine-wide data folder (special folder 0x23: see
// PortGetSpecialFolderLocation); HKEY_CURRENT_USER lives in the user's own
// data folder instead ($XDG_DATA_HOME/arcexe/registry, else
// ~/.local/share/arcexe/registry).  The environment variable
// ARCEXE_REGISTRY_HOME, when set, replaces the data folder for the whole
// registry family (all roots then live in ARCEXE_REGISTRY_HOME/registry):
// tests use it so that they never touch the machine's own settings.
// Key and value names are matched without regard to ASCII case, as Windows
// does; a created key keeps the case it was created with.  A '/' or '%' in
// a value name is stored as %2F / %25 (and '\' as %5C; a name of dots
// only has its dots so written).  As in the value text, a REG_DWORD is kept
// as its first four bytes.  Access: an open for writing fails
// with ERROR_ACCESS_DENIED when the key's folder is not writable, and so
// does any creation the file system refuses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "port/gwin.h"

#if !defined(_WIN32)
typedef struct PORT_HKEY__* HKEY;
typedef DWORD REGSAM;
// The predefined roots, sign-extended as on 64-bit Windows.
#define PORT_ROOT_KEY(n) ((HKEY)(intptr_t)(int32_t)(0x80000000u | (n)))
#define HKEY_CLASSES_ROOT PORT_ROOT_KEY(0)
#define HKEY_CURRENT_USER PORT_ROOT_KEY(1)
#define HKEY_LOCAL_MACHINE PORT_ROOT_KEY(2)
#define HKEY_USERS PORT_ROOT_KEY(3)
#define HKEY_PERFORMANCE_DATA PORT_ROOT_KEY(4)
#define HKEY_CURRENT_CONFIG PORT_ROOT_KEY(5)
#define HKEY_DYN_DATA PORT_ROOT_KEY(6)

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

#define ERROR_MORE_DATA 234L
#endif

// The name of the environment variable that moves the registry family's
// files (the POSIX registry above and the file store's default home).
constexpr char PORT_REGISTRY_HOME_VARIABLE[] = "ARCEXE_REGISTRY_HOME";

// RegOpenKeyExA (options 0).
LONG PortRegOpenKeyEx(HKEY root, const char* subKey, REGSAM access, HKEY* key);
// RegCreateKeyExA (no class, non-volatile, default security); every
// missing level is created.
LONG PortRegCreateKeyEx(HKEY root, const char* subKey, REGSAM access, HKEY* key);
// RegQueryValueExA: with data null only the size is returned; a buffer too
// small gives ERROR_MORE_DATA and the size needed.
LONG PortRegQueryValueEx(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size);
// RegSetValueExA.
LONG PortRegSetValueEx(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size);
LONG PortRegCloseKey(HKEY key);

// RegisterWindowMessageA: the identifier of a message name, the same for
// the same name (without regard to case) during the session; 0 on failure.
// POSIX has no window messages: identifiers are handed out in the process,
// from 0xC000 upwards as Windows does, one per distinct name.
uint32_t PortRegisterWindowMessage(const char* name);

#if !defined(_WIN32)
// Supplied by the registry family (greg): the value file codec, so that the
// POSIX registry writes exactly the store's value text.  Read gives the
// value's type and data; write replaces the file whole (temporary file and
// rename, locked as the store does).
bool PortRegReadValueFile(const char* file, DWORD* type, BYTE** data, DWORD* size);
void PortRegFreeValueData(BYTE* data);
bool PortRegWriteValueFile(const char* file, HKEY root, const char* keyPath, const char* name, DWORD type,
                           const BYTE* data, DWORD size);
#endif
