// The port layer's platform services: the 64-bit tick count, the program's
// module handle, the process token and what it says about administrators,
// COM and OLE on the calling thread, the system version and its name.
//
// On POSIX there are no tokens, COM or version resources:
//   - the process token is a pseudo handle (PORT_PROCESS_TOKEN) that stands
//     for the process's own credentials; its one group is the
//     Administrators group, enabled, when the effective uid is 0, and it is
//     then elevated (full); any other uid has no such group;
//   - COM and OLE are counted per thread the way Windows answers (S_OK for
//     the first initialisation, S_FALSE for a nested one) and do nothing;
//   - the version numbers are the kernel's (uname), the platform id is
//     PORT_PLATFORM_POSIX, and the display name comes from /etc/os-release.
#pragma once

#include <stdint.h>

#include "port/gwin.h"

#if !defined(_WIN32)
// The layout of the extended version information (156 bytes).
struct OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 1
#define VER_NT_SERVER 3
#endif

// The platform id of the POSIX system in OSVERSIONINFOEXA (not a Windows id).
constexpr DWORD PORT_PLATFORM_POSIX = 0x504F5349u;  // "POSI"
// Whether the version information holds Windows' numbers.
#if defined(_WIN32)
constexpr bool PORT_WINDOWS_VERSIONS = true;
#else
constexpr bool PORT_WINDOWS_VERSIONS = false;
#endif

// ------------------------------------------------------- 64-bit tick count
// Looks up the system's 64-bit tick count (kernel32's GetTickCount64):
// 0 found, 1 the library cannot be loaded, 2 the function is missing.
// On POSIX it is always found (the monotonic clock).
int PortFindTickCount64();
// Calls what PortFindTickCount64 found; false when it found nothing.
bool PortCallTickCount64(uint64_t* ticks);

// ------------------------------------------------------------ the module
// The main module's handle (GetModuleHandleA with no name); on POSIX the
// address the program is loaded at.
void* PortGetMainModuleHandle();
// Unregisters a window class of the given instance; POSIX has none.
bool PortUnregisterClass(const char* name, void* instance);

// ------------------------------------------------------------- the token
#if !defined(_WIN32)
#define PORT_PROCESS_TOKEN ((HANDLE)(intptr_t)0x504F)
#endif
// Opens the process token with all access rights; null on failure (last
// error set).  POSIX: PORT_PROCESS_TOKEN.
HANDLE PortOpenProcessToken();
bool PortCloseToken(HANDLE token);

// A token's groups as the administrator test needs them: for each group in
// token order whether it is the local Administrators group (S-1-5-32-544)
// and its attribute bits (0x4 enabled, 0x10 deny only).
struct PORT_TOKEN_GROUP {
    bool administrators;
    DWORD attributes;
};
#define PORT_GROUP_ENABLED 0x00000004u
#define PORT_GROUP_USE_FOR_DENY_ONLY 0x00000010u
// Reads the groups into a new array (freed with PortFreeTokenGroups).  On
// failure returns null with the last error set and failedCall naming the
// system call: "AllocateAndInitializeSid()" or "GetTokenInformation()".
PORT_TOKEN_GROUP* PortReadTokenGroups(HANDLE token, DWORD* count, const char** failedCall);
void PortFreeTokenGroups(PORT_TOKEN_GROUP* groups);
// The token's elevation type (TokenElevationType): 1 default, 2 full,
// 3 limited.  False with the last error set when it cannot be read.
enum { PORT_ELEVATION_DEFAULT = 1, PORT_ELEVATION_FULL = 2, PORT_ELEVATION_LIMITED = 3 };
bool PortTokenElevationType(HANDLE token, DWORD* type);

// ------------------------------------------------------------ COM and OLE
// CoInitialize(null) / CoUninitialize / OleInitialize(null) /
// OleUninitialize on the calling thread; the HRESULT of the two
// initialisations (0 S_OK, 1 S_FALSE when already initialised).
long PortCoInitialize();
void PortCoUninitialize();
long PortOleInitialize();
void PortOleUninitialize();

// ---------------------------------------------------------------- version
// Fills the extended version information (GetVersionExA; size field set by
// the caller).  False on failure.
bool PortGetVersionInfo(OSVERSIONINFOEXA* info);
// Whether the system is a 64-bit one: on Windows the environment variable
// "ProgramW6432" exists; on POSIX the machine (uname) is a 64-bit one.
bool PortIs64BitSystem();
// POSIX: the system's display name (PRETTY_NAME of /etc/os-release, else
// NAME and VERSION, else the kernel's name) and the kernel's name and
// release ("Linux 6.1.0-18-amd64").  False on Windows, which names itself
// from the version numbers.
bool PortGetSystemNames(char* name, DWORD nameSize, char* kernel, DWORD kernelSize);
