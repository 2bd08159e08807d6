/*
 * Wraps a platform synchronization handle that GSync owns. The handle is closed by Close, by the
 * destructor, and before each re-creation. WaitForSignal turns the platform's wait result into a
 * boolean and logs the unusual outcomes. GSyncEvent and GSyncMutex create anonymous objects
 * through the port layer. GSyncMutexLock waits on a mutex in its constructor, records how long
 * that took, and releases in its destructor only if the wait succeeded.
 */
#include "gsync.h"

#include "debug.h"
#include "gstring.h"
#include "port/gport.h"
#include "port/gport_sync.h"
#include "rf.h"
#include "snprintf.h"

namespace {
const char* const SYNC_MODULE = "GSync";
}

GSync::~GSync()
{
    RF rf("GSync::~GSync");
    Close();
}

void GSync::Close()
{
    RF rf("GSync::Close");
    // A null handle is not passed to the port. The handle is cleared even when closing fails, so a
    // later Close or the destructor does nothing.
    if (m_handle && !PortCloseSyncHandle(m_handle))
        G_FUNCTION_FAILED(SYNC_MODULE, "CloseHandle failed");
    m_handle = nullptr;
}

bool GSync::WaitForSignal(uint32_t milliseconds)
{
    RF rf("GSync::WaitForSignal");
    if (!m_handle)
        return false;
    const uint32_t result = PortWaitForSingleObject(m_handle, milliseconds);
    switch (result) {
    case PORT_WAIT_OBJECT_0: return true;
    // An abandoned wait is logged but still returns true, the same as a normal signal, so callers
    // such as GSyncMutexLock treat the mutex as acquired.
    case PORT_WAIT_ABANDONED:
        DebugError(__FILE__, __LINE__, SYNC_MODULE, "Some thread returned without releasing all owned mutexes");
        return true;
    case PORT_WAIT_TIMEOUT:
        // Polling waits end silently; only long ones are worth a report.
        if (milliseconds >= 60000) {
            char text[96];
            GSnprintf(text, sizeof text, "WaitForSingleObject time out (delay=%ld)", long(milliseconds));
            DebugError(__FILE__, __LINE__, SYNC_MODULE, text);
        }
        return false;
    case PORT_WAIT_FAILED: G_FUNCTION_FAILED(SYNC_MODULE, "WaitForSingleObject failed!"); return false;
    default:
        DebugError(__FILE__, __LINE__, SYNC_MODULE, "Invalid return code from WaitForSingleObject()");
        return false;
    }
}

bool GSyncEvent::CreateAnonymous(bool initiallySignalled, bool autoReset)
{
    RF rf("GSyncEvent::CreateAnonymous");
    // Closes any handle from an earlier create first, so calling this twice replaces the old
    // object instead of keeping two handles.
    Close();
    m_handle = PortCreateEvent(!autoReset, initiallySignalled);
    if (!m_handle)
        G_FUNCTION_FAILED("GSyncEvent", "CreateEvent failed!");
    return m_handle != nullptr;
}

bool GSyncEvent::Set()
{
    RF rf("GSyncEvent::Set");
    // Without a handle this returns false and skips the port call.
    return m_handle && PortSetEvent(m_handle);
}

bool GSyncEvent::Reset()
{
    RF rf("GSyncEvent::Reset");
    return m_handle && PortResetEvent(m_handle);
}

bool GSyncMutex::CreateAnonymous(bool initiallyOwned)
{
    RF rf("GSyncMutex::CreateAnonymous");
    Close();
    m_handle = PortCreateMutex(initiallyOwned);
    if (!m_handle)
        G_FUNCTION_FAILED("GSyncMutex", "CreateMutex failed!");
    return m_handle != nullptr;
}

bool GSyncMutex::Release()
{
    RF rf("GSyncMutex::Release");
    if (!m_handle)
        return false;
    if (!PortReleaseMutex(m_handle)) {
        G_FUNCTION_FAILED("GSyncMutex", "ReleaseMutex failed!");
        return false;
    }
    return true;
}

GSyncMutexLock::GSyncMutexLock(GSyncMutex& mutex, uint32_t milliseconds)
    : m_mutex(mutex), m_locked(false), m_waitTime(0)
{
    RF rf("GSyncMutexLock::GSyncMutexLock");
    const uint32_t start = PortGetTickCount();
    m_locked = m_mutex.WaitForSignal(milliseconds);
    // Unsigned 32-bit subtraction keeps the difference right across a tick counter wraparound:
    // start 0xFFFFFF00 and end 0x100 give 0x200, which is 512.
    m_waitTime = PortGetTickCount() - start;
}

GSyncMutexLock::~GSyncMutexLock()
{
    RF rf("GSyncMutexLock::~GSyncMutexLock");
    // Releases only a mutex this lock acquired, abandoned waits included. A timed-out or failed
    // wait leaves the mutex untouched.
    if (m_locked)
        m_mutex.Release();
}
