// The port layer's kernel objects: events, mutexes and threads, with the
// one wait that serves them all, and the few thread services the thread
// class needs (creation suspended, resume, priority, times, the message
// pump, the process's thread count).
//
// Handles are opaque pointers; this header brings in no system header.  On
// Windows they are the system's own handles.  On POSIX each is a counted
// object of this layer: an event is a flag under a condition variable, a
// mutex is re-entrant with its owner's thread id and is reported abandoned
// when its owner thread ends holding it, a thread handle is signalled once
// the thread's procedure has returned (a successful wait also joins the
// system thread, so that it is gone from the process when the wait
// returns).  Closing the last handle of a running thread leaves it running.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define PORT_THREAD_CALL __stdcall
#else
#define PORT_THREAD_CALL
#endif

// Results of PortWaitForSingleObject (the Windows values).
constexpr uint32_t PORT_WAIT_OBJECT_0 = 0;
constexpr uint32_t PORT_WAIT_ABANDONED = 0x80;
constexpr uint32_t PORT_WAIT_TIMEOUT = 0x102;
constexpr uint32_t PORT_WAIT_FAILED = 0xFFFFFFFFu;
constexpr uint32_t PORT_INFINITE = 0xFFFFFFFFu;

// Each returns null on failure, with the last error set.
void* PortCreateEvent(bool manualReset, bool initiallySignalled);
bool PortSetEvent(void* event);
bool PortResetEvent(void* event);
void* PortCreateMutex(bool initiallyOwned);
// Fails with ERROR_NOT_OWNER (288) for a caller that does not own it.
bool PortReleaseMutex(void* mutex);

// WaitForSingleObject on an event, mutex or thread handle.
uint32_t PortWaitForSingleObject(void* object, uint32_t milliseconds);
// CloseHandle and DuplicateHandle (same process, same access) for the
// handles of this header.
bool PortCloseSyncHandle(void* object);
bool PortDuplicateSyncHandle(void* object, void** duplicate);

// Creates a thread suspended (_beginthreadex with CREATE_SUSPENDED; a
// non-zero stack size is a reservation).  Returns its handle and id, null
// on failure with the last error set.
typedef unsigned(PORT_THREAD_CALL* PORT_THREAD_PROC)(void* argument);
void* PortBeginThread(uint32_t stackSize, PORT_THREAD_PROC procedure, void* argument, uint32_t* threadId);
// ResumeThread: the previous suspend count, 0xFFFFFFFF on failure.
uint32_t PortResumeThread(void* thread);
// SetThreadPriority with the Windows priority numbers.  On POSIX the value
// is kept on the handle only: an unprivileged process may not raise it.
bool PortSetThreadPriority(void* thread, int priority);
// GetThreadTimes: FILETIME values as 64-bit counts of 100 ns; creation and
// exit are system times (exit 0 while the thread runs), kernel and user
// are CPU times.  On POSIX all CPU time is counted as user time.
bool PortGetThreadTimes(void* thread, uint64_t* creation, uint64_t* exit, uint64_t* kernel, uint64_t* user);
// Removes and dispatches every waiting window message of the calling
// thread (PeekMessageA with PM_REMOVE, TranslateMessage, DispatchMessageA).
// Nothing on POSIX, which has no thread message queue.
void PortPumpThreadMessages();
// The number of threads of this process as the system counts them (a
// thread snapshot on Windows, /proc/self/task on Linux); -1 on failure.
int PortCountProcessThreads();

// Fault seams: CREATE_EVENT, CREATE_MUTEX,
// BEGIN_THREAD, GET_THREAD_TIMES.
