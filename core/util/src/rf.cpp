// RF frames, the per-thread frame records and the stack-object counting.
#include "rf.h"

#include <stdlib.h>
#include <string.h>

#include "debug.h"
#include "glock.h"
#include "snprintf.h"

uint32_t g_rfTlsSlot = PORT_TLS_INVALID;

namespace {

const char MODULE[] = "RF";
const char STACK[] = "STACK";
constexpr int32_t STACK_REPORT_DEPTH = 65536;
constexpr int32_t STACK_BAND = 16384;

bool g_counting = false;
RFHead* g_initialisingRecord = nullptr;

// The calling thread's record, or null.  A failed read is the one case the
// last-error assertion reports.
RFHead* CurrentRecord(bool assertOnFailure, const char* module)
{
    void* value = nullptr;
    if (!PortTlsGetValue(g_rfTlsSlot, &value)) {
        // The report opens frames itself, which would fail the same way.
        static thread_local bool t_reporting = false;
        if (assertOnFailure && !t_reporting) {
            t_reporting = true;
            DebugAssert(__FILE__, __LINE__, module, "NO_ERROR == GetLastError()");
            t_reporting = false;
        }
        return nullptr;
    }
    return static_cast<RFHead*>(value);
}

// Keeps the count of one thread's stack-based objects.
void CountStackObject(const void* object, int32_t change)
{
    if (!g_counting || g_rfTlsSlot == PORT_TLS_INVALID)
        return;
    RFHead* head = CurrentRecord(true, MODULE);
    if (head && RFIsOnCurrentStack(object))
        head->lActiveStackBasedObjects += change;
}

void ReportMissingDestructors(long missing)
{
    char text[256];
    GSnprintf(text, sizeof text, "%ld missing stack based destructor call(s) detected", missing);
    DebugError(__FILE__, __LINE__, MODULE, text);
}

// The address of a local of the calling function: kept out of line so the
// frame it marks is the constructor's own.
__attribute__((noinline)) uintptr_t StackMark()
{
    volatile char local = 0;
    // Passed through a volatile so that clang does not take the mark (an
    // address compared, never dereferenced) for a dangling pointer.
    volatile uintptr_t mark = uintptr_t(&local);
    return mark;
}

}  // namespace

void RF::Open()
{
    RFHead* head = CurrentRecord(true, MODULE);
    if (!head)
        return;
    m_pRFHead = head;
    uintptr_t here = StackMark();
    if (head->top) {
        m_next = head->top;
        head->top = this;
        m_lActiveStackBasedObjects = head->lActiveStackBasedObjects;
        int32_t depth = int32_t(intptr_t(head->stackBase - here));
        if (depth > head->maxDepth) {
            // The new depth is kept before the warning: the frames that
            // the warning opens itself lie in the same band.
            bool newBand = depth > STACK_REPORT_DEPTH && depth / STACK_BAND != head->maxDepth / STACK_BAND;
            head->maxDepth = depth;
            if (newBand) {
                char text[64];
                GSnprintf(text, sizeof text, "Stack is now at: %ld", long(depth));
                DebugWarning(__FILE__, __LINE__, STACK, text);
            }
        }
    } else {
        head->top = this;
        m_lActiveStackBasedObjects = head->lActiveStackBasedObjects;
        head->stackBase = here;
        head->maxDepth = 0;
    }
}

void RF::Close()
{
    // A record detached while this frame was open is no longer ours.
    RFHead* head = CurrentRecord(false, MODULE);
    if (head != m_pRFHead)
        return;
    int32_t live = head->lActiveStackBasedObjects;
    if (m_flags & RF_ALLOW_RESULT_OBJECT) {
        if (live != m_lActiveStackBasedObjects && live != m_lActiveStackBasedObjects + 1) {
            DebugAssert(__FILE__, __LINE__, MODULE,
                        "m_lActiveStackBasedObjects == m_pRFHead->lActiveStackBasedObjects || "
                        "( m_lActiveStackBasedObjects + 1 ) == m_pRFHead->lActiveStackBasedObjects");
            ReportMissingDestructors(long(live) - long(m_lActiveStackBasedObjects));
        }
    } else if (live != m_lActiveStackBasedObjects) {
        DebugAssert(__FILE__, __LINE__, MODULE, "m_lActiveStackBasedObjects == m_pRFHead->lActiveStackBasedObjects");
        ReportMissingDestructors(long(live) - long(m_lActiveStackBasedObjects));
    }
    // Another thread that reads this chain holds the lock word meanwhile.
    if (head->lockWord != 0) {
        GINTERLOCKED_SECTION section(&head->lockWord, 1, 0);
        head->top = m_next;
    } else
        head->top = m_next;
    if (!m_next && head->maxDepth > STACK_REPORT_DEPTH) {
        char text[64];
        GSnprintf(text, sizeof text, "Max stack size was: %ld", long(head->maxDepth));
        DebugTrace(__FILE__, __LINE__, STACK, text);
    }
}

void RFStackObjectCreated(const void* object) { CountStackObject(object, 1); }
void RFStackObjectDestroyed(const void* object) { CountStackObject(object, -1); }

const char* RFGetCurrentFunction()
{
    if (g_rfTlsSlot == PORT_TLS_INVALID)
        return "";
    RFHead* head = CurrentRecord(false, MODULE);
    if (!head || !head->top || !head->top->m_name)
        return "";
    return head->top->m_name;
}

const char* RFGetCallChain()
{
    if (g_rfTlsSlot == PORT_TLS_INVALID)
        return "";
    RFHead* head = CurrentRecord(false, MODULE);
    if (!head || !head->top || !head->text)
        return "";
    char* text = head->text;
    size_t length = 0;
    // Every piece is appended whole or not at all; the text stays below
    // RF_CHAIN_SIZE characters.
    auto append = [&](const char* piece) {
        size_t n = strlen(piece);
        if (length + n >= RF_CHAIN_SIZE)
            return false;
        memcpy(text + length, piece, n);
        length += n;
        return true;
    };
    for (const RF* frame = head->top; frame; frame = frame->m_next) {
        if (!append(frame->m_name ? frame->m_name : "NULL") || !append("->"))
            break;
    }
    text[length] = 0;
    return text;
}

RFHead* RFGetThreadRecord()
{
    if (g_rfTlsSlot == PORT_TLS_INVALID)
        return nullptr;
    return CurrentRecord(false, MODULE);
}

bool RFIsOnCurrentStack(const void* address)
{
    uintptr_t low = 0, high = 0;
    if (!PortGetCurrentThreadStack(&low, &high))
        return false;
    uintptr_t at = uintptr_t(address);
    return at >= low && at <= high;
}

void RFAttachThread()
{
    if (g_rfTlsSlot == PORT_TLS_INVALID)
        return;
    RFHead* head = CurrentRecord(false, MODULE);
    if (head) {
        ++head->attachCount;
        return;
    }
    head = new RFHead();
    head->threadId = PortCurrentThreadId();
    head->attachCount = 1;
    head->text = static_cast<char*>(calloc(RF_CHAIN_SIZE, 1));
    if (!PortTlsSetValue(g_rfTlsSlot, head)) {
        DebugWarning(__FILE__, __LINE__, "DEBUG", "TlsSetValue failed!");
        free(head->text);
        delete head;
    }
}

namespace {

void DestroyRecord(RFHead* head)
{
    if (head == g_initialisingRecord)
        g_initialisingRecord = nullptr;
    free(head->text);
    delete head;
}

}  // namespace

void RFDetachThread()
{
    if (g_rfTlsSlot == PORT_TLS_INVALID)
        return;
    // A thread without a record is no fault: only a failed read reports.
    RFHead* head = CurrentRecord(true, "DEBUG");
    if (!head)
        return;
    if (--head->attachCount > 0)
        return;
    if (head->lActiveStackBasedObjects != 0) {
        DebugAssert(__FILE__, __LINE__, "DEBUG", "0 == pRFHead->lActiveStackBasedObjects");
        char text[128];
        GSnprintf(text, sizeof text, "%ld missing stack based destructor calls detected",
                  long(head->lActiveStackBasedObjects));
        DebugError(__FILE__, __LINE__, "DEBUG", text);
    }
    DestroyRecord(head);
    if (!PortTlsSetValue(g_rfTlsSlot, nullptr))
        DebugWarning(__FILE__, __LINE__, "DEBUG", "TlsSetValue failed!");
}

bool RFInitialize(bool countStackObjects)
{
    if (g_rfTlsSlot != PORT_TLS_INVALID)
        return true;
    uint32_t slot = PortTlsAlloc();
    if (slot == PORT_TLS_INVALID)
        return false;
    g_rfTlsSlot = slot;
    g_counting = countStackObjects;
    RFAttachThread();
    g_initialisingRecord = CurrentRecord(false, MODULE);
    return true;
}

void RFReleaseInitialisingRecord()
{
    RFHead* head = g_initialisingRecord;
    if (!head || head->threadId == PortCurrentThreadId())
        return;
    if (--head->attachCount <= 0)
        DestroyRecord(head);
    else
        g_initialisingRecord = nullptr;
}

void RFFreeSlot()
{
    if (g_rfTlsSlot == PORT_TLS_INVALID)
        return;
    uint32_t slot = g_rfTlsSlot;
    g_rfTlsSlot = PORT_TLS_INVALID;
    g_counting = false;
    PortTlsFree(slot);
}

bool RFIsCounting() { return g_counting; }
