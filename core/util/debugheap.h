// The debug heap: DebugNew and DebugDelete serve every allocation of every
// program built on the library (they replace the global allocation and
// release operators), and DebugExit, the library's shutdown.
//
// Every block carries a guarded header and trailer and the call chain
// (RF frames) that allocated it:
//
//   header  tag, size, prev, next, thread id, BufferUnderRunTag
//   data    the caller's bytes (the pointer handed out)
//   trailer 0xBDAC01EF
//   site    the allocating call chain, at most 255 characters, NUL
//
// All header fields are 32-bit except prev and next, which are pointers:
// the header is 24 bytes on the 32-bit Windows build and 32 bytes on the
// 64-bit builds, which keeps the data at the heap's own alignment (8 and 16
// bytes).  Blocks come zero-filled from the process heap.
//
// While the machinery is active (between GDebugInitialize and the matching
// DebugExit) every block is tracked, counted and chained under the heap
// lock.  Inactive (the stub), blocks are tagged untracked, not counted and
// chained without a lock by the main thread only.  Starting a library
// thread in that state switches tracking off for good
// (DebugHeapThreadStart); so does the first allocation or release made by
// any other thread, so that threads the library did not start cannot leave
// freed blocks in the chain.  After DebugExit nothing is chained until the
// library is initialised again (the chain is emptied at exit).
//
// Under AddressSanitizer the header, trailer and site are poisoned, so a
// real overrun or underrun is caught where it happens; the heap's own
// checks read them unseen by the sanitizer.  Under LeakSanitizer the chain
// links are stored disguised, so that the chain keeps no leaked block
// reachable.  Over-aligned allocations (alignas above the heap's own
// alignment) bypass the debug heap.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__SANITIZE_ADDRESS__)
#define DEBUG_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DEBUG_HEAP_ASAN 1
#endif
#endif
#if defined(DEBUG_HEAP_ASAN)
#define DEBUG_HEAP_UNSEEN __attribute__((no_sanitize("address")))
#else
#define DEBUG_HEAP_UNSEEN
#endif

constexpr uint32_t DEBUG_HEAP_TAG_TRACKED = 0xACBDEF01u;
constexpr uint32_t DEBUG_HEAP_TAG_UNTRACKED = 0xACBDEF02u;
constexpr uint32_t DEBUG_HEAP_UNDERRUN_TAG = 0xACBDEF01u;
constexpr uint32_t DEBUG_HEAP_TRAILER_TAG = 0xBDAC01EFu;
constexpr unsigned DEBUG_HEAP_SITE_SIZE = 256;

#if defined(DEBUG_HEAP_ASAN)
// The chain links are stored XOR this value: never a heap address.
constexpr uintptr_t DEBUG_HEAP_LINK_MASK = uintptr_t(0xA5A5A5A5A5A5A5A5ull);
#else
constexpr uintptr_t DEBUG_HEAP_LINK_MASK = 0;
#endif

// A block header.  The links are read and written through Prev/Next.
struct HEAP_NODE {
    uint32_t tag;
    uint32_t size;
    uintptr_t prevLink;
    uintptr_t nextLink;
    uint32_t threadId;
    uint32_t BufferUnderRunTag;

    DEBUG_HEAP_UNSEEN HEAP_NODE* Prev() const { return Decode(prevLink); }
    DEBUG_HEAP_UNSEEN HEAP_NODE* Next() const { return Decode(nextLink); }
    DEBUG_HEAP_UNSEEN void SetPrev(HEAP_NODE* node) { prevLink = Encode(node); }
    DEBUG_HEAP_UNSEEN void SetNext(HEAP_NODE* node) { nextLink = Encode(node); }
    DEBUG_HEAP_UNSEEN unsigned char* Data() { return reinterpret_cast<unsigned char*>(this + 1); }

    // Null stays 0 (a zero-filled header has no links).
    static HEAP_NODE* Decode(uintptr_t link)
    {
        return link ? reinterpret_cast<HEAP_NODE*>(link ^ DEBUG_HEAP_LINK_MASK) : nullptr;
    }
    static uintptr_t Encode(const HEAP_NODE* node)
    {
        return node ? reinterpret_cast<uintptr_t>(node) ^ DEBUG_HEAP_LINK_MASK : 0;
    }
};

constexpr unsigned DEBUG_HEAP_HEADER_SIZE = sizeof(HEAP_NODE);
// Header, trailer and the site's NUL: what every block costs beyond its
// data and its site text (29 bytes on the 32-bit build).
constexpr unsigned DEBUG_HEAP_OVERHEAD = DEBUG_HEAP_HEADER_SIZE + 4 + 1;
static_assert(sizeof(void*) != 4 || DEBUG_HEAP_HEADER_SIZE == 24, "32-bit header layout");

// The header of a data pointer handed out by DebugNew.
inline HEAP_NODE* DebugHeapNodeOf(void* data)
{
    return reinterpret_cast<HEAP_NODE*>(static_cast<unsigned char*>(data) - DEBUG_HEAP_HEADER_SIZE);
}

// ------------------------------------------------------------ operations
// The global allocation operator: never throws; null only when an
// exception escaped inside it.  A heap that is exhausted ends the program
// (critical message, alarm, DebugExit, exit code -1).
void* DebugNew(size_t size);
// Whether an exhausted heap is handed back to the caller (null from
// DebugNew, std::bad_alloc from the throwing operator new) instead of
// ending the program: a program that refuses its input cleanly when memory
// runs out turns it on.  Off by default.
void DebugHeapSetRefuseWhenExhausted(bool refuse);
// The global release operator (null pointers never reach it).  A block
// with a bad header or trailer is reported, dumped and kept.
void DebugDelete(void* pointer);
// Verifies the chain forward and, when it is broken, backward; joins the
// two good ends (the blocks between them drop out of the chain, never
// released).
void DebugCheckHeapIntegrity();
// Writes the fields and data of one block to the trace log.
void DebugDumpNode(const HEAP_NODE* node);
// Dumps the block and its nearest chained neighbours by address.
void DebugDumpNodeNeighbours(const HEAP_NODE* node);
// Called before a library thread starts: when the machinery is not active
// it switches tracking off for the rest of the process.
void DebugHeapThreadStart();
// The library's shutdown: exit functions, resource-leak report, platform
// exit, heap validation, peak, frame records, leak list with each block's
// allocating call chain, trace close.  Only the call that brings the
// initialisation count to zero does it.
void DebugExit();

// ------------------------------------------- initialisation and state
// The library initialisation (gdebuginit.cpp): creates the heap lock,
// raises the initialisation count and returns the new count; the first
// raise marks the library initialised.
long DebugHeapRaiseInitCount();
long DebugHeapInitCount();
bool DebugHeapIsActive();
bool DebugHeapTrackingDisabled();
// Leading chain entries the leak list passes over.
void DebugHeapSetLeakSkipCount(long count);

struct DEBUG_HEAP_STATISTICS {
    long currentBytes;
    long blockCount;
    long peakBytes;
};
DEBUG_HEAP_STATISTICS DebugHeapStatistics();
// The ends of the chain.
HEAP_NODE* DebugHeapFirstNode();
HEAP_NODE* DebugHeapLastNode();

// Reads and writes block memory as a stray pointer would, unseen by
// AddressSanitizer (for tests that seed faults).  Out of line, so that no
// compiler reasons about the bounds of the object they reach past.
void DebugHeapPoke(void* at, const void* bytes, size_t size);
void DebugHeapPeek(const void* at, void* bytes, size_t size);
