// The debug heap: block layout, seeded faults caught at release (trailer
// overrun, header underrun, double release, a pointer never allocated),
// the chain check and its repair, dumps, the peak trace, the leak list at
// DebugExit, the inactive state and its threads, the fatal path, and
// AddressSanitizer's view of a real overrun.
//
// Faults are seeded with DebugHeapPoke, which writes as a stray pointer
// would, unseen by AddressSanitizer.  Reports are caught by a sink that
// allocates nothing, so that capturing never disturbs the heap it watches.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "debug.h"
#include "debugheap.h"
#include "gdebuginit.h"
#include "initialised_library.h"
#include "platform.h"
#include "port/gport.h"
#include "port/gport_thread.h"
#include "rf.h"
#include "scratch.h"
#include "snprintf.h"
#include "trace_capture.h"

namespace {

// Reports are caught by TRACE_CAPTURE, whose sinks allocate nothing.

// The captured messages, in order (copied out after the fact).
std::vector<std::string> Messages()
{
    // The vector and strings built here are heap allocations of their own, so tests read the
    // statistics they compare before calling this.
    std::vector<std::string> messages;
    for (const CAPTURED_EVENT& event : TRACE_CAPTURE::Events())
        messages.push_back(event.message);
    return messages;
}

// Returns the index of the first exact match at or after from, or -1 if there is none.
int IndexOf(const std::vector<std::string>& messages, const std::string& message, int from = 0)
{
    for (size_t i = size_t(from); i < messages.size(); ++i)
        if (messages[i] == message)
            return int(i);
    return -1;
}

bool Contains(const std::vector<std::string>& messages, const std::string& message)
{
    return IndexOf(messages, message) >= 0;
}

// Formats with %p through GSnprintf, so the text can be compared with the pointers printed in the
// heap's reports.
std::string Pointer(const void* pointer)
{
    char text[64];
    GSnprintf(text, sizeof text, "%p", pointer);
    return text;
}

// Block memory read the way the heap's own checks read it.
uint32_t Peek32(const void* at)
{
    uint32_t value;
    // DebugHeapPeek copies block memory into value; DebugHeapPoke below writes in the same way.
    DebugHeapPeek(at, &value, sizeof value);
    return value;
}
void Poke32(void* at, uint32_t value) { DebugHeapPoke(at, &value, sizeof value); }
HEAP_NODE Header(void* data)
{
    HEAP_NODE copy;
    // Returns a copy of the header of the block whose data starts at data.
    DebugHeapPeek(DebugHeapNodeOf(data), &copy, sizeof copy);
    return copy;
}

// Whether a block is in the chain, walking it from the front.
bool Chained(const HEAP_NODE* wanted)
{
    // node + 1 is passed as a data address, which Header maps back to this node through
    // DebugHeapNodeOf. The walk ends at a null next link.
    for (HEAP_NODE* node = DebugHeapFirstNode(); node; node = Header(node + 1).Next())
        if (node == wanted)
            return true;
    return false;
}

// The library initialised, every report captured.
class ActiveHeap : public InitialisedLibrary {
protected:
    void SetUp() override
    {
        InitialisedLibrary::SetUp();
        // Every case here expects an active heap that tracks its blocks.
        ASSERT_TRUE(DebugHeapIsActive());
        ASSERT_FALSE(DebugHeapTrackingDisabled());
    }
    void TearDown() override
    {
        InitialisedLibrary::TearDown();
        // Cleared after the library's teardown, so the reports written at shutdown do not carry
        // into the next test.
        TRACE_CAPTURE::Clear();
    }
    const char* ProgramName() const override { return "debugheap_test"; }
    static void ClearEvents() { TRACE_CAPTURE::Clear(); }
    static CAPTURED_EVENT EventAt(size_t index) { return TRACE_CAPTURE::Events().at(index); }
};

}  // namespace

// ------------------------------------------------------------- the block

TEST_F(ActiveHeap, BlockCarriesHeaderTrailerAndTheAllocatingChain)
{
    const DEBUG_HEAP_STATISTICS before = DebugHeapStatistics();
    char* data;
    {
        RF outer("Outer");
        RF inner("Outer::Inner");
        // Allocated inside two RF frames, so the block records the chain with the innermost frame
        // first.
        data = new char[3];
    }
    HEAP_NODE* node = DebugHeapNodeOf(data);
    const HEAP_NODE header = Header(data);
    EXPECT_EQ(header.tag, DEBUG_HEAP_TAG_TRACKED);
    EXPECT_EQ(header.size, 3u);
    EXPECT_EQ(header.threadId, PortCurrentThreadId());
    EXPECT_EQ(header.BufferUnderRunTag, DEBUG_HEAP_UNDERRUN_TAG);
    EXPECT_EQ(header.Next(), nullptr);
    EXPECT_EQ(DebugHeapLastNode(), node);
    // The trailer sits right after the 3 data bytes, at data + 3, with no alignment padding.
    EXPECT_EQ(Peek32(data + 3), DEBUG_HEAP_TRAILER_TAG);
    char site[32] = {};
    // The chain text follows the 4-byte trailer: 3 + 4 gives data + 7. sizeof counts the
    // terminator, so the copy includes it.
    DebugHeapPeek(data + 7, site, sizeof "Outer::Inner->Outer->");
    EXPECT_STREQ(site, "Outer::Inner->Outer->");
    EXPECT_EQ(data[0] | data[1] | data[2], 0) << "zero-filled";
    // Data addresses are 16-byte aligned on 64-bit builds and 8-byte aligned on 32-bit ones.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % (sizeof(void*) == 8 ? 16 : 8), 0u);

    DEBUG_HEAP_STATISTICS during = DebugHeapStatistics();
    EXPECT_EQ(during.blockCount, before.blockCount + 1);
    // currentBytes counts only the requested bytes, 3 here, not the header or trailer.
    EXPECT_EQ(during.currentBytes, before.currentBytes + 3);

    delete[] data;
    const DEBUG_HEAP_STATISTICS after = DebugHeapStatistics();
    EXPECT_EQ(after.blockCount, before.blockCount);
    EXPECT_EQ(after.currentBytes, before.currentBytes);
    EXPECT_FALSE(Chained(node));
    // The streamed Messages()[0] is evaluated only if the check fails, so it does not disturb the
    // count it reports on.
    EXPECT_EQ(TRACE_CAPTURE::EventCount(), 0) << Messages()[0];
}

TEST_F(ActiveHeap, ZeroBytesAreReportedAndStillServed)
{
    // A request for 0 bytes still returns a block, with size 0 and the trailer starting at data
    // itself.
    char* data = static_cast<char*>(operator new(0));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(Header(data).size, 0u);
    EXPECT_EQ(Peek32(data), DEBUG_HEAP_TRAILER_TAG);
    operator delete(data);
    // The zero-size request is the only event: one TRACE_ERROR.
    ASSERT_EQ(TRACE_CAPTURE::EventCount(), 1);
    EXPECT_EQ(EventAt(0).code, long(TRACE_ERROR));
    EXPECT_EQ(EventAt(0).message, "Allocating 0 bytes");
}

// ----------------------------------------------------------- seeded faults

TEST_F(ActiveHeap, TrailerOverrunIsReportedDumpedAndTheBlockKept)
{
    // volatile: an optimiser may drop a new and delete pair left unused.
    char* volatile neighbour = new char[8];
    // The neighbour block gives the dump a block beside data to show under "Mem before" or "Mem
    // after".
    char* volatile data = new char[10];
    memcpy(data, "0123456789", 10);
    HEAP_NODE* node = DebugHeapNodeOf(data);
    const long blocks = DebugHeapStatistics().blockCount;
    // Overwrites the first byte of the trailer.
    DebugHeapPoke(data + 10, "X", 1);  // one byte past the end

    // The failed check reports and dumps the block, and does not release it.
    delete[] data;
    const long blocksAfter = DebugHeapStatistics().blockCount;
    const std::vector<std::string> messages = Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "Memory crush noticed in operator delete, bad trailer tag");
    EXPECT_EQ(EventAt(0).code, long(TRACE_ERROR));
    const int mem = IndexOf(messages, "Mem");
    ASSERT_GE(mem, 0);
    // The line right after "Mem" names the damaged node.
    EXPECT_EQ(messages[size_t(mem) + 1], "Node: " + Pointer(node));
    EXPECT_TRUE(Contains(messages, "Size: 10"));
    EXPECT_TRUE(Contains(messages, "Head: ACBDEF01"));
    // 'X' is 0x58. Read as a little-endian 32-bit value it is the lowest byte, so the intact tail
    // BDAC01EF becomes BDAC0158.
    EXPECT_TRUE(Contains(messages, "Tail: BDAC0158")) << "the trailer as found, little-endian";
    EXPECT_TRUE(Contains(messages, "DATA: 0123456789"));
    EXPECT_TRUE(Contains(messages, "Mem before") || Contains(messages, "Mem after")) << "a neighbour by address";

    // Kept: still tagged, chained and counted.
    EXPECT_EQ(Header(data).tag, DEBUG_HEAP_TAG_TRACKED);
    EXPECT_TRUE(Chained(node));
    EXPECT_EQ(blocksAfter, blocks);

    // Mended, it goes quietly.
    Poke32(data + 10, DEBUG_HEAP_TRAILER_TAG);
    ClearEvents();
    const long beforeRelease = DebugHeapStatistics().blockCount;
    delete[] data;
    delete[] neighbour;
    EXPECT_EQ(TRACE_CAPTURE::EventCount(), 0);
    // Both remaining blocks are released, so the count drops by 2.
    EXPECT_EQ(DebugHeapStatistics().blockCount, beforeRelease - 2);
}

TEST_F(ActiveHeap, HeaderUnderrunIsReportedAndTheBlockStillReleased)
{
    char* data = new char[16];
    const long blocks = DebugHeapStatistics().blockCount;
    // The two zero bytes just below data are, read little-endian, the top bytes of the underrun
    // tag, so ACBDEF01 becomes 0000EF01.
    DebugHeapPoke(data - 2, "\0\0", 2);  // into BufferUnderRunTag
    delete[] data;
    const long blocksAfter = DebugHeapStatistics().blockCount;
    const std::vector<std::string> messages = Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "Memory crush noticed in operator delete, bad header BufferUnderRunTag");
    EXPECT_TRUE(Contains(messages, "BufferUnderRunTag: 0000EF01"));
    // Unlike a trailer overrun, a damaged underrun tag still lets the block be released.
    EXPECT_EQ(blocksAfter, blocks - 1) << "released all the same";
}

TEST_F(ActiveHeap, DoubleReleaseIsReportedAndNothingReleasedTwice)
{
    char* volatile data = new char[24];
    const DEBUG_HEAP_STATISTICS before = DebugHeapStatistics();
    // The first release is quiet and leaves the header tag no longer marked as tracked.
    operator delete[](data);
    ASSERT_EQ(TRACE_CAPTURE::EventCount(), 0);
    // The second release finds that tag and reports it. Nothing is freed again, so the counts fall
    // by exactly one block of 24 bytes.
    operator delete[](data);
    const DEBUG_HEAP_STATISTICS after = DebugHeapStatistics();
    const std::vector<std::string> messages = Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "Memory crush noticed in operator delete, bad header tag");
    EXPECT_EQ(messages[1], "Mem");
    EXPECT_EQ(after.blockCount, before.blockCount - 1);
    EXPECT_EQ(after.currentBytes, before.currentBytes - 24);
}

TEST_F(ActiveHeap, ReleaseOfAPointerNeverAllocatedIsReportedAndLeftAlone)
{
    alignas(16) static unsigned char buffer[128];
    memset(buffer, 'z', sizeof buffer);
    const DEBUG_HEAP_STATISTICS before = DebugHeapStatistics();
    // The header read below buffer + 64 lies inside the 'z'-filled buffer, so its tag reads
    // 7A7A7A7A ('z' is 0x7A).
    void* volatile never = buffer + 64;
    operator delete(never);
    const long blocksAfter = DebugHeapStatistics().blockCount;
    const std::vector<std::string> messages = Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "Memory crush noticed in operator delete, bad header tag");
    EXPECT_TRUE(Contains(messages, "Head: 7A7A7A7A"));
    // Reporting a foreign pointer writes nothing into its memory.
    for (unsigned char byte : buffer)
        ASSERT_EQ(byte, 'z') << "nothing written";
    EXPECT_EQ(blocksAfter, before.blockCount);
}

// ------------------------------------------------------ the chain check

// A stray next pointer: the forward walk stops at its target, the backward
// walk at the damaged block, and the relink joins the damaged block to its
// real successor; no block is lost, though the report says so.
TEST_F(ActiveHeap, AStrayNextPointerIsRepairedWithoutLoss)
{
    alignas(16) static unsigned char stray[256];
    memset(stray, 0x5A, sizeof stray);
    char* a = new char[4];
    char* b = new char[4];
    char* c = new char[4];
    HEAP_NODE* nodeB = DebugHeapNodeOf(b);
    HEAP_NODE* nodeC = DebugHeapNodeOf(c);
    ASSERT_EQ(Header(c).Prev(), nodeB);
    HEAP_NODE damaged = Header(b);
    // The chain is a, b, c. b's next now points into stray, which is filled with 0x5A.
    damaged.SetNext(reinterpret_cast<HEAP_NODE*>(stray + 32));
    DebugHeapPoke(nodeB, &damaged, sizeof damaged);

    // The forward walk reaches b and follows its next into stray, where it finds no tracked tag.
    // The backward walk from c sees c's prev is b but b's next is not c, and stops there. The
    // relink then sets b's next to c and c's prev to b.
    DebugCheckHeapIntegrity();
    const std::vector<std::string> messages = Messages();
    ASSERT_GE(messages.size(), 6u);
    EXPECT_EQ(messages[0], "Verifying heap integrity");
    EXPECT_EQ(messages[1], "Memory crush noticed in DebugCheckHeapIntegrity (forward), bad header tag");
    EXPECT_EQ(messages[2], "Heap is corrupted. Verifying in reverse");
    EXPECT_EQ(messages[3], "Memory crush noticed in DebugCheckHeapIntegrity (backward), bad next pointer");
    EXPECT_EQ(messages[4], "Relinking. Some items lost.");
    EXPECT_EQ(messages[5], "Relink " + Pointer(nodeB) + " to " + Pointer(nodeC) + "\r\n");
    EXPECT_EQ(messages[6], "Relink " + Pointer(nodeC) + " to " + Pointer(nodeB) + "\r\n");
    EXPECT_EQ(messages[7], "Mem") << "the forward stop dumped";

    EXPECT_EQ(Header(b).Next(), nodeC);
    EXPECT_TRUE(Chained(DebugHeapNodeOf(a)) && Chained(nodeB) && Chained(nodeC));
    ClearEvents();
    // After the repair a second check finds the chain intact and writes only its opening line.
    DebugCheckHeapIntegrity();
    EXPECT_EQ(Messages(), std::vector<std::string>{"Verifying heap integrity"});
    delete[] a;
    delete[] b;
    delete[] c;
    EXPECT_EQ(TRACE_CAPTURE::EventCount(), 1);
}

// Two damaged blocks: the blocks between them drop out of the chain, and
// releasing one of those later reports the links it no longer has.
TEST_F(ActiveHeap, TwoDamagedBlocksDropTheBlocksBetweenThem)
{
    alignas(16) static unsigned char stray[256];
    memset(stray, 0, sizeof stray);
    char* blocks[5];
    for (char*& block : blocks)
        block = new char[4];
    HEAP_NODE* nodes[5];
    for (int i = 0; i < 5; ++i)
        nodes[i] = DebugHeapNodeOf(blocks[i]);
    HEAP_NODE header = Header(blocks[1]);
    // nodes[1] now has a bad next pointer and nodes[3] a bad prev pointer.
    header.SetNext(reinterpret_cast<HEAP_NODE*>(stray + 16));
    DebugHeapPoke(nodes[1], &header, sizeof header);
    header = Header(blocks[3]);
    header.SetPrev(reinterpret_cast<HEAP_NODE*>(stray + 64));
    DebugHeapPoke(nodes[3], &header, sizeof header);

    // The forward walk stops after nodes[1] and the backward walk at nodes[3]. Relinking joins
    // those two, so nodes[2] is left out of the chain.
    DebugCheckHeapIntegrity();
    std::vector<std::string> messages = Messages();
    EXPECT_TRUE(Contains(messages, "Relinking. Some items lost."));
    EXPECT_TRUE(Contains(messages, "Relink " + Pointer(nodes[1]) + " to " + Pointer(nodes[3]) + "\r\n"));
    EXPECT_FALSE(Chained(nodes[2]));
    EXPECT_TRUE(Chained(nodes[1]) && Chained(nodes[3]) && Chained(nodes[4]));

    ClearEvents();
    // blocks[2] still points at its old neighbours. nodes[1] now points on to nodes[3], so both
    // link checks fail. The delete then runs an integrity check and dumps the block and both
    // former neighbours.
    delete[] blocks[2];
    messages = Messages();
    const std::string brokenPrev =
        "node->prev(" + Pointer(nodes[1]) + ")->next(" + Pointer(nodes[3]) + ")!=node(" + Pointer(nodes[2]) + ")";
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0], brokenPrev);
    EXPECT_EQ(messages[1], "node->next->prev!=node");
    EXPECT_EQ(messages[2], "Verifying heap integrity");
    EXPECT_TRUE(Contains(messages, "Dumping memory that is being deleted"));
    EXPECT_TRUE(Contains(messages, "Dumping previous node->prev of deleted item"));
    EXPECT_TRUE(Contains(messages, "Dumping previous node->next of deleted item"));
    // Deleting the orphaned block leaves the repaired links as they were.
    EXPECT_EQ(Header(blocks[1]).Next(), nodes[3]) << "the chain left as repaired";
    for (int i : {0, 1, 3, 4})
        delete[] blocks[i];
}

// ------------------------------------------------------------------ dumps

TEST_F(ActiveHeap, DumpWritesTheFieldsAndTheDataEscaped)
{
    struct CASE {
        const char* label;
        std::string data;
        std::vector<std::string> lines;
    };
    // Bytes below 0x20 and from 0x80 up print as a backslash and two uppercase hex digits, while
    // space and 0x7F print as they are. An empty block writes no DATA line. Worked split: 1010
    // bytes give a line of 1001 and one of 9. 1026 bytes show only the first 1024 as 1001 + 23,
    // and the two 'z' bytes are dropped.
    const CASE cases[] = {
        {"printable", "abc", {"DATA: abc"}},
        {"control and high bytes", std::string("a\x01\x1f \x7f\x80\xff", 7), {"DATA: a\\01\\1F \x7f\\80\\FF"}},
        {"empty block", "", {}},
        {"split past 1000 characters",
         std::string(1010, 'x'),
         {"DATA: " + std::string(1001, 'x'), "DATA: " + std::string(9, 'x')}},
        {"only the first 1024 bytes",
         std::string(1024, 'y') + "zz",
         {"DATA: " + std::string(1001, 'y'), "DATA: " + std::string(23, 'y')}},
    };
    for (const CASE& row : cases) {
        SCOPED_TRACE(row.label);
        // Allocated at exactly the data size, so the size field and the DATA lines reflect only
        // these bytes.
        char* data = static_cast<char*>(operator new(row.data.size()));
        memcpy(data, row.data.data(), row.data.size());
        ClearEvents();
        DebugDumpNode(DebugHeapNodeOf(data));
        std::vector<std::string> messages = Messages();
        ASSERT_GE(messages.size(), 8u);
        EXPECT_EQ(messages[0], "Node: " + Pointer(DebugHeapNodeOf(data)));
        EXPECT_EQ(messages[1], "Size: " + std::to_string(row.data.size()));
        EXPECT_EQ(messages[2], "Head: ACBDEF01");
        char thread[32];
        GSnprintf(thread, sizeof thread, "ThreadID: %08X", unsigned(PortCurrentThreadId()));
        EXPECT_EQ(messages[3], thread);
        EXPECT_EQ(messages[4], "BufferUnderRunTag: ACBDEF01");
        // The Prev= line carries pointers that vary from run to run, so only its prefix is
        // checked.
        EXPECT_EQ(messages[5].rfind("Prev=", 0), 0u);
        EXPECT_EQ(messages[6], "Tail: BDAC01EF");
        // No RF frame is open, so the chain is empty.
        EXPECT_EQ(messages[7], "RF: ");
        EXPECT_EQ(std::vector<std::string>(messages.begin() + 8, messages.end()), row.lines);
        ClearEvents();
        operator delete(data);
    }
}

// ------------------------------------------------------------------- peak

TEST_F(ActiveHeap, PeakIsTracedAtEachNewMegabyteOnly)
{
    const long megabyte = 1048576;
    std::vector<void*> blocks;
    blocks.reserve(3);
    const DEBUG_HEAP_STATISTICS start = DebugHeapStatistics();
    // Past the peak so far, into a megabyte of its own.
    const long firstTarget = (start.peakBytes / megabyte + 1) * megabyte + 100;
    // Requests exactly the gap, since currentBytes counts requested bytes only.
    blocks.push_back(operator new(size_t(firstTarget - start.currentBytes)));
    const DEBUG_HEAP_STATISTICS first = DebugHeapStatistics();
    // +262144 bytes keeps the total within the same megabyte, so no new peak line is written.
    blocks.push_back(operator new(size_t(megabyte / 4)));  // within the same megabyte
    // A full megabyte more crosses the next boundary and writes the second line.
    blocks.push_back(operator new(size_t(megabyte)));      // into the next
    const DEBUG_HEAP_STATISTICS last = DebugHeapStatistics();
    for (void* block : blocks)
        operator delete(block);
    // After the frees, the peak stays at the highest total reached.
    EXPECT_EQ(DebugHeapStatistics().peakBytes, last.currentBytes);

    std::vector<std::string> peaks;
    // Only events from module DebugNew are peak lines.
    for (const CAPTURED_EVENT& event : TRACE_CAPTURE::EventsOf("DebugNew"))
        peaks.push_back(event.message);
    auto text = [](long peak) {
        char line[128];
        GSnprintf(line, sizeof line, "Peak memory usage now at %0.2lf MB (%0.1lf KB, %ld B)", double(peak) / 1048576.0,
                  double(peak) / 1024.0, peak);
        return std::string(line);
    };
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_EQ(peaks[0], text(first.currentBytes));
    EXPECT_EQ(peaks[1], text(last.currentBytes));
}

// ---------------------------------------------------------------- DebugExit

TEST(HeapExit, ListsEveryLeakWithItsAllocatingFramesAndData)
{
    TRACE_CAPTURE::Clear();
    // Not a fixture: the library is initialised here and shut down by DebugExit below.
    INITIALISED_LIBRARY library("leaky");
    ASSERT_TRUE(library.Initialised());
    char* leak;
    {
        RF outer("Installer::Run");
        RF inner("Installer::Unpack");
        leak = new char[3];
        memcpy(leak, "a b", 3);
    }
    // DebugExit ends the last initialisation: it lists leaks, writes the peak and closes the
    // trace.
    DebugExit();
    EXPECT_EQ(DebugHeapInitCount(), 0);
    EXPECT_FALSE(DebugHeapIsActive());

    const std::vector<std::string> messages = Messages();
    // The counts as they stand after the frame records have gone.
    bool counted = false;
    for (const std::string& message : messages)
        counted = counted || message.find(" allocations have not been freed for a total of ") != std::string::npos;
    EXPECT_TRUE(counted);
    // The leak line names the size and the allocating chain, innermost first, captured when the
    // block was made.
    const int at =
        IndexOf(messages, "3 bytes have not been freed after allocation from\r\n\tInstaller::Unpack->Installer::Run->");
    ASSERT_GE(at, 0);
    EXPECT_EQ(messages[size_t(at) + 1], "DATA: a\\020 b");
    // Each leak line is a TRACE_WARNING.
    EXPECT_EQ(TRACE_CAPTURE::Events()[size_t(at)].code, long(TRACE_WARNING));
    char peak[128];
    GSnprintf(peak, sizeof peak, "Max mem used for leaky is %ld", DebugHeapStatistics().peakBytes);
    EXPECT_TRUE(Contains(messages, peak));
    EXPECT_EQ(messages.back(), "Tracing Disabled For leaky");

    // Released after the exit: counted off, nothing reported (the trace is
    // closed and the chain empty).
    EXPECT_EQ(DebugHeapFirstNode(), nullptr);
    const long blocks = DebugHeapStatistics().blockCount;
    // Releasing it after the exit still lowers the count, and writes nothing because the trace is
    // closed.
    delete[] leak;
    EXPECT_EQ(DebugHeapStatistics().blockCount, blocks - 1);

    // At a count of zero DebugExit does nothing and leaves the count at 0.
    TRACE_CAPTURE::Clear();
    // The capture is reinstalled to show that a second DebugExit at count zero writes nothing.
    DebugInstallTraceModule(TRACE_CAPTURE::Module());
    DebugExit();
    EXPECT_EQ(DebugHeapInitCount(), 0);
    EXPECT_EQ(TRACE_CAPTURE::EventCount(), 0);
    // Closes the trace and resets the name itself, since no fixture does it here.
    DebugCloseTrace();
    DebugSetModuleName("");
}

TEST(HeapExit, ThreadStartLeavesTrackingOnWhileActive)
{
    INITIALISED_LIBRARY library("threads", nullptr);
    ASSERT_TRUE(library.Initialised());
    // With an initialised library, starting a thread leaves tracking on; contrast the
    // heap_thread_start child below.
    DebugHeapThreadStart();
    EXPECT_FALSE(DebugHeapTrackingDisabled());
}

// -------------------------------------------------------- child processes
// These cases change the process for good, so each runs in a child.

// Inactive: blocks untracked, uncounted, chained by the main thread; the
// first allocation of another thread switches tracking off.
TEST_CHILD_MODE(heap_inactive)
{
    // Each return of 10 to 15 names the check that failed; 0 means all passed.
    if (DebugHeapIsActive() || DebugHeapTrackingDisabled())
        return 10;
    const DEBUG_HEAP_STATISTICS before = DebugHeapStatistics();
    char* data = new char[5];
    HEAP_NODE* node = DebugHeapNodeOf(data);
    if (Header(data).tag != DEBUG_HEAP_TAG_UNTRACKED)
        return 11;
    // Untracked blocks are chained as the last node but not counted.
    if (DebugHeapLastNode() != node || DebugHeapStatistics().blockCount != before.blockCount)
        return 12;
    delete[] data;
    // Releasing unlinks the block, so it is no longer the last node.
    if (DebugHeapLastNode() == node)
        return 13;
    char* kept = new char[5];
    // Once another thread has released kept, tracking is expected to be off.
    std::thread([kept] { delete[] kept; }).join();
    if (!DebugHeapTrackingDisabled())
        return 14;
    char* after = new char[5];
    // With tracking off, a new block is not chained.
    bool chained = DebugHeapLastNode() == DebugHeapNodeOf(after);
    delete[] after;
    return chained ? 15 : 0;
}

TEST_CHILD_MODE(heap_thread_start)
{
    // Without an initialised library, starting a thread switches tracking off.
    DebugHeapThreadStart();
    return DebugHeapTrackingDisabled() ? 0 : 20;
}

// A request too large for the block's 32-bit size ends the program.
TEST_CHILD_MODE(heap_huge)
{
    // Traces go to the file the parent names in ARCEXE_TRACE, so the parent can read them after
    // the child ends.
    GDebugInitialize(GDebugEnvironmentTraceModule(), "heapchild");
    // Read through a volatile: GCC refuses a constant size beyond PTRDIFF_MAX.
    volatile size_t size = 0xFFFFFFF0u;
    void* volatile block = operator new(size);
    // Reaching this return means the huge request did not end the program.
    return block ? 30 : 31;
}

// A real overrun, for AddressSanitizer to catch.
TEST_CHILD_MODE(heap_overrun)
{
    char* volatile data = new char[8];
    // Index 8 is one byte past the 8-byte array.
    data[8] = 1;
    delete[] data;
    // 40 is returned only if the overrun went unnoticed.
    return 40;
}

// A fault while releasing a pointer whose header cannot be read: the catch
// pattern names the translated exception's class.  The trace goes to the
// output.
TEST_CHILD_MODE(heap_fault_in_delete)
{
    TRACE_CAPTURE capture;
    // Hardware faults must be turned into C++ exceptions for the catch below to see them.
    if (!PlatformInstallSeTranslator())
        return 50;
    try {
        // The first page is never mapped, on either system.
        DebugDelete(reinterpret_cast<void*>(uintptr_t(0x1000)));
    }
    catch (...) {
    }
    // Prints the capture to standard output so the parent can read it as the child's output.
    fputs(TRACE_CAPTURE::Joined().c_str(), stdout);
    fflush(stdout);
    // _Exit ends the process at once with code 0, without running atexit handlers or static
    // destructors.
    _Exit(0);
}

class HeapChild : public ScratchFolder {};

TEST_F(HeapChild, InactiveBlocksAreUntrackedAndAnotherThreadSwitchesTrackingOff)
{
    for (const char* mode : {"heap_inactive", "heap_thread_start"}) {
        // Each mode runs in its own child process; exit code 0 means every check inside passed.
        const CHILD_RESULT child = RunChild(mode);
        EXPECT_TRUE(child.ended) << mode;
        EXPECT_EQ(child.exitCode, 0u) << mode << "\n" << child.output;
    }
}

TEST_F(HeapChild, AFaultInDeleteIsDescribedByItsClass)
{
    const CHILD_RESULT child = RunChild("heap_fault_in_delete");
    ASSERT_TRUE(child.ended) << child.output;
    EXPECT_EQ(child.exitCode, 0u) << child.output;
    EXPECT_NE(child.output.find("Exception caught, class 'Structured Exception 0xc0000005'"), std::string::npos)
        << child.output;
    // A translated fault is named by its class, never reported as unknown.
    EXPECT_EQ(child.output.find("class is unknown"), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("Exception caught in DebugDelete"), std::string::npos) << child.output;
}

#if !defined(_WIN32)
// Windows would show the critical message in a box and wait for a click.
TEST_F(HeapChild, ARequestBeyondFourGigabytesEndsTheProgramAsAFailure)
{
    const std::string log = Path("trace.log");
    CHILD_PROCESS child("heap_huge");
    // The child's trace file, named through ARCEXE_TRACE, is read after it exits.
    child.Environment("ARCEXE_TRACE", log);
    ASSERT_TRUE(child.Start());
    const CHILD_RESULT result = child.Wait();
    // An exit code of -1 shows up as 0xFF in its low byte.
    EXPECT_EQ(result.exitCode & 0xFF, 0xFFu) << "exit code -1\n" << result.output;
    const std::string trace = ReadBytes(log);
    EXPECT_NE(trace.find("Allocation size is too close to 4Gb, truncating"), std::string::npos) << trace;
    EXPECT_NE(trace.find("DEBUG, A memory allocation error has occured. Program will terminate. Please restart this "
                         "computer."),
              std::string::npos)
        << trace;
    // The closing line shows that DebugExit ran before the program ended.
    EXPECT_NE(trace.find("Tracing Disabled For heapchild"), std::string::npos) << "DebugExit ran";
}
#endif

#if defined(DEBUG_HEAP_ASAN)
TEST_F(HeapChild, AddressSanitizerCatchesARealOverrunWhereItHappens)
{
    CHILD_PROCESS child("heap_overrun");
    // log_path makes AddressSanitizer write its report to files under the scratch folder; all of
    // them are read below.
    child.Environment("ASAN_OPTIONS", "log_path=" + Path("asan"));
    ASSERT_TRUE(child.Start());
    const CHILD_RESULT result = child.Wait();
    EXPECT_NE(result.exitCode, 0u);
    EXPECT_NE(result.exitCode, 40u) << "the overrun went unnoticed";
    std::string report;
    for (const auto& entry : std::filesystem::directory_iterator(m_root))
        report += ReadBytes(entry.path().string());
    // The report kind shows the byte past the block was poisoned for AddressSanitizer, so the
    // write is caught where it happens, not at release.
    EXPECT_NE(report.find("use-after-poison"), std::string::npos) << report;
    EXPECT_NE(report.find("WRITE of size 1"), std::string::npos) << "reported at the write";
}
#endif
