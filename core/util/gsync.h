// Sync objects: GSync owns one kernel handle and waits on it; GSyncEvent
// adds an anonymous event, GSyncMutex an anonymous (re-entrant) mutex, and
// GSyncMutexLock waits on a mutex with a time-out and releases it when it
// goes out of scope.
//
// Failures are reported (modules "GSync", "GSyncEvent", "GSyncMutex") and
// answered with false.  The handle itself is not guarded: creating or
// closing an object must not race with waiting on it.
#pragma once

#include <stdint.h>

class GSync {
public:
    GSync() : m_handle(nullptr) {}
    virtual ~GSync();

    GSync(const GSync&) = delete;
    GSync& operator=(const GSync&) = delete;

    // Closes the handle when there is one; it is null afterwards in every case.
    void Close();
    // True when signalled (or acquired, an abandoned mutex included) within
    // the time; waits of 60000 ms or more report their time-out.
    bool WaitForSignal(uint32_t milliseconds);

    void* GetHandle() const { return m_handle; }

protected:
    void* m_handle;
};

class GSyncEvent : public GSync {
public:
    // Replaces any previous handle; manual reset unless autoReset.
    bool CreateAnonymous(bool initiallySignalled, bool autoReset);
    bool Set();
    bool Reset();
};

class GSyncMutex : public GSync {
public:
    // Replaces any previous handle.
    bool CreateAnonymous(bool initiallyOwned);
    bool Release();
};

// Scoped wait on a mutex: the constructor waits (GSync::WaitForSignal) and
// keeps the outcome and the milliseconds it took; the destructor releases
// the mutex when the wait succeeded.
class GSyncMutexLock {
public:
    GSyncMutexLock(GSyncMutex& mutex, uint32_t milliseconds);
    ~GSyncMutexLock();

    GSyncMutexLock(const GSyncMutexLock&) = delete;
    GSyncMutexLock& operator=(const GSyncMutexLock&) = delete;

    bool IsLocked() const { return m_locked; }
    uint32_t GetWaitTime() const { return m_waitTime; }

private:
    GSyncMutex& m_mutex;
    bool m_locked;
    uint32_t m_waitTime;
};
