// The library's locks: GCS, a re-entrant critical section with wait and
// hold thresholds, and its scoped lock GCS_LOCK that reports slow waits and
// long holds; the spin section GINTERLOCKED_SECTION; the debug section
// GCS_DEBUG with its try-lock GCS_DEBUG_LOCKER that names the owner; the
// plain scoped lock GCS_LOCK_DBG; the byte-range file lock GFILELOCK; and
// the resource-leak table reported at shutdown.
//
// None of them throws; failures and slow paths are reported through the
// trace log (module "GCS_LOCK", "GCS_DEBUG", or the "[GREG]" texts of the
// file lock).
#pragma once

#include <stdint.h>

#include "gstring.h"
#include "port/gport_thread.h"

constexpr uint32_t GCS_DEFAULT_THRESHOLD = 5000;  // ms

class GCS {
public:
    GCS();
    virtual ~GCS();

    GCS(const GCS&) = delete;
    GCS& operator=(const GCS&) = delete;

    // 0 switches the slow-wait report off.
    void SetWaitThreshold(uint32_t milliseconds) { m_waitThreshold = milliseconds; }
    void SetHoldThreshold(uint32_t milliseconds) { m_holdThreshold = milliseconds; }
    uint32_t GetWaitThreshold() const { return m_waitThreshold; }
    uint32_t GetHoldThreshold() const { return m_holdThreshold; }

    // The raw section, re-entrant for its owner.
    void Enter() { PortEnterCriticalSection(&m_section); }
    bool TryEnter() { return PortTryEnterCriticalSection(&m_section); }
    void Leave() { PortLeaveCriticalSection(&m_section); }
    // The owner's thread id, 0 when free.
    uint32_t OwnerThreadId() const { return PortCriticalSectionOwner(&m_section); }
    PORT_CRITICAL_SECTION* Section() { return &m_section; }

private:
    uint32_t m_state;  // 1 while the section exists
    PORT_CRITICAL_SECTION m_section;
    uint32_t m_waitThreshold;
    uint32_t m_holdThreshold;
};

// Scoped lock on a GCS.  A thread that already owns the section passes
// without entering it again.  A timeout above 0 polls every 10 ms and gives
// up (reporting when asked); 0 or below waits without limit.
// Test hook: the clock GCS_LOCK measures its waits and holds with, in
// milliseconds; null restores the tick count.
void GCSSetTickSource(int64_t (*source)());

class GCS_LOCK {
public:
    explicit GCS_LOCK(GCS* section, long timeout = 0, bool reportTimeout = true);
    GCS_LOCK(GCS* section, long timeout, bool reportTimeout, const GSTRING& context);
    virtual ~GCS_LOCK();

    GCS_LOCK(const GCS_LOCK&) = delete;
    GCS_LOCK& operator=(const GCS_LOCK&) = delete;

    virtual void Lock(GCS* section, long timeout, bool reportTimeout);
    virtual void Unlock();
    // Time spent waiting in the last Lock, ms.
    virtual uint32_t GetWaitTime();
    virtual bool IsLocked();

private:
    GCS* volatile m_section;
    int32_t m_locked;
    uint32_t m_wait;
    uint32_t m_lockTick;
    GSTRING m_context;
};

// Scoped spin section over one 32-bit word: waits (polling every 10 ms,
// never in the kernel) until the word equals the comparand, stores the
// value, and writes the comparand back when it goes out of scope.
class GINTERLOCKED_SECTION {
public:
    GINTERLOCKED_SECTION(volatile int32_t* target, int32_t value, int32_t comparand);
    virtual ~GINTERLOCKED_SECTION();

    GINTERLOCKED_SECTION(const GINTERLOCKED_SECTION&) = delete;
    GINTERLOCKED_SECTION& operator=(const GINTERLOCKED_SECTION&) = delete;

private:
    volatile int32_t* m_target;
    int32_t m_restore;
};

class GCS_DEBUG_LOCKER;

// The section a GCS_DEBUG_LOCKER tries: besides the section itself it keeps
// who holds it, so that a refused try can name the owner.
class GCS_DEBUG {
public:
    enum : uint32_t { MARKER = 0xDEADACDCu };

    GCS_DEBUG();
    virtual ~GCS_DEBUG();

    GCS_DEBUG(const GCS_DEBUG&) = delete;
    GCS_DEBUG& operator=(const GCS_DEBUG&) = delete;

    bool Corrupted() const { return m_marker != MARKER; }

private:
    friend class GCS_DEBUG_LOCKER;

    volatile uint32_t m_marker;
    PORT_CRITICAL_SECTION m_section;
    PORT_CRITICAL_SECTION m_ownerLock;
    GCS_DEBUG_LOCKER* m_owner;  // under m_ownerLock
    uint32_t m_lastOwnerThreadId;
};

// Try-lock on a GCS_DEBUG that never waits.  The caller must ask Success()
// and act on it; a locker destroyed unasked reports "m_bSuccessChecked".
class GCS_DEBUG_LOCKER {
public:
    explicit GCS_DEBUG_LOCKER(GCS_DEBUG& section);
    virtual ~GCS_DEBUG_LOCKER();

    GCS_DEBUG_LOCKER(const GCS_DEBUG_LOCKER&) = delete;
    GCS_DEBUG_LOCKER& operator=(const GCS_DEBUG_LOCKER&) = delete;

    bool Success();
    bool Succeeded() { return Success(); }

private:
    GCS_DEBUG& m_Section;
    bool m_bSuccess;
    bool m_bSuccessChecked;
    uint32_t m_threadId;
    GSTRING m_callChain;
    GSTRING m_created;  // local date and time of the try
};

// Plain scoped lock on a raw section, without timing or reports; an owner
// passes without entering again.
class GCS_LOCK_DBG {
public:
    explicit GCS_LOCK_DBG(PORT_CRITICAL_SECTION* section);
    explicit GCS_LOCK_DBG(GCS& section) : GCS_LOCK_DBG(section.Section()) {}
    virtual ~GCS_LOCK_DBG();
    virtual void Unlock();

    GCS_LOCK_DBG(const GCS_LOCK_DBG&) = delete;
    GCS_LOCK_DBG& operator=(const GCS_LOCK_DBG&) = delete;

private:
    PORT_CRITICAL_SECTION* m_section;
    int32_t m_locked;
};

// Scoped byte-range lock on an open file, shared or exclusive, waiting
// until it is granted.  Works on any file object with GetHandle() (GFIO) or
// on a raw handle.  The lock belongs to the open file: another handle, in
// this process or another, is excluded as on Windows.
class GFILELOCK {
public:
    GFILELOCK(bool exclusive, void* handle, uint32_t offset, uint32_t length);
    template <class FILE_OBJECT>
    GFILELOCK(bool exclusive, FILE_OBJECT& file, uint32_t offset, uint32_t length)
        : GFILELOCK(exclusive, static_cast<void*>(file.GetHandle()), offset, length)
    {
    }
    virtual ~GFILELOCK();

    GFILELOCK(const GFILELOCK&) = delete;
    GFILELOCK& operator=(const GFILELOCK&) = delete;

    bool IsLocked() const { return m_locked; }

private:
    void* m_file;
    bool m_locked;
    uint32_t m_offset;
    uint32_t m_length;
};

// The resource-leak table: sites that created a resource register it with
// its kind (2..10, see ResourceLeakReport) and release it when done; the
// site text must outlive the entry (a literal or static text).  Returns
// the entry, or -1 when the table is full.
enum {
    RESOURCE_LEAK_ENTRIES = 4000,
    RESOURCE_LEAK_INDICES = 3000,
};
long ResourceLeakRegister(long kind, long data, const char* site);
void ResourceLeakRelease(long entry);
// Writes one line per entry still registered, then destroys the table.
// Called by DebugExit.
void ResourceLeakReport();
