// Locks: GCS_LOCK's slow-wait, timeout and long-hold reports, re-entry by
// the owner, the spin section, the debug section's try-lock, the plain
// lock, byte-range file locks (within the process and against a child
// process) and the resource-leak report.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "debug.h"
#include "diag_capture.h"
#include "gdebuginit.h"
#include "glock.h"
#include "gstring.h"
#include "port/gport.h"
#include "rf.h"
#include "scratch.h"

namespace {

void Sleep(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Holds a section on another thread for a while.
class SECTION_HOLDER {
public:
    SECTION_HOLDER(GCS& section, int milliseconds)
        : m_thread([this, &section, milliseconds] {
              section.Enter();
              m_threadId = PortCurrentThreadId();
              m_entered = true;
              Sleep(milliseconds);
              section.Leave();
          })
    {
        while (!m_entered)
            std::this_thread::yield();
    }
    ~SECTION_HOLDER() { m_thread.join(); }
    uint32_t ThreadId() const { return m_threadId; }

private:
    std::atomic<bool> m_entered{false};
    std::atomic<uint32_t> m_threadId{0};
    std::thread m_thread;
};

bool EnteredFromAnotherThread(GCS& section)
{
    bool entered = false;
    std::thread([&] {
        entered = section.TryEnter();
        if (entered)
            section.Leave();
    }).join();
    return entered;
}

// Reports arrive as structured events; the library is initialised so that
// call chains exist.
class Locks : public TraceSinks {
protected:
    void SetUp() override
    {
        TraceSinks::SetUp();
        const TRACE_MODULE module = {nullptr, nullptr, nullptr, nullptr, DIAG_CAPTURE::Event};
        ASSERT_TRUE(GDebugInitialize(&module, "glock_test"));
    }
    void TearDown() override
    {
        GDebugShutdown();
        DebugSetModuleName("");
        TraceSinks::TearDown();
    }
    static std::vector<CAPTURED_EVENT> EventsOf(const char* module) { return DIAG_CAPTURE::EventsOf(module); }
};

}  // namespace

// ----------------------------------------------------------------- GCS_LOCK

TEST_F(Locks, SlowWaitIsReportedOnceTheLockIsObtained)
{
    GCS section;
    section.SetWaitThreshold(50);
    SECTION_HOLDER holder(section, 200);
    {
        GCS_LOCK lock(&section, 0, true, GSTRING("reading the list"));
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_GT(lock.GetWaitTime(), 50u);
        std::vector<CAPTURED_EVENT> reports = EventsOf("GCS_LOCK");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].code, TRACE_ERROR);
        EXPECT_EQ(reports[0].function, "GCS_LOCK::Lock");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(reports[0].message, match,
                                     std::regex("EnterCriticalSection took ([0-9]+) ms, the owning thread id was "
                                                "([0-9]+)\\. Context: reading the list")))
            << reports[0].message;
        EXPECT_EQ(std::stoul(match[1]), lock.GetWaitTime());
        EXPECT_EQ(std::stoul(match[2]), holder.ThreadId());
    }
}

TEST_F(Locks, SlowWaitReportIsOffWithAThresholdOfZero)
{
    GCS section;
    section.SetWaitThreshold(0);
    SECTION_HOLDER holder(section, 100);
    GCS_LOCK lock(&section);
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_TRUE(EventsOf("GCS_LOCK").empty());
}

TEST_F(Locks, LongHoldIsReportedAtUnlock)
{
    GCS section;
    section.SetHoldThreshold(30);
    GCS_LOCK lock(&section, 0, true, GSTRING("writing"));
    Sleep(80);
    lock.Unlock();
    EXPECT_FALSE(lock.IsLocked());
    std::vector<CAPTURED_EVENT> reports = EventsOf("GCS_LOCK");
    ASSERT_EQ(reports.size(), 1u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(reports[0].message, match,
                                 std::regex("Critical section was detained for ([0-9]+) ms\\. Context: writing")))
        << reports[0].message;
    EXPECT_GE(std::stoul(match[1]), 30u);
    EXPECT_TRUE(EnteredFromAnotherThread(section));
    lock.Unlock();
    EXPECT_EQ(EventsOf("GCS_LOCK").size(), 1u) << "a second unlock does nothing";
}

TEST_F(Locks, TimeoutGivesUpWithoutTheLockAndReportsWhenAsked)
{
    struct ROW {
        bool report;
        size_t reports;
    };
    for (const ROW& row : {ROW{true, 1}, ROW{false, 0}}) {
        DIAG_CAPTURE::Clear();
        GCS section;
        section.SetHoldThreshold(0);  // a hold, if any, would be reported too
        SECTION_HOLDER holder(section, 400);
        GCS_LOCK lock(&section, 100, row.report, GSTRING("ctx"));
        EXPECT_FALSE(lock.IsLocked());
        lock.Unlock();
        std::vector<CAPTURED_EVENT> reports = EventsOf("GCS_LOCK");
        ASSERT_EQ(reports.size(), row.reports) << row.report;
        if (row.report) {
            EXPECT_EQ(reports[0].message, "EnterCriticalSection took to long. The owning thread id was " +
                                              std::to_string(holder.ThreadId()) + ". Context: ctx");
        }
    }
}

TEST_F(Locks, OwnerPassesWithoutEnteringAgainButItsHoldStillCounts)
{
    GCS section;
    section.SetHoldThreshold(20);
    GCS_LOCK outer(&section, 0, true, GSTRING("outer"));
    {
        GCS_LOCK inner(&section, 0, true, GSTRING("inner"));
        EXPECT_TRUE(inner.IsLocked()) << "the owner counts as locked";
        EXPECT_EQ(inner.GetWaitTime(), 0u);
        Sleep(50);
    }
    EXPECT_FALSE(EnteredFromAnotherThread(section)) << "the inner lock left nothing the outer holds";
    std::vector<CAPTURED_EVENT> reports = EventsOf("GCS_LOCK");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].message.find("Context: inner"), std::string::npos) << reports[0].message;
    outer.Unlock();
    EXPECT_TRUE(EnteredFromAnotherThread(section));
}

TEST_F(Locks, LockOnAnAttachedObjectOrWithoutSectionDoesNothing)
{
    GCS first, second;
    GCS_LOCK lock(&first);
    lock.Lock(&second, 0, true);
    EXPECT_TRUE(EnteredFromAnotherThread(second)) << "already locked: the second section is not taken";
    lock.Unlock();

    GCS_LOCK none(nullptr);
    EXPECT_FALSE(none.IsLocked());
}

TEST_F(Locks, SectionExcludesOtherThreads)
{
    GCS section;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                GCS_LOCK lock(&section);
                long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 8000);
}

// ---------------------------------------------------- GINTERLOCKED_SECTION

TEST(InterlockedSection, WaitsForTheComparandAndWritesItBack)
{
    volatile int32_t word = 1;  // held by someone else
    std::atomic<bool> entered{false};
    std::atomic<int32_t> seenInside{0};
    std::thread waiter([&] {
        GINTERLOCKED_SECTION section(&word, 7, 0);
        seenInside = word;
        entered = true;
    });
    Sleep(60);
    EXPECT_FALSE(entered) << "the word never held the comparand";
    PortInterlockedExchange(&word, 0);
    waiter.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(seenInside, 7);
    EXPECT_EQ(word, 0);
}

// --------------------------------------------------------- GCS_DEBUG_LOCKER

TEST_F(Locks, DebugLockerNamesTheOwnerWhenItIsRefused)
{
    GCS_DEBUG section;
    RF frame("Owner::Work");
    GCS_DEBUG_LOCKER owner(section);
    ASSERT_TRUE(owner.Success());
    bool refused = false;
    std::thread([&] {
        GCS_DEBUG_LOCKER other(section);
        refused = !other.Success();
    }).join();
    EXPECT_TRUE(refused);
    std::vector<CAPTURED_EVENT> reports = EventsOf("GCS_DEBUG");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].message, "Tried to enter debug section but section was already owned by thread " +
                                      std::to_string(PortCurrentThreadId()));
    EXPECT_TRUE(std::regex_match(reports[1].message, std::regex("The owner obtained the section at "
                                                                "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}")))
        << reports[1].message;
    EXPECT_EQ(reports[2].message, "The owner thread's stack trace was [Owner::Work->]");
}

TEST_F(Locks, DebugLockerIsFreeAgainAfterItsOwnerAndAssertsAnUncheckedResult)
{
    GCS_DEBUG section;
    {
        GCS_DEBUG_LOCKER unchecked(section);
        PortSetLastError(0);
    }
    std::vector<CAPTURED_EVENT> reports = EventsOf("GCS_DEBUG");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, TRACE_ASSERT);
    EXPECT_EQ(reports[0].message, "TEXT:'m_bSuccessChecked'");
    bool succeeded = false;
    std::thread([&] {
        GCS_DEBUG_LOCKER later(section);
        succeeded = later.Succeeded();
    }).join();
    EXPECT_TRUE(succeeded);
    EXPECT_FALSE(section.Corrupted());
}

// ------------------------------------------------------------- GCS_LOCK_DBG

TEST(PlainLock, OwnerPassesAndOthersWaitUntilUnlock)
{
    GCS section;
    std::atomic<bool> otherIn{false};
    std::thread other;
    {
        GCS_LOCK_DBG lock(section);
        {
            GCS_LOCK_DBG again(section);  // the owner: nothing entered
        }
        other = std::thread([&] {
            GCS_LOCK_DBG wait(section);
            otherIn = true;
        });
        Sleep(50);
        EXPECT_FALSE(otherIn) << "the inner lock left the section held";
        lock.Unlock();
        other.join();
        EXPECT_TRUE(otherIn);
    }
    EXPECT_TRUE(EnteredFromAnotherThread(section));
}

// ----------------------------------------------------------------- GFILELOCK

namespace {

// A file object as GFIO offers it.
struct HANDLE_OWNER {
    HANDLE handle;
    HANDLE GetHandle() const { return handle; }
};

HANDLE OpenShared(const std::string& path)
{
    return PortCreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL);
}

bool WaitFor(const std::string& path, int milliseconds)
{
    for (int waited = 0; waited < milliseconds; waited += 10) {
        if (std::filesystem::exists(path))
            return true;
        Sleep(10);
    }
    return false;
}

// Takes a range on another thread and tells when it has it.
class RANGE_TAKER {
public:
    RANGE_TAKER(HANDLE file, bool exclusive, uint32_t offset, uint32_t length)
        : m_thread([=] {
              GFILELOCK lock(exclusive, file, offset, length);
              m_granted = lock.IsLocked();
              while (!m_release)
                  Sleep(5);
          })
    {
    }
    ~RANGE_TAKER()
    {
        m_release = true;
        m_thread.join();
    }
    // Whether the lock was granted within the time.
    bool GrantedWithin(int milliseconds)
    {
        for (int waited = 0; waited < milliseconds && !m_granted; waited += 5)
            Sleep(5);
        return m_granted;
    }

private:
    std::atomic<bool> m_granted{false};
    std::atomic<bool> m_release{false};
    std::thread m_thread;
};

// The value of "--name=value" on this process's command line.
std::string Argument(const char* name)
{
    std::string line = PortGetCommandLine();
    size_t at = line.find(name);
    if (at == std::string::npos)
        return "";
    at += strlen(name);
    size_t end = line.find(' ', at);
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

class FileLock : public ScratchFolder {};

TEST_F(FileLock, ExcludesAnotherHandleOfTheSameProcess)
{
    struct ROW {
        const char* label;
        bool firstExclusive;
        bool secondExclusive;
        uint32_t secondOffset;
        bool waits;
    };
    const ROW rows[] = {
        {"exclusive, exclusive", true, true, 0, true},
        {"exclusive, shared", true, false, 0, true},
        {"shared, exclusive", false, true, 0, true},
        {"shared, shared", false, false, 0, false},
        {"exclusive, exclusive elsewhere", true, true, 1024, false},
    };
    const std::string path = Path("value.reg");
    WriteBytes(path, std::string(4096, 'v'));
    for (const ROW& row : rows) {
        HANDLE first = OpenShared(path);
        HANDLE second = OpenShared(path);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        ASSERT_NE(second, INVALID_HANDLE_VALUE);
        {
            HANDLE_OWNER file{first};
            auto held = std::make_unique<GFILELOCK>(row.firstExclusive, file, 0, 1024);
            ASSERT_TRUE(held->IsLocked()) << row.label;
            RANGE_TAKER taker(second, row.secondExclusive, row.secondOffset, 1024);
            if (row.waits) {
                EXPECT_FALSE(taker.GrantedWithin(150)) << row.label;
            }
            else {
                EXPECT_TRUE(taker.GrantedWithin(5000)) << row.label;
            }
            held.reset();
            EXPECT_TRUE(taker.GrantedWithin(5000)) << row.label << ": granted once the first let go";
        }
        PortCloseHandle(first);
        PortCloseHandle(second);
    }
}

TEST_F(FileLock, ExclusiveOnHandlesOpenedForReading)
{
    // LockFileEx locks any handle; POSIX write locks need a writable one.
    const std::string path = Path("value.reg");
    WriteBytes(path, std::string(4096, 'v'));
    for (bool firstExclusive : {true, false}) {
        SCOPED_TRACE(firstExclusive ? "exclusive first" : "shared first");
        HANDLE first = PortCreateFile(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL);
        HANDLE second = PortCreateFile(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        ASSERT_NE(second, INVALID_HANDLE_VALUE);
        {
            HANDLE_OWNER file{first};
            auto held = std::make_unique<GFILELOCK>(firstExclusive, file, 0, 1024);
            ASSERT_TRUE(held->IsLocked());
            RANGE_TAKER taker(second, !firstExclusive, 0, 1024);
            EXPECT_FALSE(taker.GrantedWithin(150));
            held.reset();
            EXPECT_TRUE(taker.GrantedWithin(5000)) << "granted once the first let go";
        }
        PortCloseHandle(first);
        PortCloseHandle(second);
    }
}

TEST_F(FileLock, ReportsAFailedLock)
{
    TraceCapture trace;
    GFILELOCK exclusive(true, INVALID_HANDLE_VALUE, 0, 1024);
    GFILELOCK shared(false, INVALID_HANDLE_VALUE, 0, 1024);
    EXPECT_FALSE(exclusive.IsLocked());
    EXPECT_FALSE(shared.IsLocked());
    EXPECT_EQ(trace.Text(),
              "Error in : [GREG] Unable to lock file for exclusive access\r\n\r\n\r\n"
              "Error in : [GREG] Unable to lock file for shared access\r\n\r\n\r\n");
}

// Run only as the child of CrossProcess below: holds the range until told.
TEST(FileLockChild, DISABLED_HoldTheRangeUntilReleased)
{
    const std::string path = Argument("--lock-file=");
    ASSERT_FALSE(path.empty());
    HANDLE file = OpenShared(path);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    {
        GFILELOCK lock(Argument("--lock-mode=") == "exclusive", file, 0, 1024);
        ASSERT_TRUE(lock.IsLocked());
        std::ofstream(path + ".held").put('1');
        EXPECT_TRUE(WaitFor(path + ".release", 30000));
    }
    PortCloseHandle(file);
}

TEST_F(FileLock, ExcludesAnotherProcess)
{
    struct ROW {
        const char* child;
        bool parentExclusive;
        bool waits;
    };
    const ROW rows[] = {
        {"exclusive", true, true},
        {"exclusive", false, true},
        {"shared", true, true},
        {"shared", false, false},
    };
    char self[MAX_PATH];
    ASSERT_GT(PortGetModuleFileName(self, sizeof self), 0u);
    int round = 0;
    for (const ROW& row : rows) {
        const std::string label = std::string(row.child) + (row.parentExclusive ? " / exclusive" : " / shared");
        const std::string path = Path("child" + std::to_string(round++) + ".reg");
        WriteBytes(path, std::string(2048, 'c'));
        const std::string command = std::string("\"") + self +
                                    "\" --gtest_also_run_disabled_tests --gtest_brief=1"
                                    " --gtest_filter=FileLockChild.DISABLED_HoldTheRangeUntilReleased --lock-file=" +
                                    path + " --lock-mode=" + row.child;
        PORT_STARTUP startup = {};
        PORT_PROCESS child = {};
        ASSERT_TRUE(PortCreateProcess(command.c_str(), nullptr, &startup, &child)) << PortGetLastError();
        bool held = WaitFor(path + ".held", 30000);
        EXPECT_TRUE(held) << label;
        HANDLE file = OpenShared(path);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        {
            RANGE_TAKER taker(file, row.parentExclusive, 0, 1024);
            if (held) {
                if (row.waits) {
                    EXPECT_FALSE(taker.GrantedWithin(200)) << label;
                }
                else {
                    EXPECT_TRUE(taker.GrantedWithin(5000)) << label;
                }
            }
            std::ofstream(path + ".release").put('1');
            EXPECT_TRUE(taker.GrantedWithin(30000)) << label << ": granted once the child let go";
        }
        PortCloseHandle(file);
        ASSERT_TRUE(PortWaitForProcess(child.process, 60000));
        DWORD code = 1;
        PortGetExitCodeProcess(child.process, &code);
        EXPECT_EQ(code, 0u) << label;
        PortCloseProcess(&child);
    }
}

// ---------------------------------------------------------- resource leaks

TEST(ResourceLeaks, ReportTheSitesOfKindsWithAMessageThenForgetThem)
{
    TraceCapture trace;
    ResourceLeakReport();
    EXPECT_EQ(trace.Text(), "") << "no table, no report";

    const long allocated = ResourceLeakRegister(2, 0, "GREG::Open");
    ResourceLeakRegister(8, 0, "silent kind");
    const long painted = ResourceLeakRegister(5, 0, "WND::OnPaint");
    ResourceLeakRegister(11, 0, "unknown kind");
    ResourceLeakRegister(9, 0, "WND::Draw");
    ResourceLeakRelease(painted);
    EXPECT_GE(allocated, 0);
    EXPECT_EQ(ResourceLeakRegister(10, 0, "WND::GetDC"), painted) << "a released entry is taken again";
    ResourceLeakReport();
    EXPECT_EQ(trace.Text(),
              "Error! Something allocated (global heap) in GREG::Open\r\n"
              "Error! Device context fetched in WND::GetDC\r\n"
              "Error! Device context created in WND::Draw\r\n");
    trace.Clear();
    ResourceLeakReport();
    EXPECT_EQ(trace.Text(), "");
}

TEST(ResourceLeaks, TableHoldsAtMost3000Entries)
{
    for (int i = 0; i < RESOURCE_LEAK_INDICES; ++i)
        ASSERT_GE(ResourceLeakRegister(8, i, "site"), 0) << i;
    EXPECT_EQ(ResourceLeakRegister(2, 0, "one too many"), -1);
    TraceCapture trace;
    ResourceLeakReport();
    EXPECT_EQ(trace.Text(), "");
}
