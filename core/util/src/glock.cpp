// GCS and its scoped locks, the spin section, the debug section and its
// try-lock, the byte-range file lock and the resource-leak table.
#include "glock.h"

#include <stdarg.h>
#include <string.h>

#include <atomic>
#include <new>

#include "debug.h"
#include "gtime.h"
#include "port/gport.h"
#include "port/gport_time.h"
#include "rf.h"
#include "snprintf.h"

namespace {

const char GCS_LOCK_MODULE[] = "GCS_LOCK";
const char GCS_DEBUG_MODULE[] = "GCS_DEBUG";
constexpr long POLL_INTERVAL = 10;  // ms

// The clock of waits and holds: the 32-bit tick count, whose differences
// stay right across its wrap, unless a test has put its own in.
std::atomic<int64_t (*)()> g_lockClock{nullptr};

// Truncating the test clock to 32 bits means every tick difference is computed the same way as
// with the real tick count.
inline uint32_t Tick()
{
    int64_t (*clock)() = g_lockClock.load(std::memory_order_acquire);
    return clock ? uint32_t(clock()) : PortGetTickCount();
}

// Out of line, so that the report's buffer is not part of every lock's
// stack frame.
__attribute__((noinline)) void ReportLock(const char* format, ...)
{
    char text[8192];
    va_list args;
    va_start(args, format);
    GVsnprintf(text, sizeof text, format, args);
    va_end(args);
    DebugError(__FILE__, __LINE__, GCS_LOCK_MODULE, text);
}

// Returns a pointer into text's own buffer, for use as a %s argument. It stays valid only while
// text lives unchanged.
const char* Text(const GSTRING& text)
{
    const char* data = nullptr;
    int length = 0;
    text.GetData(data, length);
    return data;
}

}  // namespace

// Passing null puts the port's tick count back as the clock.
void GCSSetTickSource(int64_t (*source)()) { g_lockClock.store(source, std::memory_order_release); }

// ------------------------------------------------------------------ GCS

GCS::GCS() : m_state(1), m_waitThreshold(GCS_DEFAULT_THRESHOLD), m_holdThreshold(GCS_DEFAULT_THRESHOLD)
{
    PortInitializeCriticalSection(&m_section);
}

// The section is deleted only while m_state is nonzero, and m_state is cleared before the delete.
GCS::~GCS()
{
    if (m_state != 0) {
        m_state = 0;
        PortDeleteCriticalSection(&m_section);
        memset(&m_section, 0, sizeof m_section);
    }
}

// ------------------------------------------------------------- GCS_LOCK

GCS_LOCK::GCS_LOCK(GCS* section, long timeout, bool reportTimeout)
    : m_section(nullptr), m_locked(0), m_wait(0), m_lockTick(0)
{
    Lock(section, timeout, reportTimeout);
}

GCS_LOCK::GCS_LOCK(GCS* section, long timeout, bool reportTimeout, const GSTRING& context)
    : m_section(nullptr), m_locked(0), m_wait(0), m_lockTick(0), m_context(context)
{
    Lock(section, timeout, reportTimeout);
}

GCS_LOCK::~GCS_LOCK() { Unlock(); }

// Enters section unless this lock is already attached, section is null, or the calling thread
// already owns it. A timeout of 0 or below blocks in Enter. A positive timeout polls every
// POLL_INTERVAL ms and gives up once the remaining time reaches 0, detaching so that Unlock and
// IsLocked see no section. A wait longer than the section's nonzero wait threshold is reported.
void GCS_LOCK::Lock(GCS* section, long timeout, bool reportTimeout)
{
    RF rf("GCS_LOCK::Lock");
    // Attached already (locked, or passed as the owner): nothing to do.
    if (m_section)
        return;
    m_wait = 0;
    m_section = section;
    if (!section)
        return;
    uint32_t self = PortCurrentThreadId();
    // In the re-entry case m_locked stays 0, so Unlock will not leave a section this lock never
    // entered, but the hold time is still measured from here.
    if (section->OwnerThreadId() == self) {
        // The owner does not enter its own section a second time.
        m_locked = 0;
        m_lockTick = Tick();
        return;
    }
    // The usual case, a free section, needs no clock for its wait of 0.
    uint32_t owner = 0;
    if (!section->TryEnter()) {
        uint32_t start = Tick();
        // owner is sampled once, after the failed try, and only for the reports.
        owner = section->OwnerThreadId();
        if (timeout > 0) {
            // Ten tries and nine sleeps for 100 ms.
            for (;;) {
                timeout -= POLL_INTERVAL;
                if (timeout <= 0) {
                    if (reportTimeout)
                        ReportLock("EnterCriticalSection took to long. The owning thread id was %lu. Context: %s",
                                   (unsigned long)owner, Text(m_context));
                    m_section = nullptr;
                    return;
                }
                PortSleep(POLL_INTERVAL);
                if (section->TryEnter())
                    break;
            }
        } else
            section->Enter();
        // Unsigned subtraction survives the tick wrap: a start of 4294967290 and an end of 10 give
        // 16 ms.
        m_wait = Tick() - start;
    }
    m_locked = 1;
    uint32_t threshold = section->GetWaitThreshold();
    // A threshold of 0 turns the wait report off.
    if (threshold != 0 && m_wait > threshold)
        ReportLock("EnterCriticalSection took %lu ms, the owning thread id was %lu. Context: %s", (unsigned long)m_wait,
                   (unsigned long)owner, Text(m_context));
    m_lockTick = Tick();
}

// The exchange detaches m_section atomically, so an explicit Unlock followed by the destructor's
// Unlock leaves the section only once.
void GCS_LOCK::Unlock()
{
    GCS* section =
        static_cast<GCS*>(PortInterlockedExchangePointer(reinterpret_cast<void* volatile*>(&m_section), nullptr));
    if (!section)
        return;
    if (m_locked) {
        section->Leave();
        m_locked = 0;
    }
    uint32_t held = Tick() - m_lockTick;
    // The hold time counts from the end of Lock. Unlike the wait check, no zero threshold switches
    // this report off.
    if (held > section->GetHoldThreshold())
        ReportLock("Critical section was detained for %lu ms. Context: %s", (unsigned long)held, Text(m_context));
}

uint32_t GCS_LOCK::GetWaitTime() { return m_wait; }

// True for an entered section, and also in the re-entry case, where the calling thread owned the
// section before Lock.
bool GCS_LOCK::IsLocked()
{
    GCS* section = m_section;
    if (!section)
        return false;
    if (section->OwnerThreadId() == PortCurrentThreadId())
        return true;
    return m_locked != 0;
}

// -------------------------------------------------- GINTERLOCKED_SECTION

GINTERLOCKED_SECTION::GINTERLOCKED_SECTION(volatile int32_t* target, int32_t value, int32_t comparand)
    : m_target(target), m_restore(comparand)
{
    // Spins, sleeping POLL_INTERVAL ms between tries, until *target equals comparand and value is
    // swapped in; there is no timeout. The destructor writes comparand back, so with comparand 0
    // and value 1 the target acts as a flag held for the object's life.
    while (PortInterlockedCompareExchange(target, value, comparand) != comparand)
        PortSleep(POLL_INTERVAL);
}

GINTERLOCKED_SECTION::~GINTERLOCKED_SECTION() { PortInterlockedExchange(m_target, m_restore); }

// ----------------------------------------------------- GCS_DEBUG (+locker)

GCS_DEBUG::GCS_DEBUG() : m_marker(MARKER), m_owner(nullptr), m_lastOwnerThreadId(0)
{
    PortInitializeCriticalSection(&m_section);
    PortInitializeCriticalSection(&m_ownerLock);
}

GCS_DEBUG::~GCS_DEBUG()
{
    m_marker = 0;
    PortDeleteCriticalSection(&m_ownerLock);
    PortDeleteCriticalSection(&m_section);
}

namespace {

// The short date and time of the try in local time, "YYYY-MM-DD hh:mm"
// (the user's own short forms only if the template were refused).
GSTRING ShortDateTime()
{
    SYSTEMTIME now;
    PortGetLocalSystemTime(&now);
    return ConvertShortDateShortTimeToString(now, "$yy$-$oo$-$dd$ $HH$:$mm$", g_dateLanguage, false);
}

}  // namespace

// Tries the section once, without waiting. On success it records itself as owner under
// m_ownerLock; on failure it reports the current owner's thread, creation time and call chain.
// Callers must call Success, or the destructor asserts.
GCS_DEBUG_LOCKER::GCS_DEBUG_LOCKER(GCS_DEBUG& section)
    : m_Section(section), m_bSuccess(false), m_bSuccessChecked(false), m_threadId(PortCurrentThreadId()),
      m_callChain(RFGetCallChain()), m_created(ShortDateTime())
{
    if (PortTryEnterCriticalSection(&m_Section.m_section)) {
        m_bSuccess = true;
        PortEnterCriticalSection(&m_Section.m_ownerLock);
        m_Section.m_lastOwnerThreadId = m_threadId;
        m_Section.m_owner = this;
        PortLeaveCriticalSection(&m_Section.m_ownerLock);
        return;
    }
    // Holding m_ownerLock while the owner's fields are read keeps the owner's destructor from
    // clearing m_owner, and so from finishing, until the report is written.
    PortEnterCriticalSection(&m_Section.m_ownerLock);
    char text[8192];
    if (const GCS_DEBUG_LOCKER* owner = m_Section.m_owner) {
        GSnprintf(text, sizeof text, "Tried to enter debug section but section was already owned by thread %ld",
                  long(owner->m_threadId));
        DebugError(__FILE__, __LINE__, GCS_DEBUG_MODULE, text);
        GSnprintf(text, sizeof text, "The owner obtained the section at %s", Text(owner->m_created));
        DebugError(__FILE__, __LINE__, GCS_DEBUG_MODULE, text);
        GSnprintf(text, sizeof text, "The owner thread's stack trace was [%s]", Text(owner->m_callChain));
        DebugError(__FILE__, __LINE__, GCS_DEBUG_MODULE, text);
    } else {
        DebugError(__FILE__, __LINE__, GCS_DEBUG_MODULE, "Tried to enter debug section but section was already owned");
        DebugError(__FILE__, __LINE__, GCS_DEBUG_MODULE,
                   "However, the owner thread released the section before the we could get its stack trace");
        GSnprintf(text, sizeof text, "The last thread to have locked the section had the id %ld",
                  long(m_Section.m_lastOwnerThreadId));
        DebugError(__FILE__, __LINE__, GCS_DEBUG_MODULE, text);
    }
    PortLeaveCriticalSection(&m_Section.m_ownerLock);
    if (m_Section.Corrupted())
        DebugAssert(__FILE__, __LINE__, GCS_DEBUG_MODULE, "! m_Section.Corrupted()");
}

GCS_DEBUG_LOCKER::~GCS_DEBUG_LOCKER()
{
    if (!m_bSuccessChecked)
        DebugAssert(__FILE__, __LINE__, GCS_DEBUG_MODULE, "m_bSuccessChecked");
    if (m_bSuccess) {
        // m_owner is cleared before the section is left. In the other order, a new owner could
        // record itself and then be wiped here.
        PortEnterCriticalSection(&m_Section.m_ownerLock);
        m_Section.m_owner = nullptr;
        PortLeaveCriticalSection(&m_Section.m_ownerLock);
        PortLeaveCriticalSection(&m_Section.m_section);
    }
}

bool GCS_DEBUG_LOCKER::Success()
{
    m_bSuccessChecked = true;
    return m_bSuccess;
}

// ------------------------------------------------------------ GCS_LOCK_DBG

GCS_LOCK_DBG::GCS_LOCK_DBG(PORT_CRITICAL_SECTION* section) : m_section(section), m_locked(0)
{
    // A thread that already holds the section does not enter it again, and m_locked stays 0, so
    // Unlock leaves nothing.
    if (PortCriticalSectionOwner(section) == PortCurrentThreadId())
        return;
    PortEnterCriticalSection(section);
    m_locked = 1;
}

GCS_LOCK_DBG::~GCS_LOCK_DBG() { Unlock(); }

void GCS_LOCK_DBG::Unlock()
{
    if (m_locked) {
        PortLeaveCriticalSection(m_section);
        m_locked = 0;
    }
}

// ---------------------------------------------------------------- GFILELOCK

GFILELOCK::GFILELOCK(bool exclusive, void* handle, uint32_t offset, uint32_t length)
    : m_file(handle), m_locked(false), m_offset(offset), m_length(length)
{
    // On failure m_locked stays false, so the destructor does not unlock a range it never locked.
    if (!PortLockFileRange(handle, exclusive, offset, length)) {
        DebugLevelOut(exclusive ? "[GREG] Unable to lock file for exclusive access\r\n"
                                : "[GREG] Unable to lock file for shared access\r\n",
                      "Error");
        return;
    }
    m_locked = true;
}

GFILELOCK::~GFILELOCK()
{
    if (!m_locked)
        return;
    if (!PortUnlockFileRange(m_file, m_offset, m_length))
        DebugLevelOut("[GREG] Unable to unlock file\r\n", "Error");
    m_locked = false;
}

// ------------------------------------------------------- resource leaks

namespace {

struct RESOURCE_LEAK_ENTRY {
    int32_t kind;  // 0: free
    int32_t data;
    const char* site;
};

// entries holds the records. indices lists the slots handed out so far, in order of first use, and
// used counts them. lock guards both arrays.
struct RESOURCE_LEAK_TABLE {
    RESOURCE_LEAK_ENTRY entries[RESOURCE_LEAK_ENTRIES];
    int32_t used;
    int32_t indices[RESOURCE_LEAK_INDICES];
    PORT_CRITICAL_SECTION lock;
};

std::atomic<RESOURCE_LEAK_TABLE*> g_resourceLeaks{nullptr};

// Creates the table on first use. The nothrow new returns null when allocation fails, and
// registration then fails with -1 instead of throwing.
RESOURCE_LEAK_TABLE* ResourceLeakTable()
{
    RESOURCE_LEAK_TABLE* table = g_resourceLeaks.load();
    if (table)
        return table;
    RESOURCE_LEAK_TABLE* created = new (std::nothrow) RESOURCE_LEAK_TABLE();
    if (!created)
        return nullptr;
    PortInitializeCriticalSection(&created->lock);
    // Published once; a racing creator keeps the first table.
    if (g_resourceLeaks.compare_exchange_strong(table, created))
        return created;
    PortDeleteCriticalSection(&created->lock);
    delete created;
    return table;
}

// Kinds 1 and 8, and any value not listed, have no message, so ResourceLeakReport skips them.
const char* ResourceLeakMessage(int32_t kind)
{
    switch (kind) {
    case 2: return "Error! Something allocated (global heap) in %s\r\n";
    case 3: return "Error! Something locked (global heap) in %s\r\n";
    case 4: return "Error! Something created (GDI heap) in %s\r\n";
    case 5: return "Error! BeginPaint started in %s\r\n";
    case 6: return "Error! Cursor created in %s\r\n";
    case 7: return "Error! Icon created in %s\r\n";
    case 9: return "Error! Device context created in %s\r\n";
    case 10: return "Error! Device context fetched in %s\r\n";
    default: return nullptr;
    }
}

}  // namespace

// Returns the slot number to pass to ResourceLeakRelease. It returns -1 when there is no table,
// when kind is 0 (the free marker) or when all RESOURCE_LEAK_INDICES slots are in use.
long ResourceLeakRegister(long kind, long data, const char* site)
{
    RESOURCE_LEAK_TABLE* table = ResourceLeakTable();
    if (!table || kind == 0)
        return -1;
    GCS_LOCK_DBG lock(&table->lock);
    // A released entry is taken again before a new one is used.
    int32_t entry = -1;
    for (int32_t i = 0; i < table->used && entry < 0; ++i)
        if (table->entries[table->indices[i]].kind == 0)
            entry = table->indices[i];
    if (entry < 0) {
        if (table->used >= RESOURCE_LEAK_INDICES)
            return -1;
        entry = table->used;
        table->indices[table->used++] = entry;
    }
    table->entries[entry].kind = int32_t(kind);
    table->entries[entry].data = int32_t(data);
    table->entries[entry].site = site;
    return entry;
}

void ResourceLeakRelease(long entry)
{
    // This uses load rather than ResourceLeakTable, so releasing never creates the table.
    RESOURCE_LEAK_TABLE* table = g_resourceLeaks.load();
    if (!table || entry < 0 || entry >= RESOURCE_LEAK_ENTRIES)
        return;
    GCS_LOCK_DBG lock(&table->lock);
    table->entries[entry].kind = 0;
}

// Detaches the table first, so a later ResourceLeakRegister starts a new one. It then writes one
// trace line for each entry still registered that has a message.
void ResourceLeakReport()
{
    RESOURCE_LEAK_TABLE* table = g_resourceLeaks.exchange(nullptr);
    if (!table)
        return;
    {
        GCS_LOCK_DBG lock(&table->lock);
        for (int32_t i = 0; i < table->used; ++i) {
            const RESOURCE_LEAK_ENTRY& entry = table->entries[table->indices[i]];
            if (entry.kind == 0)
                continue;
            if (const char* message = ResourceLeakMessage(entry.kind))
                DebugTraceOut(message, entry.site);
        }
    }
    PortDeleteCriticalSection(&table->lock);
    delete table;
}
