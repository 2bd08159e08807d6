// The debug heap: DebugNew, DebugDelete, the chain checks and dumps, and
// DebugExit.
//
// Code that touches block memory (headers, trailers, sites) is marked
// DEBUG_HEAP_UNSEEN: under AddressSanitizer those bytes are poisoned so
// that the program's own overruns are caught where they happen.  Checks and
// dumps of blocks that may be corrupt read through PortReadMemory, which
// survives a bad address.  Reports raised while the chain is being changed
// or walked are kept and written once it is consistent again, because a
// trace sink may itself allocate and release.
#include "debugheap.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "debug.h"
#include "glock.h"
#include "platform.h"
#include "port/gport.h"
#include "port/gport_heap.h"
#include "port/gport_thread.h"
#include "rf.h"
#include "snprintf.h"

#if defined(DEBUG_HEAP_ASAN)
// The sanitizer's runtime entry points. Poison and Unpoison call them only when DEBUG_HEAP_ASAN is
// defined.
extern "C" void __asan_poison_memory_region(void const volatile* address, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* address, size_t size);
#endif

namespace {

// The module name passed with most reports of this file.
const char MODULE[] = "DEBUG";
// Used to report sizes in whole megabytes and, in TracePeak, to spot a new peak that crosses a
// megabyte boundary.
constexpr uint32_t MEGABYTE = 1048576;

// ------------------------------------------------------- process state
uintptr_t g_pFirstHeapNode = 0;
// Both chain ends are held encoded. First, Last, SetFirst and SetLast are the only code that
// converts them.
uintptr_t g_pLastHeapNode = 0;
// Valid only while g_heapLockCreated is true. DebugHeapRaiseInitCount creates it and DebugExit
// deletes it last.
PORT_CRITICAL_SECTION g_heapLock;
bool g_heapLockCreated = false;
// Set only by SwitchTrackingOff and never cleared here. Once set, the chain is no longer changed,
// and the checks, dumps and leak list do nothing.
std::atomic<bool> g_trackingDisabled{false};
// Raised by DebugHeapRaiseInitCount and lowered by DebugExit. Any value other than zero makes the
// heap active.
std::atomic<int32_t> g_initCount{0};
// Set when the init count first reaches one and cleared near the end of DebugExit. This keeps the
// heap active while DebugExit runs its exit functions and the leak list after the count has
// dropped to zero.
std::atomic<bool> g_initialized{false};
// Set by the final DebugExit and never cleared here. After that, blocks made or freed while
// inactive are not chained.
std::atomic<bool> g_exitDone{false};
// Changed only through PortInterlockedExchangeAdd, and only for tracked blocks. NewBlock adds the
// size and DeleteBlock subtracts it.
volatile int32_t g_currentBytes = 0;
volatile int32_t g_blockCount = 0;
// A plain integer updated by TracePeak without the lock.
int32_t g_peakBytes = 0;
// When set, a request that cannot be met returns null instead of ending the process through
// OutOfMemory.
std::atomic<bool> g_refuseWhenExhausted{false};
// How many blocks from the start of the chain LeakList passes over. It is reset to zero when the
// init count first reaches one.
long g_leakSkipCount = 0;
// Set while DebugCheckHeapIntegrity runs, under the heap lock when one is taken. A nested call,
// for example from UnchainBroken, returns at once.
bool g_checkRunning = false;
// Set by the main thread while it changes the chain in the inactive state;
// a thread that switches tracking off waits until it is clear.
std::atomic<bool> g_mainChaining{false};

// Every read and write of the chain ends goes through these four conversions.
inline HEAP_NODE* First() { return HEAP_NODE::Decode(g_pFirstHeapNode); }
inline HEAP_NODE* Last() { return HEAP_NODE::Decode(g_pLastHeapNode); }
inline void SetFirst(HEAP_NODE* node) { g_pFirstHeapNode = HEAP_NODE::Encode(node); }
inline void SetLast(HEAP_NODE* node) { g_pLastHeapNode = HEAP_NODE::Encode(node); }

// The heap is active from the first DebugHeapRaiseInitCount until DebugExit clears g_initialized.
// Both loads are relaxed, so a thread may see the change late.
inline bool Active()
{
    return g_initialized.load(std::memory_order_relaxed) || g_initCount.load(std::memory_order_relaxed) != 0;
}
inline bool Disabled() { return g_trackingDisabled.load(std::memory_order_relaxed); }
// DeleteBlock zeroes the tag before unchaining and later fills the header with 0xCC, so a freed
// block fails this test.
inline bool ValidTag(uint32_t tag) { return tag == DEBUG_HEAP_TAG_TRACKED || tag == DEBUG_HEAP_TAG_UNTRACKED; }

// Takes the heap lock when the machinery is active (the lock exists then);
// returns whether it was taken.
bool LockHeap()
{
    // Before the first DebugHeapRaiseInitCount, or once DebugExit has deleted the lock, nothing is
    // taken and the caller runs unlocked. Callers hand the result to UnlockHeap so they release
    // only what they took.
    if (!Active() || !g_heapLockCreated)
        return false;
    PortEnterCriticalSection(&g_heapLock);
    return true;
}
// Releases the lock only when the matching LockHeap took it.
void UnlockHeap(bool locked)
{
    if (locked)
        PortLeaveCriticalSection(&g_heapLock);
}

// Tracking off for good, from a thread other than the main one in the
// inactive state: the main thread may be in the middle of a chain change,
// which is let to finish first; it looks at the flag before every change.
// This runs once per process, so the barrier is all on this side (the
// main thread's own side is a compiler barrier only).
void SwitchTrackingOff()
{
    // A sequentially consistent store: a full barrier after it.
    g_trackingDisabled.store(true, std::memory_order_seq_cst);
    // Makes the disabled store visible to the main thread, whose own recheck in
    // BeginInactiveChange is ordered only by a signal fence.
    PortFlushProcessWriteBuffers();
    // A chain change that the main thread began before the store ends here. Because the main
    // thread checks Disabled after raising g_mainChaining, no new change starts after this point.
    while (g_mainChaining.load(std::memory_order_acquire)) {
    }
}

// Whether this call may change the chain in the inactive state; on true the
// caller must call EndInactiveChange.
bool BeginInactiveChange()
{
    // Only the main thread may change the chain without the lock, and only before tracking is off
    // and before the final exit.
    if (Disabled() || g_exitDone.load(std::memory_order_relaxed))
        return false;
    // The first other thread to change the chain while inactive switches tracking off for the
    // whole process, and its block is left out of the chain.
    if (!DebugIsMainThread()) {
        SwitchTrackingOff();
        return false;
    }
    // The flag is raised before Disabled is read again. Either SwitchTrackingOff sees the flag and
    // waits, or this thread sees the disabled store and backs out.
    g_mainChaining.store(true, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (Disabled()) {
        // Release order publishes the chain stores before SwitchTrackingOff sees the flag clear.
        g_mainChaining.store(false, std::memory_order_release);
        return false;
    }
    return true;
}
void EndInactiveChange() { g_mainChaining.store(false, std::memory_order_release); }

// ---------------------------------------------------- sanitizer poison
inline void Poison(const void* address, size_t size)
{
#if defined(DEBUG_HEAP_ASAN)
    // Marks the bytes unaddressable, so a program access to a header, trailer or site is reported
    // where it happens.
    __asan_poison_memory_region(address, size);
#else
    (void)address, (void)size;
#endif
}
inline void Unpoison(const void* address, size_t size)
{
#if defined(DEBUG_HEAP_ASAN)
    // Makes the bytes addressable again before DeleteBlock fills and frees them.
    __asan_unpoison_memory_region(address, size);
#else
    (void)address, (void)size;
#endif
}

// ------------------------------------------------------ block memory
DEBUG_HEAP_UNSEEN uint32_t ReadTrailer(const HEAP_NODE* node)
{
    // Byte by byte: a library memcpy would be seen by the sanitizer.
    const volatile unsigned char* at = reinterpret_cast<const unsigned char*>(node + 1) + node->size;
    // Joins the four bytes low byte first. It reads node->size without a guard, so it is only used
    // on a block whose header tag has already passed, as in DeleteBlock.
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// Guarded reads of a block that may be corrupt.
bool ReadNode(const HEAP_NODE* node, HEAP_NODE* copy) { return PortReadMemory(node, copy, sizeof *copy); }
// Reads the tag alone, so a check can fail on an unreadable tag before it tries the whole header.
bool ReadTag(const HEAP_NODE* node, uint32_t* tag) { return PortReadMemory(&node->tag, tag, sizeof *tag); }
bool ReadGuardedTrailer(const HEAP_NODE* node, uint32_t size, uint32_t* trailer)
{
    // Takes the size from the caller, normally a guarded copy of the header, rather than from the
    // block.
    return PortReadMemory(reinterpret_cast<const unsigned char*>(node + 1) + size, trailer, sizeof *trailer);
}
// The site text behind the trailer, at most DEBUG_HEAP_SITE_SIZE - 1
// characters; empty when unreadable.
void ReadSite(const HEAP_NODE* node, uint32_t size, char* site)
{
    // The site starts four bytes past the data, right after the trailer.
    const unsigned char* at = reinterpret_cast<const unsigned char*>(node + 1) + size + 4;
    site[0] = 0;
    size_t length = 0;
    char piece[32];
    // Reads in pieces of up to 32 bytes. If DEBUG_HEAP_SITE_SIZE were 64, the limit would be 63
    // characters, read as a piece of 32 and then a piece of 31.
    while (length < DEBUG_HEAP_SITE_SIZE - 1) {
        size_t want = sizeof piece;
        if (length + want > DEBUG_HEAP_SITE_SIZE - 1)
            want = DEBUG_HEAP_SITE_SIZE - 1 - length;
        // The site may end near the end of readable memory: fall back to
        // single bytes when a piece cannot be read.
        if (!PortReadMemory(at + length, piece, want)) {
            if (!PortReadMemory(at + length, piece, 1))
                break;
            want = 1;
        }
        size_t i = 0;
        // The text ends at its first zero byte, and a zero inside a piece stops the outer loop.
        while (i < want && piece[i])
            site[length++] = piece[i++];
        if (i < want)
            break;
    }
    // The result is always terminated and never longer than DEBUG_HEAP_SITE_SIZE - 1 characters.
    site[length] = 0;
}

// ------------------------------------------------------- kept reports
// Reports raised while the chain is inconsistent, written afterwards.
struct KEPT_REPORTS {
    // Each text holds up to 159 characters and longer texts are cut. The 48 slots come to roughly
    // 8 KB of stack, which is why UnchainBroken is kept out of line.
    enum { CAPACITY = 48, TEXT = 160 };
    struct REPORT {
        bool warning;
        long line;
        char text[TEXT];
    } reports[CAPACITY];
    int count = 0;
    // Reports that found no free slot. Write adds one summary line for them.
    long dropped = 0;

    void Error(long line, const char* text) { Add(false, line, text); }
    void Warning(long line, const char* text) { Add(true, line, text); }
    void Add(bool warning, long line, const char* text)
    {
        // Once all 48 slots are used, further reports are only counted.
        if (count == CAPACITY) {
            ++dropped;
            return;
        }
        REPORT& report = reports[count++];
        report.warning = warning;
        report.line = line;
        // Passed through "%s", so a percent sign in the text is printed as it is.
        GSnprintf(report.text, sizeof report.text, "%s", text);
    }
    // Called only once the chain links are consistent again. The debug sinks may allocate and
    // free, which goes back through NewBlock and DeleteBlock.
    void Write()
    {
        for (int i = 0; i < count; ++i) {
            if (reports[i].warning)
                DebugWarning(__FILE__, reports[i].line, MODULE, reports[i].text);
            else
                DebugError(__FILE__, reports[i].line, MODULE, reports[i].text);
        }
        if (dropped) {
            char text[96];
            GSnprintf(text, sizeof text, "%ld more heap reports dropped", dropped);
            DebugError(__FILE__, __LINE__, MODULE, text);
        }
        // Cleared afterwards, so the same object can collect and write again.
        count = 0;
        dropped = 0;
    }
};

// ----------------------------------------------------------- the chain
DEBUG_HEAP_UNSEEN void ChainAtEnd(HEAP_NODE* node)
{
    // The caller must hold the lock or the right to make an inactive change. NewBlock has already
    // cleared the node's next link.
    HEAP_NODE* last = Last();
    node->SetPrev(last);
    if (!First())
        SetFirst(node);
    if (last)
        last->SetNext(node);
    SetLast(node);
}

// Takes a block out of the chain; false when a link was found broken
// (reported into kept).
DEBUG_HEAP_UNSEEN bool Unchain(HEAP_NODE* node, KEPT_REPORTS& kept)
{
    // Unlike UnchainSound, this unlinks each side whose neighbour is sound even when the other
    // side is broken, and it always updates the chain ends.
    bool good = true;
    HEAP_NODE* prev = node->Prev();
    HEAP_NODE* next = node->Next();
    if (prev) {
        if (!ValidTag(prev->tag)) {
            kept.Error(__LINE__, "Memory crush noticed in operator delete, bad header tag node->prev->tag");
            good = false;
        } else if (prev->Next() == node)
            prev->SetNext(next);
        else {
            char text[KEPT_REPORTS::TEXT];
            GSnprintf(text, sizeof text, "node->prev(%p)->next(%p)!=node(%p)", static_cast<void*>(prev),
                      static_cast<void*>(prev->Next()), static_cast<void*>(node));
            kept.Error(__LINE__, text);
            good = false;
        }
    }
    if (next) {
        if (!ValidTag(next->tag)) {
            kept.Error(__LINE__, "Memory crush noticed in operator delete, bad header tag node->next->tag");
            good = false;
        } else if (next->Prev() == node)
            next->SetPrev(prev);
        else {
            kept.Error(__LINE__, "node->next->prev!=node");
            good = false;
        }
    }
    // The chain ends are moved whatever the neighbours showed, so the ends never keep pointing at
    // a freed block.
    if (node == Last())
        SetLast(prev);
    if (node == First())
        SetFirst(next);
    return good;
}

// ---------------------------------------------------------- fatal path
[[noreturn]] void OutOfMemory()
{
    // Reached when a request is too large or the allocator returns null and refusal is not set.
    DebugCriticalMessage("A memory allocation error has occured. Program will terminate. Please restart this computer.",
                         "DEBUG");
    // Ten beeps of 100 ms, each followed by a 100 ms pause, about two seconds in all.
    for (int i = 0; i < 10; ++i) {
        PortBeep(5000, 100);
        PortSleep(100);
    }
    // DebugExit lowers the init count only once. When the count was above one, the exit work is
    // skipped and only exit(-1) follows.
    DebugExit();
    // A failed run, as the stub reports every other failure.
    exit(-1);
}

void TracePeak(int32_t current)
{
    // Updated without the lock. A current total no larger than the recorded peak changes nothing.
    int32_t old = g_peakBytes;
    if (old >= current)
        return;
    g_peakBytes = current;
    // Traces only when the new peak enters a higher megabyte. From 1,040,000 to 1,050,000 bytes
    // the quotient goes from 0 to 1 and a line is written. From 1,050,000 to 1,100,000 it stays at
    // 1 and nothing is written.
    if (uint32_t(current) / MEGABYTE > uint32_t(old) / MEGABYTE) {
        char text[128];
        GSnprintf(text, sizeof text, "Peak memory usage now at %0.2lf MB (%0.1lf KB, %ld B)",
                  double(current) / 1048576.0, double(current) / 1024.0, long(current));
        DebugTrace(__FILE__, __LINE__, "DebugNew", text);
    }
}

DEBUG_HEAP_UNSEEN void* NewBlock(size_t size)
{
    // A zero-byte request or one of 1 GiB (0x40000000) or more is reported but still served.
    if (size == 0)
        DebugError(__FILE__, __LINE__, MODULE, "Allocating 0 bytes");
    else if (size >= 0x40000000u) {
        char text[96];
        // Whole megabytes: a request of 0x40000000 bytes reads "Allocating 1024 megs".
        GSnprintf(text, sizeof text, "Allocating %ld megs", long(size / MEGABYTE));
        DebugError(__FILE__, __LINE__, MODULE, text);
    }

    // The call chain text becomes the block's site, cut to DEBUG_HEAP_SITE_SIZE - 1 characters.
    const char* chain = RFGetCallChain();
    size_t siteLength = 0;
    while (siteLength < DEBUG_HEAP_SITE_SIZE - 1 && chain[siteLength])
        ++siteLength;

    // The size field and the request are 32 bits wide: a request that
    // cannot be told whole is never handed out short.
    const uint64_t total = uint64_t(size) + siteLength + DEBUG_HEAP_OVERHEAD;
    // The sum is taken in 64 bits, so a request such as 0xFFFFFFF0 bytes plus its site and
    // overhead is caught here rather than wrapping.
    if (total > 0xFFFFFFFFull) {
        DebugError(__FILE__, __LINE__, MODULE, "Allocation size is too close to 4Gb, truncating");
        if (g_refuseWhenExhausted.load(std::memory_order_relaxed))
            return nullptr;
        OutOfMemory();
    }

    // The block runs header, data, four-byte trailer, then site and the rest of the overhead.
    HEAP_NODE* node = static_cast<HEAP_NODE*>(PortHeapAlloc(size_t(total)));
    if (!node) {
        if (g_refuseWhenExhausted.load(std::memory_order_relaxed))
            return nullptr;
        OutOfMemory();
    }

    // Active is read once, so the tag, the chaining and the counting all follow the same answer.
    const bool active = Active();
    // Untracked blocks are never counted, and DeleteBlock skips the counts for them.
    node->tag = active ? DEBUG_HEAP_TAG_TRACKED : DEBUG_HEAP_TAG_UNTRACKED;
    node->threadId = PortCurrentThreadId();
    node->BufferUnderRunTag = DEBUG_HEAP_UNDERRUN_TAG;
    // Fits 32 bits because total was checked against 0xFFFFFFFF.
    node->size = uint32_t(size);
    node->SetNext(nullptr);

    if (active) {
        bool locked = LockHeap();
        // Disabled is read under the lock. A block that is not chained still carries the tracked
        // tag and is counted.
        if (!Disabled())
            ChainAtEnd(node);
        UnlockHeap(locked);
    } else if (BeginInactiveChange()) {
        ChainAtEnd(node);
        EndInactiveChange();
    }

    unsigned char* data = node->Data();
    const uint32_t trailer = DEBUG_HEAP_TRAILER_TAG;
    // The trailer sits directly after the data and may be unaligned, hence memcpy.
    memcpy(data + size, &trailer, sizeof trailer);
    // Only siteLength bytes are copied. ReadSite stops at the first zero or at its limit.
    memcpy(data + size + 4, chain, siteLength);
    Poison(node, DEBUG_HEAP_HEADER_SIZE);
    // Everything but the data is poisoned: the header, and the total minus the header and data,
    // which covers the trailer, the site and the rest of the overhead.
    Poison(data + size, size_t(total) - DEBUG_HEAP_HEADER_SIZE - size);

    if (active) {
        // The exchange returns the old total, so size is added again to get the new one.
        int32_t current = PortInterlockedExchangeAdd(&g_currentBytes, int32_t(size)) + int32_t(size);
        // An unlocked early test that spares the call in the common case.
        if (g_peakBytes < current)
            TracePeak(current);
        PortInterlockedExchangeAdd(&g_blockCount, 1);
    }
    return data;
}

void DumpWithNeighbours(const char* banner, const HEAP_NODE* node)
{
    // A null banner dumps without a heading line.
    if (banner)
        DebugTrace(__FILE__, __LINE__, MODULE, banner, true);
    DebugDumpNodeNeighbours(node);
}

// The state DebugDelete's last-resort handler reports.
struct DELETE_STATE {
    // Kept outside DeleteBlock so that DebugDelete's handler can dump the neighbours and release a
    // lock that is still held when an exception escapes.
    HEAP_NODE* prev = nullptr;
    HEAP_NODE* next = nullptr;
    // True only between DeleteBlock's LockHeap and its unlock.
    bool locked = false;
};

void DumpRemembered(const DELETE_STATE& state)
{
    // These are the neighbours as read before unchaining. DebugDumpNode reads them through guarded
    // reads.
    if (state.prev) {
        DebugTrace(__FILE__, __LINE__, MODULE, "Dumping previous node->prev of deleted item", true);
        DebugDumpNode(state.prev);
    }
    if (state.next) {
        DebugTrace(__FILE__, __LINE__, MODULE, "Dumping previous node->next of deleted item", true);
        DebugDumpNode(state.next);
    }
}

// Unchains a block whose links are sound, the common case; false (and
// nothing changed) when they are not.
DEBUG_HEAP_UNSEEN bool UnchainSound(HEAP_NODE* node)
{
    HEAP_NODE* prev = node->Prev();
    HEAP_NODE* next = node->Next();
    // Both sides are checked before any link is changed, so a false result leaves the chain
    // untouched.
    if (prev && (!ValidTag(prev->tag) || prev->Next() != node))
        return false;
    if (next && (!ValidTag(next->tag) || next->Prev() != node))
        return false;
    if (prev)
        prev->SetNext(next);
    if (next)
        next->SetPrev(prev);
    if (node == Last())
        SetLast(prev);
    if (node == First())
        SetFirst(next);
    return true;
}

// Unchains what can be unchained of a block with a broken link, reports
// it, checks and repairs the chain and dumps the neighbourhood.  Out of
// line: its reports need room on the stack the common case does without.
__attribute__((noinline)) void UnchainBroken(HEAP_NODE* node, bool inactiveChange, DELETE_STATE& state)
{
    // The reports go to the stack here, and Unchain's result is not needed because the chain check
    // that follows repairs what it can.
    KEPT_REPORTS kept;
    Unchain(node, kept);
    // The inactive change ends before anything is written. Writing may allocate through NewBlock,
    // which begins and ends its own change.
    if (inactiveChange)
        EndInactiveChange();
    kept.Write();
    // May relink the chain around blocks it finds corrupt.
    DebugCheckHeapIntegrity();
    DumpWithNeighbours("Dumping memory that is being deleted", node);
    DumpRemembered(state);
}

DEBUG_HEAP_UNSEEN void DeleteBlock(void* pointer, DELETE_STATE& state)
{
    // Maps the data pointer back to its header.
    HEAP_NODE* node = DebugHeapNodeOf(pointer);
    // Read before the tag is zeroed further down, which decides whether the counts are lowered.
    const bool untracked = node->tag == DEBUG_HEAP_TAG_UNTRACKED;
    // A block with a bad tag is reported and left alone, neither unchained nor freed.
    if (!ValidTag(node->tag)) {
        DebugError(__FILE__, __LINE__, MODULE, "Memory crush noticed in operator delete, bad header tag");
        DumpWithNeighbours(nullptr, node);
        return;
    }
    // A bad underrun tag is reported, but the delete goes on.
    if (node->BufferUnderRunTag != DEBUG_HEAP_UNDERRUN_TAG) {
        DebugError(__FILE__, __LINE__, MODULE, "Memory crush noticed in operator delete, bad header BufferUnderRunTag");
        DumpWithNeighbours(nullptr, node);
    }
    // A bad trailer stops the delete, and the block is kept.
    if (ReadTrailer(node) != DEBUG_HEAP_TRAILER_TAG) {
        DebugError(__FILE__, __LINE__, MODULE, "Memory crush noticed in operator delete, bad trailer tag");
        DumpWithNeighbours(nullptr, node);
        return;
    }

    const bool active = Active();
    bool unchain = false;
    bool inactiveChange = false;
    if (active) {
        state.locked = LockHeap();
        // Checked again under the lock, so a second delete of the same block that lost the race
        // sees the zero tag and stops.
        if (!ValidTag(node->tag)) {
            DebugError(__FILE__, __LINE__, MODULE, "Someone already deleted this node");
            UnlockHeap(state.locked);
            state.locked = false;
            DumpWithNeighbours(nullptr, node);
            return;
        }
        // Zeroing the tag marks the block dead before its links change. Walks treat a zero tag as
        // the end of the chain.
        node->tag = 0;
        // With tracking off the chain is no longer kept, so the block is freed without unchaining.
        unchain = !Disabled();
    } else
        unchain = inactiveChange = BeginInactiveChange();

    if (unchain) {
        // Remembered for the dumps in case the links turn out broken or an exception escapes.
        state.prev = node->Prev();
        state.next = node->Next();
        if (UnchainSound(node)) {
            if (inactiveChange)
                EndInactiveChange();
        } else
            UnchainBroken(node, inactiveChange, state);
    }
    UnlockHeap(state.locked);
    state.locked = false;

    // The size is read after unlocking, which works because no other code writes this header once
    // its tag is zero.
    const uint32_t size = node->size;
    if (!untracked) {
        PortInterlockedExchangeAdd(&g_currentBytes, -int32_t(size));
        PortInterlockedExchangeAdd(&g_blockCount, -1);
    }
    // Covers the header, the data and the trailer. The site is freed without being unpoisoned or
    // filled.
    Unpoison(node, size_t(size) + DEBUG_HEAP_HEADER_SIZE + 4);
    // The 0xCC fill makes the tag invalid, so a later delete of the same pointer fails the first
    // tag check while the memory is still readable.
    memset(node, 0xCC, size_t(size) + DEBUG_HEAP_HEADER_SIZE + 4);
    PortHeapFree(node);
}

// Walks the chain with every block's prev checked against the block
// before, so that a broken or circular chain ends the walk; visit returns
// false to stop.  Reads are guarded.
template <class VISIT>
void WalkChain(VISIT visit)
{
    // Each block is visited with a guarded copy of its header, and the real pointer is passed
    // along for further guarded reads.
    HEAP_NODE* previous = nullptr;
    for (HEAP_NODE* node = First(); node;) {
        HEAP_NODE copy;
        // The walk stops on an unreadable header, an invalid tag, or a prev link that does not
        // match. A cycle back to an earlier block fails the prev test.
        if (!ReadNode(node, &copy) || !ValidTag(copy.tag) || copy.Prev() != previous)
            return;
        if (!visit(node, copy))
            return;
        previous = node;
        node = copy.Next();
    }
}

// --------------------------------------------------------- chain checks
enum CHECK { CHECK_TAG, CHECK_UNDERRUN, CHECK_TRAILER, CHECK_LINK };
// Indexed by direction (forward, backward), by CHECK, and then by 0 for a bad value or 1 for a
// read that failed.
const char* const CHECK_TEXT[2][4][2] = {
    {
        {"Memory crush noticed in DebugCheckHeapIntegrity (forward), bad header tag",
         "Memory crush noticed in DebugCheckHeapIntegrity (forward), header tag check excepted"},
        {"Memory crush noticed in DebugCheckHeapIntegrity (forward), bad header BufferUnderRunTag",
         "Memory crush noticed in DebugCheckHeapIntegrity (forward), header BufferUnderRunTag check excepted"},
        {"Memory crush noticed in DebugCheckHeapIntegrity (forward), bad trailer tag",
         "Memory crush noticed in DebugCheckHeapIntegrity (forward), trailer tag check excepted"},
        {"Memory crush noticed in DebugCheckHeapIntegrity (forward), bad previous pointer",
         "Memory crush noticed in DebugCheckHeapIntegrity (forward), previous pointer check excepted"},
    },
    {
        {"Memory crush noticed in DebugCheckHeapIntegrity (backward), bad header tag",
         "Memory crush noticed in DebugCheckHeapIntegrity (backward), header tag check excepted"},
        {"Memory crush noticed in DebugCheckHeapIntegrity (backward), bad header BufferUnderRunTag",
         "Memory crush noticed in DebugCheckHeapIntegrity (backward), header BufferUnderRunTag check excepted"},
        {"Memory crush noticed in DebugCheckHeapIntegrity (backward), bad trailer tag",
         "Memory crush noticed in DebugCheckHeapIntegrity (backward), trailer tag check excepted"},
        {"Memory crush noticed in DebugCheckHeapIntegrity (backward), bad next pointer",
         "Memory crush noticed in DebugCheckHeapIntegrity (backward), next pointer check excepted"},
    },
};

// The four checks of one block; true when the walk may go on past it.
// good is the last (forward) or next (backward) good block; on success
// step is where the walk goes.
bool CheckBlock(HEAP_NODE* node, bool backward, HEAP_NODE* good, HEAP_NODE** step, KEPT_REPORTS& kept)
{
    // Selects the row of texts for the walk's direction.
    const char* const(*text)[2] = CHECK_TEXT[backward ? 1 : 0];
    uint32_t tag;
    if (!ReadTag(node, &tag)) {
        kept.Error(__LINE__, text[CHECK_TAG][1]);
        return false;
    }
    if (!ValidTag(tag)) {
        kept.Error(__LINE__, text[CHECK_TAG][0]);
        return false;
    }
    HEAP_NODE copy;
    if (!ReadNode(node, &copy)) {
        kept.Error(__LINE__, text[CHECK_UNDERRUN][1]);
        return false;
    }
    // A bad underrun tag is reported, but the walk goes on past the block.
    if (copy.BufferUnderRunTag != DEBUG_HEAP_UNDERRUN_TAG)
        kept.Error(__LINE__, text[CHECK_UNDERRUN][0]);
    uint32_t trailer;
    // The trailer is found from the copied size, so a corrupt size that points into unreadable
    // memory is reported as a failed read.
    if (!ReadGuardedTrailer(node, copy.size, &trailer)) {
        kept.Error(__LINE__, text[CHECK_TRAILER][1]);
        return false;
    }
    if (trailer != DEBUG_HEAP_TRAILER_TAG) {
        kept.Error(__LINE__, text[CHECK_TRAILER][0]);
        return false;
    }
    // The block must link back to the last good block of this walk. The first block must link to
    // null.
    if ((backward ? copy.Next() : copy.Prev()) != good) {
        kept.Error(__LINE__, text[CHECK_LINK][0]);
        return false;
    }
    *step = backward ? copy.Prev() : copy.Next();
    // The step is set only on success, and callers move on only then.
    return true;
}

// Called only when both walks stopped. It joins the last good forward block to the last good
// backward block and drops what lies between without freeing it. With A B C D E and C corrupt, B
// and D are joined and C is lost.
DEBUG_HEAP_UNSEEN void Relink(HEAP_NODE* lastGood, HEAP_NODE* nextGood, KEPT_REPORTS& kept)
{
    char text[KEPT_REPORTS::TEXT];
    kept.Error(__LINE__, "Relinking. Some items lost.");
    // With no good block from the end, the last good forward block becomes the chain's last.
    if (!nextGood) {
        SetLast(lastGood);
        GSnprintf(text, sizeof text, "Resetting g_pLastHeapNode to %p\r\n", static_cast<void*>(lastGood));
        kept.Warning(__LINE__, text);
    }
    // With no good block from the start, the last good backward block becomes the chain's first.
    if (!lastGood) {
        SetFirst(nextGood);
        GSnprintf(text, sizeof text, "Resetting g_pFirstHeapNode to %p\r\n", static_cast<void*>(nextGood));
        kept.Warning(__LINE__, text);
    }
    if (lastGood) {
        lastGood->SetNext(nextGood);
        GSnprintf(text, sizeof text, "Relink %p to %p\r\n", static_cast<void*>(lastGood), static_cast<void*>(nextGood));
        kept.Warning(__LINE__, text);
    }
    if (nextGood) {
        nextGood->SetPrev(lastGood);
        GSnprintf(text, sizeof text, "Relink %p to %p\r\n", static_cast<void*>(nextGood), static_cast<void*>(lastGood));
        kept.Warning(__LINE__, text);
    }
}

// The data bytes of a dump line: a byte below 0x20 or from 0x80 up as
// "\XX", any other as itself.
void WriteDataLines(const unsigned char* data, uint32_t count)
{
    // A line is written once more than 1000 characters have been added, so at most 1003 characters
    // plus the six-character prefix and the terminator reach the buffer.
    char line[1100];
    size_t length = 0;
    size_t added = 0;
    auto start = [&] {
        memcpy(line, "DATA: ", 6);
        length = 6;
        added = 0;
    };
    start();
    for (uint32_t i = 0; i < count; ++i) {
        unsigned char c = data[i];
        if (c < 0x20 || c >= 0x80) {
            // Writes three characters and a terminator, such as "\0A" for 0x0A. The terminator is
            // overwritten by the next character.
            GSnprintf(line + length, 4, "\\%02X", unsigned(c));
            length += 3;
            added += 3;
        } else {
            line[length++] = char(c);
            ++added;
        }
        if (added > 1000) {
            line[length] = 0;
            DebugTrace(__FILE__, __LINE__, MODULE, line);
            start();
        }
    }
    // A line that has just been flushed is not written again as an empty line.
    if (added) {
        line[length] = 0;
        DebugTrace(__FILE__, __LINE__, MODULE, line);
    }
}

// One leak of the list, copied out of the chain.
struct LEAK {
    // A plain fixed-size record, so LeakList can grow its array with memcpy.
    uint32_t size;
    char site[DEBUG_HEAP_SITE_SIZE];
    // The first 100 data bytes, or zeros when they could not be read.
    unsigned char data[100];
};

void WriteLeak(const LEAK& leak)
{
    char text[DEBUG_HEAP_SITE_SIZE + 128];
    GSnprintf(text, sizeof text, "%ld bytes have not been freed after allocation from\r\n\t%s", long(leak.size),
              leak.site);
    DebugWarning(__FILE__, __LINE__, MODULE, text);
    // Room for the prefix, 100 bytes at five characters each, and the terminator.
    char data[6 + 100 * 5 + 1];
    size_t length = 0;
    memcpy(data, "DATA: ", 6);
    length = 6;
    uint32_t count = leak.size < 100 ? leak.size : 100;
    for (uint32_t i = 0; i < count; ++i) {
        unsigned char c = leak.data[i];
        // Unlike WriteDataLines, bytes up to and including the space become a backslash, three hex
        // digits and a space, so 0x0A becomes "\00A ". Bytes of 0x80 and above are kept as they
        // are.
        if (c <= 0x20) {
            GSnprintf(data + length, 6, "\\%03X ", unsigned(c));
            length += 5;
        } else
            data[length++] = char(c);
    }
    data[length] = 0;
    DebugWarning(__FILE__, __LINE__, MODULE, data);
}

// Takes every block out of the chain: after DebugExit nothing is
// unchained any more, so links kept would point at blocks freed later and
// a later initialisation must start from an empty chain.
DEBUG_HEAP_UNSEEN void EmptyChain()
{
    // Uses the same guarded walk as WalkChain and stops at the first bad block. The ends are
    // cleared either way.
    HEAP_NODE* previous = nullptr;
    for (HEAP_NODE* node = First(); node;) {
        HEAP_NODE copy;
        if (!ReadNode(node, &copy) || !ValidTag(copy.tag) || copy.Prev() != previous)
            break;
        // Each block's own links are cleared while the copy keeps the way to the next block.
        node->SetPrev(nullptr);
        node->SetNext(nullptr);
        previous = node;
        node = copy.Next();
    }
    SetFirst(nullptr);
    SetLast(nullptr);
}

// The leak list: the tracked blocks still chained, copied under the heap
// lock and written after it (writing may allocate).
void LeakList()
{
    if (Disabled())
        return;
    // Taken for the walk only, and released before anything is written.
    bool locked = LockHeap();
    LEAK* leaks = nullptr;
    size_t count = 0;
    try {
        size_t capacity = 0;
        // A local copy, so the setting itself is not consumed.
        long skip = g_leakSkipCount;
        WalkChain([&](HEAP_NODE* node, const HEAP_NODE& copy) {
            // Skipped blocks are counted whether they are tracked or not.
            if (skip > 0) {
                --skip;
                return true;
            }
            // Untracked blocks are never listed.
            if (copy.tag != DEBUG_HEAP_TAG_TRACKED)
                return true;
            if (count == capacity) {
                // Grows 64, 128, 256 and so on. The array comes straight from PortHeapAlloc, so it
                // is not itself chained while the chain is being walked.
                size_t grown = capacity ? capacity * 2 : 64;
                LEAK* larger = static_cast<LEAK*>(PortHeapAlloc(grown * sizeof(LEAK)));
                // When memory runs out the walk stops, and the list holds what was gathered so
                // far.
                if (!larger)
                    return false;
                if (leaks)
                    memcpy(larger, leaks, count * sizeof(LEAK));
                PortHeapFree(leaks);
                leaks = larger;
                capacity = grown;
            }
            LEAK& leak = leaks[count++];
            leak.size = copy.size;
            ReadSite(node, copy.size, leak.site);
            uint32_t bytes = copy.size < 100 ? copy.size : 100;
            // Unreadable data is listed as zeros instead of dropping the leak.
            if (!PortReadMemory(node + 1, leak.data, bytes))
                memset(leak.data, 0, sizeof leak.data);
            return true;
        });
    }
    catch (...) {
    }
    UnlockHeap(locked);
    try {
        for (size_t i = 0; i < count; ++i)
            WriteLeak(leaks[i]);
    }
    catch (...) {
    }
    PortHeapFree(leaks);
}

}  // namespace

// ----------------------------------------------------------- operations

void DebugHeapSetRefuseWhenExhausted(bool refuse) { g_refuseWhenExhausted.store(refuse); }

void* DebugNew(size_t size)
{
    // The inner handler traces the exception and passes it on. The outer one turns any exception
    // into a null result.
    try {
        try {
            return NewBlock(size);
        }
        catch (...) {
            GTraceCaughtException(__FILE__, __LINE__);
            throw;
        }
    }
    catch (...) {
        return nullptr;
    }
}

void DebugDelete(void* pointer)
{
    // Declared outside the try, so the handler sees what DeleteBlock recorded before it threw.
    DELETE_STATE state;
    try {
        try {
            DeleteBlock(pointer, state);
        }
        catch (...) {
            GTraceCaughtException(__FILE__, __LINE__);
            throw;
        }
    }
    catch (...) {
        // After an exception the chain is checked, the block and its remembered neighbours are
        // dumped, and a lock still held is released.
        DebugError(__FILE__, __LINE__, "GDEBUG", "Exception caught in DebugDelete");
        DebugCheckHeapIntegrity();
        DumpWithNeighbours("Dumping node of deleted item", DebugHeapNodeOf(pointer));
        DumpRemembered(state);
        UnlockHeap(state.locked);
    }
}

void DebugCheckHeapIntegrity()
{
    // Skipped when tracking is off, or after the final exit while the heap is inactive.
    if (Disabled() || (g_exitDone.load(std::memory_order_relaxed) && !Active()))
        return;
    bool locked = LockHeap();
    // A nested check, for example from UnchainBroken during the outer check, returns at once.
    if (g_checkRunning) {
        UnlockHeap(locked);
        return;
    }
    g_checkRunning = true;
    DebugWarning(__FILE__, __LINE__, MODULE, "Verifying heap integrity");

    KEPT_REPORTS kept;
    HEAP_NODE* forwardStop = nullptr;
    HEAP_NODE* backwardStop = nullptr;
    try {
        HEAP_NODE* lastGood = nullptr;
        // The forward walk ends either at the end of the chain or at the first block that fails a
        // check.
        for (HEAP_NODE* node = First(); node;) {
            HEAP_NODE* step = nullptr;
            if (!CheckBlock(node, false, lastGood, &step, kept)) {
                forwardStop = node;
                break;
            }
            lastGood = node;
            node = step;
        }
        HEAP_NODE* nextGood = nullptr;
        // When the forward walk did not end at the recorded last block, a backward walk finds the
        // good tail.
        if (lastGood != Last()) {
            kept.Error(__LINE__, "Heap is corrupted. Verifying in reverse");
            for (HEAP_NODE* node = Last(); node;) {
                HEAP_NODE* step = nullptr;
                if (!CheckBlock(node, true, nextGood, &step, kept)) {
                    backwardStop = node;
                    break;
                }
                nextGood = node;
                node = step;
            }
        }
        try {
            // The chain is relinked only when both walks stopped on a bad block.
            if (forwardStop && backwardStop)
                Relink(lastGood, nextGood, kept);
        }
        catch (...) {
        }
    }
    catch (...) {
    }
    // The reports are written after any relinking, while the lock is still held.
    kept.Write();
    if (forwardStop && backwardStop) {
        DebugDumpNodeNeighbours(forwardStop);
        if (backwardStop != forwardStop)
            DebugDumpNodeNeighbours(backwardStop);
    }
    // Cleared under the lock, so a waiting thread's check starts only after this one ends.
    g_checkRunning = false;
    UnlockHeap(locked);
}

void DebugDumpNodeNeighbours(const HEAP_NODE* node)
{
    if (Disabled())
        return;
    bool locked = LockHeap();
    HEAP_NODE* before = nullptr;
    HEAP_NODE* after = nullptr;
    try {
        // Finds the nearest chained blocks by address below and above the node. These need not be
        // its neighbours in the chain.
        WalkChain([&](HEAP_NODE* block, const HEAP_NODE&) {
            if (block < node && (!before || block > before))
                before = block;
            if (block > node && (!after || block < after))
                after = block;
            return true;
        });
    }
    catch (...) {
    }
    DebugTrace(__FILE__, __LINE__, MODULE, "Mem");
    DebugDumpNode(node);
    if (before) {
        DebugTrace(__FILE__, __LINE__, MODULE, "Mem before");
        DebugDumpNode(before);
    }
    if (after) {
        DebugTrace(__FILE__, __LINE__, MODULE, "Mem after");
        DebugDumpNode(after);
    }
    UnlockHeap(locked);
}

void DebugDumpNode(const HEAP_NODE* node)
{
    if (Disabled())
        return;
    bool locked = LockHeap();
    // Big enough for a site line: "RF: " plus a site of up to DEBUG_HEAP_SITE_SIZE - 1 characters.
    char text[DEBUG_HEAP_SITE_SIZE + 16];
    HEAP_NODE copy;
    GSnprintf(text, sizeof text, "Node: %p", static_cast<const void*>(node));
    DebugTrace(__FILE__, __LINE__, MODULE, text);
    // Every field after the address comes from a guarded copy. An unreadable header ends the dump.
    if (!ReadNode(node, &copy)) {
        DebugTrace(__FILE__, __LINE__, MODULE, "Header unreadable");
        UnlockHeap(locked);
        return;
    }
    GSnprintf(text, sizeof text, "Size: %u", unsigned(copy.size));
    DebugTrace(__FILE__, __LINE__, MODULE, text);
    GSnprintf(text, sizeof text, "Head: %08X", unsigned(copy.tag));
    DebugTrace(__FILE__, __LINE__, MODULE, text);
    GSnprintf(text, sizeof text, "ThreadID: %08X", unsigned(copy.threadId));
    DebugTrace(__FILE__, __LINE__, MODULE, text);
    GSnprintf(text, sizeof text, "BufferUnderRunTag: %08X", unsigned(copy.BufferUnderRunTag));
    DebugTrace(__FILE__, __LINE__, MODULE, text);
    GSnprintf(text, sizeof text, "Prev=%p,Next=%p", static_cast<void*>(copy.Prev()), static_cast<void*>(copy.Next()));
    DebugTrace(__FILE__, __LINE__, MODULE, text);
    uint32_t trailer;
    // The site is shown only when the trailer could be read.
    if (ReadGuardedTrailer(node, copy.size, &trailer)) {
        GSnprintf(text, sizeof text, "Tail: %08X", unsigned(trailer));
        DebugTrace(__FILE__, __LINE__, MODULE, text);
        char site[DEBUG_HEAP_SITE_SIZE];
        ReadSite(node, copy.size, site);
        GSnprintf(text, sizeof text, "RF: %s", site);
        DebugTrace(__FILE__, __LINE__, MODULE, text);
    }
    unsigned char data[1024];
    // At most the first 1024 data bytes are dumped.
    uint32_t count = copy.size < sizeof data ? copy.size : uint32_t(sizeof data);
    if (count && PortReadMemory(node + 1, data, count))
        WriteDataLines(data, count);
    UnlockHeap(locked);
}

void DebugHeapThreadStart()
{
    // A thread that starts before the first init switches tracking off for good, because only the
    // main thread may change the chain unlocked while inactive.
    if (!Disabled() && !Active())
        SwitchTrackingOff();
}

void DebugExit()
{
    // fetch_sub returns the old count. Only the call that brings it to zero does the exit work.
    int32_t count = g_initCount.fetch_sub(1) - 1;
    if (count != 0) {
        // Extra exits are undone: from zero, a call leaves -1, which is stored back as 0 before
        // returning.
        if (count < 0)
            g_initCount.store(0);
        return;
    }
    {
        RF rf("DebugExit");
        DebugRunExitFunctions();
        ResourceLeakReport();
        {
            RF platform("PlatformExit");
            PlatformExit();
        }
        // Checks the process heap underneath, not the chain.
        if (!PortHeapValidate()) {
            DebugWarning(__FILE__, __LINE__, MODULE, "Heap corrpution error detected");
            if (DebugIsConfigured())
                DebugCriticalMessage("Heap corrpution error detected", "Critical error");
        }
        char text[MAX_PATH + 64];
        GSnprintf(text, sizeof text, "Max mem used for %s is %ld", DebugGetModuleName(), long(g_peakBytes));
        DebugTrace(__FILE__, __LINE__, MODULE, text);
    }
    RFReleaseInitialisingRecord();
    RFDetachThread();
    // The totals are reported before the per-block leak list.
    if (g_currentBytes != 0 || g_blockCount != 0) {
        char text[128];
        GSnprintf(text, sizeof text, "%ld allocations have not been freed for a total of %ld bytes", long(g_blockCount),
                  long(g_currentBytes));
        DebugWarning(__FILE__, __LINE__, MODULE, text);
    }
    // Runs while g_initialized is still set, so the heap is active and the lock still exists.
    LeakList();
    DebugCloseTrace();
    RFFreeSlot();
    // From here on the heap is inactive and no further chain changes happen.
    g_exitDone.store(true);
    g_initialized.store(false);
    if (!Disabled())
        EmptyChain();
    // Deleted last. From now on LockHeap takes nothing, until DebugHeapRaiseInitCount creates the
    // lock again.
    if (g_heapLockCreated) {
        g_heapLockCreated = false;
        PortDeleteCriticalSection(&g_heapLock);
    }
    DebugSetMessageWindow(nullptr);
}

// ------------------------------------------- initialisation and state

long DebugHeapRaiseInitCount()
{
    // Creates the lock on the first call and again after DebugExit has deleted it.
    if (!g_heapLockCreated)
        g_heapLockCreated = PortInitializeCriticalSection(&g_heapLock);
    long count = g_initCount.fetch_add(1) + 1;
    // Only the first raise resets the skip count and marks the heap initialised.
    if (count == 1) {
        g_leakSkipCount = 0;
        g_initialized.store(true);
    }
    return count;
}

long DebugHeapInitCount() { return g_initCount.load(); }
bool DebugHeapIsActive() { return Active(); }
bool DebugHeapTrackingDisabled() { return Disabled(); }
void DebugHeapSetLeakSkipCount(long count) { g_leakSkipCount = count; }

// The three values are read without the lock, so they may come from slightly different moments.
DEBUG_HEAP_STATISTICS DebugHeapStatistics() { return {long(g_currentBytes), long(g_blockCount), long(g_peakBytes)}; }

HEAP_NODE* DebugHeapFirstNode() { return First(); }
HEAP_NODE* DebugHeapLastNode() { return Last(); }

// Writes one volatile byte at a time inside an uninstrumented function, so it can store into
// poisoned header or trailer bytes without a sanitizer report.
DEBUG_HEAP_UNSEEN __attribute__((noinline)) void DebugHeapPoke(void* at, const void* bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        static_cast<volatile unsigned char*>(at)[i] = static_cast<const unsigned char*>(bytes)[i];
}

// The reading counterpart of DebugHeapPoke, for poisoned block bytes.
DEBUG_HEAP_UNSEEN __attribute__((noinline)) void DebugHeapPeek(const void* at, void* bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        static_cast<unsigned char*>(bytes)[i] = static_cast<const volatile unsigned char*>(at)[i];
}
