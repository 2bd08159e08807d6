// The port layer's thread services: thread-local slots, the calling
// thread's stack bounds, critical sections, interlocked operations,
// byte-range file locks, the message box and the process-token test.
//
// This header brings in no system header (it is included by glock.h and
// rf.h, which most of the library includes): 32-bit values that Windows
// calls DWORD and LONG are uint32_t and int32_t here, and a critical
// section is an opaque block big enough for the platform's own structure.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ------------------------------------------------------ thread-local slots
// The failure value of PortTlsAlloc (TLS_OUT_OF_INDEXES).
constexpr uint32_t PORT_TLS_INVALID = 0xFFFFFFFFu;
uint32_t PortTlsAlloc();
bool PortTlsFree(uint32_t slot);
// Reads the calling thread's value of a slot.  Returns false, with the last
// error set, when the slot cannot be read; on success the thread's last
// error is left as it was (TlsGetValue would clear it).
bool PortTlsGetValue(uint32_t slot, void** value);
bool PortTlsSetValue(uint32_t slot, void* value);

// The calling thread's id (GetCurrentThreadId), kept per thread so that
// lock owners cost no system call.
uint32_t PortCurrentThreadId();

// The tick count in milliseconds (GetTickCount): 32 bits that wrap, so
// only differences mean anything.  Its resolution is the system's tick (a
// few milliseconds), which is what it costs so little for: the locks read
// it on every acquisition.
uint32_t PortGetTickCount();

// The calling thread's stack as the system describes it: on Windows the
// thread information block's base and limit (the committed end); on POSIX
// the thread's stack attribute.  low <= high; both ends belong to it.
bool PortGetCurrentThreadStack(uintptr_t* low, uintptr_t* high);

// ------------------------------------------------------- critical sections
// Re-entrant: the owner may enter again and must leave as often.  On POSIX
// a recursive pthread mutex with the owner's thread id beside it.
struct PORT_CRITICAL_SECTION {
    alignas(8) unsigned char m_storage[64];
};
bool PortInitializeCriticalSection(PORT_CRITICAL_SECTION* section);
void PortDeleteCriticalSection(PORT_CRITICAL_SECTION* section);
void PortEnterCriticalSection(PORT_CRITICAL_SECTION* section);
bool PortTryEnterCriticalSection(PORT_CRITICAL_SECTION* section);
void PortLeaveCriticalSection(PORT_CRITICAL_SECTION* section);
// The id of the thread that holds the section, 0 when it is free.  Read
// without a lock: exact for the calling thread, a snapshot for others.
uint32_t PortCriticalSectionOwner(const PORT_CRITICAL_SECTION* section);

// ------------------------------------------------- interlocked operations
// Each returns the target's previous value; full barriers.
int32_t PortInterlockedCompareExchange(volatile int32_t* target, int32_t value, int32_t comparand);
int32_t PortInterlockedExchange(volatile int32_t* target, int32_t value);
int32_t PortInterlockedExchangeAdd(volatile int32_t* target, int32_t value);
void* PortInterlockedExchangePointer(void* volatile* target, void* value);

// ------------------------------------------------- byte-range file locks
// Locks length bytes from offset of an open file handle (HANDLE on
// Windows, the descriptor on POSIX), shared or exclusive, waiting until it
// is granted (LockFileEx).  On POSIX the lock belongs to the open file, as
// on Windows, not to the process (open-file-description locks), so two
// handles of one process exclude each other too.  A length of 0 locks
// nothing and succeeds.  Failures set the last error.
bool PortLockFileRange(void* file, bool exclusive, uint64_t offset, uint64_t length);
bool PortUnlockFileRange(void* file, uint64_t offset, uint64_t length);

// ------------------------------------------------------------------- user
// Shows a modal message box with one OK button owned by the given window
// (null for none) and waits until it is closed.  Returns false when this
// system has no message box (POSIX) or it could not be shown.
bool PortMessageBox(void* owner, const char* text, const char* caption);

// What the groups of a token say (IsServiceProcess asks about the process
// token, PlatformGetProcessToken): the first
// of the interactive (S-1-5-4) and service (S-1-5-6) groups in token order,
// service when neither is there or the SIDs cannot be built, unknown when
// the groups cannot be read or there is no token.  On POSIX there is no
// token: a process with a controlling terminal counts as interactive, any
// other as a service.
enum PORT_TOKEN_CLASS {
    PORT_TOKEN_UNKNOWN = 0,
    PORT_TOKEN_INTERACTIVE = 1,
    PORT_TOKEN_SERVICE = 2,
};
PORT_TOKEN_CLASS PortClassifyProcessToken(void* token);
