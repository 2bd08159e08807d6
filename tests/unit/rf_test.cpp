// RF frames: the current function and the call chain, per-thread records,
// stack-object counting and its reports, the stack-depth watch, and the
// inactive state before the library is initialised.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "debug.h"
#include "gdebuginit.h"
#include "glock.h"
#include "gstring.h"
#include "initialised_library.h"
#include "port/gport.h"
#include "rf.h"
#include "trace_capture.h"

namespace {

// Frames with the library initialised; reports arrive as structured events.
class ActiveFrames : public InitialisedLibrary {
protected:
    // Base set-up runs first; the last-error code then starts at 0 in every test, and the frame
    // tests below also set it to 0 just before a frame or a detach ends.
    void SetUp() override
    {
        InitialisedLibrary::SetUp();
        PortSetLastError(0);
    }
    const char* ProgramName() const override { return "rf_test"; }
};

}  // namespace

// A plain TEST without the fixture, so the library is not initialised. Frames open and close
// without effect, both queries give empty text, and no thread record appears, even after an
// attach.
TEST(InactiveFrames, DoNothingBeforeTheLibraryIsInitialised)
{
    ASSERT_FALSE(GDebugIsInitialized());
    RF outer("Outer");
    RF inner("Inner");
    EXPECT_STREQ(RFGetCurrentFunction(), "");
    EXPECT_STREQ(RFGetCallChain(), "");
    EXPECT_EQ(RFGetThreadRecord(), nullptr);
    RFAttachThread();
    EXPECT_EQ(RFGetThreadRecord(), nullptr) << "no record without the slot";
    RFDetachThread();
}

// The chain lists each open frame's name followed by "->", innermost first, and shrinks as scopes
// close. With Outer, Middle and Inner open it is "Inner->Middle->Outer->"; after Inner closes it
// is "Middle->Outer->".
TEST_F(ActiveFrames, NameTheInnermostFunctionAndTheChainInnermostFirst)
{
    RF outer("Outer");
    {
        RF middle("Middle");
        {
            RF inner("Inner");
            EXPECT_STREQ(RFGetCurrentFunction(), "Inner");
            EXPECT_STREQ(RFGetCallChain(), "Inner->Middle->Outer->");
        }
        EXPECT_STREQ(RFGetCurrentFunction(), "Middle");
        EXPECT_STREQ(RFGetCallChain(), "Middle->Outer->");
    }
    // A frame opened with a null name makes the current function empty text, while the chain shows
    // it as NULL.
    RF unnamed(nullptr);
    EXPECT_STREQ(RFGetCurrentFunction(), "");
    EXPECT_STREQ(RFGetCallChain(), "NULL->Outer->");
}

TEST_F(ActiveFrames, GiveEveryReportTheCurrentFunctionAndChain)
{
    RF outer("GTEXTFILEPARSER::Open");
    RF inner("GFIO::Read");
    // The report is made while both frames are open, so its event carries the innermost name and
    // the whole chain as they stand at that moment.
    DebugError("f.cpp", 1, "GFIO", "short read");
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].function, "GFIO::Read");
    EXPECT_EQ(Events()[0].chain, "GFIO::Read->GTEXTFILEPARSER::Open->");
}

TEST_F(ActiveFrames, CutTheChainBeforeAPieceThatWouldReach4096Characters)
{
    // Names and arrows are appended one piece at a time; the text keeps at
    // most 4095 characters.
    struct ROW {
        const char* label;
        std::vector<size_t> names;  // innermost first
        std::string expected;       // a name of n characters is n letters
    };
    auto name = [](size_t n, char c) { return std::string(n, c); };
    // Worked cases. 2045 + 2 + 2046 + 2 = 4095 fits exactly. 2045 + 2 + 2047 = 4094 leaves no room
    // for the 2-character arrow. 2045 + 2 + 2049 = 4096 drops that name, and the 3-character name
    // after it is dropped too, so the chain stops at the first piece that does not fit. A
    // 4096-character name alone leaves the chain empty.
    const ROW rows[] = {
        {"exactly 4095", {2045, 2046}, name(2045, 'a') + "->" + name(2046, 'b') + "->"},
        {"name fits, its arrow does not", {2045, 2047}, name(2045, 'a') + "->" + name(2047, 'b')},
        {"name does not fit", {2045, 2049, 3}, name(2045, 'a') + "->"},
        {"one name alone too long", {4096, 1}, ""},
        {"many short names", std::vector<size_t>(1000, 3), ""},
    };
    for (const ROW& row : rows) {
        std::vector<std::string> names;
        // Letters cycle from a to z by position, so neighbouring names differ and the cut point
        // can be read from the text.
        for (size_t i = 0; i < row.names.size(); ++i)
            names.push_back(name(row.names[i], char('a' + i % 26)));
        // Open from the outermost, so names[0] ends innermost.
        std::vector<RF*> frames;
        for (size_t i = names.size(); i-- > 0;)
            frames.push_back(new RF(names[i].c_str()));
        std::string chain = RFGetCallChain();
        // Deleted in reverse order of creation, so the frames close innermost first, as scoped
        // frames would.
        for (size_t i = frames.size(); i-- > 0;)
            delete frames[i];
        // The 1000-name row is checked by length and by its last piece. 819 × 5 = 4095, so the
        // name opened for index 818 is the last one in the chain, and the next name would pass the
        // limit.
        if (row.names.size() == 1000) {
            // 5 characters per frame: 819 frames make 4095.
            EXPECT_EQ(chain.size(), 4095u) << row.label;
            EXPECT_EQ(chain.substr(chain.size() - 5), name(3, char('a' + 818 % 26)) + "->") << row.label;
        } else
            EXPECT_EQ(chain, row.expected) << row.label;
    }
}

// ---------------------------------------------------- stack-object counting

namespace {
// One case for FrameLeaving. The flags are passed to the frame, and left may be negative for
// objects destroyed without being created. Null assertion and error texts mean no RF report is
// expected.
struct COUNTING_ROW {
    const char* label;
    unsigned flags;
    int left;  // stack objects created in the frame and never destroyed
    const char* assertion;
    const char* error;
};

// One frame that leaves left objects behind, then the count put right.
void FrameLeaving(const COUNTING_ROW& row)
{
    // Stack addresses for the counted objects. The eight slots allow left from -8 to 8; the rows
    // use -1 to 3.
    char objects[8];
    {
        RF frame("Leaky", row.flags);
        // A positive left creates that many objects. A negative left instead destroys -left
        // objects, taking the count below the frame's starting value.
        for (int i = 0; i < row.left; ++i)
            RFStackObjectCreated(&objects[i]);
        for (int i = 0; i > row.left; --i)
            RFStackObjectDestroyed(&objects[-i]);
        PortSetLastError(0);
    }
    // After the frame has closed and reported, the opposite calls bring the thread's count back.
    // This keeps the enclosing Test frame balanced for the next row.
    for (int i = 0; i < row.left; ++i)
        RFStackObjectDestroyed(&objects[i]);
    for (int i = 0; i > row.left; --i)
        RFStackObjectCreated(&objects[-i]);
}
}  // namespace

TEST_F(ActiveFrames, ReportMissingStackObjectDestructorsWhenTheyClose)
{
    // The assertion texts expected first in each failing case. EXACT applies to plain frames;
    // ONE_MORE applies when RF_ALLOW_RESULT_OBJECT lets the count end one higher than at entry.
    const char* EXACT = "TEXT:'m_lActiveStackBasedObjects == m_pRFHead->lActiveStackBasedObjects'";
    const char* ONE_MORE = "TEXT:'m_lActiveStackBasedObjects == m_pRFHead->lActiveStackBasedObjects || "
                           "( m_lActiveStackBasedObjects + 1 ) == m_pRFHead->lActiveStackBasedObjects'";
    // With the result flag, 0 or 1 objects left are accepted. Two left fails the looser check and
    // is still reported as 2 missing calls.
    const COUNTING_ROW rows[] = {
        {"balanced", 0, 0, nullptr, nullptr},
        {"one left", 0, 1, EXACT, "1 missing stack based destructor call(s) detected"},
        {"three left", 0, 3, EXACT, "3 missing stack based destructor call(s) detected"},
        {"one too many destroyed", 0, -1, EXACT, "-1 missing stack based destructor call(s) detected"},
        {"result object allowed", RF::RF_ALLOW_RESULT_OBJECT, 1, nullptr, nullptr},
        {"result allowed, none left", RF::RF_ALLOW_RESULT_OBJECT, 0, nullptr, nullptr},
        {"result allowed, two left", RF::RF_ALLOW_RESULT_OBJECT, 2, ONE_MORE,
         "2 missing stack based destructor call(s) detected"},
    };
    // An open outer frame gives every Leaky frame a parent on this thread's record.
    RF outer("Test");
    for (const COUNTING_ROW& row : rows) {
        TRACE_CAPTURE::Clear();
        FrameLeaving(row);
        std::vector<CAPTURED_EVENT> reports = EventsOf("RF");
        if (!row.assertion) {
            EXPECT_TRUE(reports.empty()) << row.label;
            continue;
        }
        // A failing frame yields an assertion event followed by an error event, and the error
        // event names the closing frame, Leaky.
        ASSERT_EQ(reports.size(), 2u) << row.label;
        EXPECT_EQ(reports[0].code, TRACE_ASSERT) << row.label;
        EXPECT_EQ(reports[0].message, row.assertion) << row.label;
        EXPECT_EQ(reports[1].code, TRACE_ERROR) << row.label;
        EXPECT_EQ(reports[1].message, row.error) << row.label;
        EXPECT_EQ(reports[1].function, "Leaky") << row.label;
    }
}

TEST_F(ActiveFrames, CountOnlyStringsOnTheStack)
{
    RF outer("Test");
    {
        // A stack string whose destructor is skipped, as by a jump out of
        // its scope, shows when the frame closes.
        alignas(GSTRING) unsigned char storage[sizeof(GSTRING)];
        RF frame("Skips");
        // Placement new builds a GSTRING in this stack storage, and its destructor is never
        // called. The frame therefore sees one object more at its close than at its entry.
        new (storage) GSTRING();
        PortSetLastError(0);
    }
    ASSERT_EQ(EventsOf("RF").size(), 2u);
    EXPECT_EQ(EventsOf("RF")[1].message, "1 missing stack based destructor call(s) detected");
    // Put the thread's count right for the shutdown.
    unsigned char elsewhere;
    // A different stack address lowers the same per-thread count, so this one call balances the
    // thread before shutdown.
    RFStackObjectDestroyed(&elsewhere);

    TRACE_CAPTURE::Clear();
    // A static string and a heap string, both created or changed inside the frame, leave the count
    // alone, so no RF event follows.
    static GSTRING s_static("kept");
    GSTRING* onHeap = nullptr;
    {
        RF frame("Heap");
        onHeap = new GSTRING("text");
        s_static = "changed";
        PortSetLastError(0);
    }
    delete onHeap;
    EXPECT_TRUE(EventsOf("RF").empty());
}

TEST_F(ActiveFrames, DetachReportsObjectsStillAliveOnTheThread)
{
    std::vector<CAPTURED_EVENT> reports;
    // On a worker thread, detaching with one counted object still alive gives a DEBUG assertion
    // and then an error with the count. The record is gone afterwards.
    std::thread([&] {
        RFAttachThread();
        char object;
        RFStackObjectCreated(&object);
        PortSetLastError(0);
        RFDetachThread();
        EXPECT_EQ(RFGetThreadRecord(), nullptr);
    }).join();
    reports = EventsOf("DEBUG");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].message, "TEXT:'0 == pRFHead->lActiveStackBasedObjects'");
    EXPECT_EQ(reports[1].message, "1 missing stack based destructor calls detected");
}

TEST_F(ActiveFrames, DetachOnAThreadWithoutARecordReportsNothing)
{
    // The thread has no record. A detach, a balanced attach and detach, and one extra detach
    // produce no events, even with a nonzero last-error code set.
    std::thread([] {
        ASSERT_EQ(RFGetThreadRecord(), nullptr);
        PortSetLastError(ERROR_FILE_NOT_FOUND);  // a stale code is not a failed read
        RFDetachThread();
        RFAttachThread();
        RFDetachThread();
        RFDetachThread();  // one detach too many
        EXPECT_EQ(RFGetThreadRecord(), nullptr);
    }).join();
    EXPECT_TRUE(Events().empty());
}

// ------------------------------------------------------------ thread records

TEST_F(ActiveFrames, KeepOneChainPerThreadAndCountAttaches)
{
    RF main("MainBody");
    std::string workerChain, afterLastDetach, withoutRecord;
    // The worker starts without a record, so its frames show nothing until it attaches. Attaches
    // are counted: the first of two detaches keeps the record and only the second removes it,
    // after which frames show nothing again. The main thread's chain is not affected.
    std::thread([&] {
        {
            RF none("NoRecord");
            withoutRecord = RFGetCallChain();
        }
        RFAttachThread();
        RFAttachThread();
        {
            RF worker("Worker");
            workerChain = RFGetCallChain();
        }
        RFDetachThread();
        EXPECT_NE(RFGetThreadRecord(), nullptr) << "one attach is still open";
        RFDetachThread();
        RF late("Late");
        afterLastDetach = RFGetCallChain();
    }).join();
    EXPECT_EQ(withoutRecord, "");
    EXPECT_EQ(workerChain, "Worker->");
    EXPECT_EQ(afterLastDetach, "");
    EXPECT_STREQ(RFGetCallChain(), "MainBody->");
    EXPECT_TRUE(Events().empty()) << "frames on a thread without a record report nothing";
}

TEST_F(ActiveFrames, CloseWaitsForTheRecordsLockWord)
{
    RFHead* record = RFGetThreadRecord();
    ASSERT_NE(record, nullptr);
    std::atomic<bool> held{false}, released{false};
    std::thread reader;
    {
        RF frame("Watched");
        // Another thread takes the record's lockWord through GINTERLOCKED_SECTION and holds it for
        // 100 ms. The frame's close must wait for it, so released is already true once the scope
        // ends, and the word is back to 0 afterwards.
        reader = std::thread([&] {
            GINTERLOCKED_SECTION section(&record->lockWord, 1, 0);
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            released = true;
        });
        // Spins until the section is held, so the frame cannot close before the reader has taken
        // the word.
        while (!held)
            std::this_thread::yield();
    }
    EXPECT_TRUE(released) << "the frame unlinked itself while another thread held the record";
    reader.join();
    EXPECT_EQ(record->lockWord, 0);
}

TEST_F(ActiveFrames, OutlivingTheShutdownIsHarmless)
{
    RF outer("Outer");
    // Shutdown removes the record while outer is still open. Queries then give empty text, and
    // outer's close runs without a record.
    GDebugShutdown();
    EXPECT_STREQ(RFGetCallChain(), "");
    // outer closes after its record is gone.
}

// A local is on this thread's stack, while a static and a heap block are not. The same local,
// checked from a worker thread, lies outside that worker's stack.
TEST(CurrentStack, TellsTheCurrentThreadsStackFromOtherMemory)
{
    int local = 0;
    static int global = 0;
    int* onHeap = new int(0);
    EXPECT_TRUE(RFIsOnCurrentStack(&local));
    EXPECT_FALSE(RFIsOnCurrentStack(&global));
    EXPECT_FALSE(RFIsOnCurrentStack(onHeap));
    bool mainLocalOnWorker = true;
    std::thread([&] { mainLocalOnWorker = RFIsOnCurrentStack(&local); }).join();
    EXPECT_FALSE(mainLocalOnWorker);
    delete onHeap;
}

// ---------------------------------------------------------------- depth

namespace {

// Places PAD bytes of stack below its caller before opening its frame. noinline keeps the array in
// a frame of its own, and the volatile writes at both ends and in the middle keep the array from
// being dropped.
template <size_t PAD>
__attribute__((noinline)) void FrameBelow()
{
    volatile char pad[PAD];
    pad[0] = 1;
    pad[PAD - 1] = 1;
    RF frame("Deep");
    pad[PAD / 2] = pad[0];
}

// Reads the number that follows prefix in a report message. A message with another prefix gives
// -1, which fails the range checks.
long Depth(const std::string& message, const char* prefix)
{
    return message.compare(0, strlen(prefix), prefix) == 0 ? atol(message.c_str() + strlen(prefix)) : -1;
}

}  // namespace

// Depths are measured from outer. 1000 stays below 65536. 70000 enters the band from 65536 to
// 81920 and warns. 79000 is expected to stay in that band. 83000 enters the next band and warns
// again. The third event is the outer frame's trace of its deepest use, which must be below 6 ×
// 16384 = 98304.
TEST_F(ActiveFrames, WarnOncePerBandOf16384BytesBeyond65536)
{
    {
        RF outer("Outer");
        FrameBelow<1000>();
        FrameBelow<70000>();
        FrameBelow<79000>();
        FrameBelow<83000>();
    }
    std::vector<CAPTURED_EVENT> reports = EventsOf("STACK");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].code, TRACE_WARNING);
    long first = Depth(reports[0].message, "Stack is now at: ");
    EXPECT_GE(first, 70000);
    EXPECT_LT(first, 81920);
    EXPECT_EQ(reports[0].function, "Deep");
    long second = Depth(reports[1].message, "Stack is now at: ");
    EXPECT_GE(second, 83000);
    EXPECT_EQ(reports[2].code, TRACE_TRACE);
    // The outermost frame tells the deepest use, which includes the frames
    // the last warning opened itself.
    long deepest = Depth(reports[2].message, "Max stack size was: ");
    EXPECT_GE(deepest, second);
    EXPECT_LT(deepest, 5 * 16384 + 16384);
}
