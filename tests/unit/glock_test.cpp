// Locks: GCS_LOCK's slow-wait, timeout and long-hold reports, re-entry by
// the owner, the spin section, the debug section's try-lock, the plain
// lock, byte-range file locks (within the process and against a child
// process) and the resource-leak report.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "debug.h"
#include "gdebuginit.h"
#include "glock.h"
#include "gstring.h"
#include "initialised_library.h"
#include "port/gport.h"
#include "rf.h"
#include "scratch.h"
#include "test_clock.h"
#include "trace_capture.h"

namespace {

// Holds a section on another thread until the test lets it go; the test's
// clock may move on first, as if the hold had lasted that long.
class SECTION_HOLDER {
public:
    // The constructor returns only after the worker thread has entered the section, so the caller
    // always starts against a held section. m_threadId is stored before m_entered, so ThreadId is
    // valid by then.
    explicit SECTION_HOLDER(GCS& section)
        : m_thread([this, &section] {
              section.Enter();
              m_threadId = PortCurrentThreadId();
              m_entered = true;
              // Spins, not blocks, until Release, so the hold lasts exactly as long as the test
              // wants.
              while (!m_release)
                  std::this_thread::yield();
              section.Leave();
          })
    {
        while (!m_entered)
            std::this_thread::yield();
    }
    // Releases before joining, because the worker spins until m_release is set and the join would
    // never end otherwise.
    ~SECTION_HOLDER()
    {
        Release();
        m_thread.join();
    }
    uint32_t ThreadId() const { return m_threadId; }
    void Release() { m_release = true; }
    // Lets go once a waiter has taken its start time from the test clock,
    // `milliseconds` of which pass first.
    std::thread ReleaseAfterWaiterStarts(int64_t milliseconds)
    {
        // Waits until the clock has been read once, that is, until the waiter has its start time,
        // and then advances the clock before releasing. For example, with 200 the waiter's
        // measured wait is exactly 200 ms of test time, whatever the real delay.
        return std::thread([this, milliseconds] {
            EXPECT_TRUE(TEST_CLOCK::WaitForReads(1));
            TEST_CLOCK::Advance(milliseconds);
            Release();
        });
    }

private:
    std::atomic<bool> m_entered{false};
    std::atomic<bool> m_release{false};
    std::atomic<uint32_t> m_threadId{0};
    // Declared last, so the atomics above are constructed before the thread starts and reads them.
    std::thread m_thread;
};

// The section lets its owner pass, so whether it is held can only be seen from a fresh thread.
// TryEnter does not wait, and the section is left again only if it was entered.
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

// Gives a thread that was just told to go plenty of chances to run (it
// must not get anywhere before the test's next step).
void LetOthersRun()
{
    // This is a count of yields, not a time limit, so a later "not entered" check is a strong hint
    // rather than a proof.
    for (int i = 0; i < 2000; ++i)
        std::this_thread::yield();
}

// Reports arrive as structured events; the library is initialised so that
// call chains exist.
class Locks : public InitialisedLibrary {
protected:
    const char* ProgramName() const override { return "glock_test"; }
};

}  // namespace

// ----------------------------------------------------------------- GCS_LOCK

TEST_F(Locks, SlowWaitIsReportedOnceTheLockIsObtained)
{
    // Installs the test clock as the tick source of GCS for this test, so wait and hold times are
    // set by Advance alone.
    TEST_CLOCK clock(GCSSetTickSource);
    GCS section;
    // A wait above 50 ms is reported; the 200 ms wait below crosses it.
    section.SetWaitThreshold(50);
    SECTION_HOLDER holder(section);
    std::thread releaser = holder.ReleaseAfterWaiterStarts(200);
    {
        GCS_LOCK lock(&section, 0, true, GSTRING("reading the list"));
        // Joined inside the lock's scope: the constructor has already returned with the section,
        // so the releaser has finished its Advance.
        releaser.join();
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_EQ(lock.GetWaitTime(), 200u);
        std::vector<CAPTURED_EVENT> reports = EventsOf("GCS_LOCK");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].code, TRACE_ERROR);
        EXPECT_EQ(reports[0].function, "GCS_LOCK::Lock");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(reports[0].message, match,
                                     std::regex("EnterCriticalSection took ([0-9]+) ms, the owning thread id was "
                                                "([0-9]+)\\. Context: reading the list")))
            << reports[0].message;
        EXPECT_EQ(std::stoul(match[1]), 200u);
        // The report names the thread that held the section while the waiter waited.
        EXPECT_EQ(std::stoul(match[2]), holder.ThreadId());
    }
}

TEST_F(Locks, SlowWaitReportIsOffWithAThresholdOfZero)
{
    TEST_CLOCK clock(GCSSetTickSource);
    GCS section;
    // A threshold of zero turns the report off, but GetWaitTime still gives the measured 100 ms.
    section.SetWaitThreshold(0);
    SECTION_HOLDER holder(section);
    std::thread releaser = holder.ReleaseAfterWaiterStarts(100);
    GCS_LOCK lock(&section);
    releaser.join();
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_EQ(lock.GetWaitTime(), 100u) << "the wait was measured";
    EXPECT_TRUE(EventsOf("GCS_LOCK").empty());
}

TEST_F(Locks, LongHoldIsReportedAtUnlock)
{
    TEST_CLOCK clock(GCSSetTickSource);
    GCS section;
    // Holds longer than 30 ms are reported when the lock is let go.
    section.SetHoldThreshold(30);
    {
        GCS_LOCK exactly(&section, 0, true, GSTRING("at the threshold"));
        TEST_CLOCK::Advance(30);
    }
    // A hold of exactly 30 ms is not reported, so the comparison is strictly greater than.
    EXPECT_TRUE(EventsOf("GCS_LOCK").empty()) << "a hold of the threshold itself is not reported";
    GCS_LOCK lock(&section, 0, true, GSTRING("writing"));
    TEST_CLOCK::Advance(80);
    // The report comes from Unlock itself, not the destructor; 80 ms exceeds the threshold of 30.
    lock.Unlock();
    EXPECT_FALSE(lock.IsLocked());
    std::vector<CAPTURED_EVENT> reports = EventsOf("GCS_LOCK");
    ASSERT_EQ(reports.size(), 1u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(reports[0].message, match,
                                 std::regex("Critical section was detained for ([0-9]+) ms\\. Context: writing")))
        << reports[0].message;
    EXPECT_EQ(std::stoul(match[1]), 80u);
    // After Unlock the section is really free to another thread.
    EXPECT_TRUE(EnteredFromAnotherThread(section));
    lock.Unlock();
    // A second Unlock neither leaves the section again nor adds a report.
    EXPECT_EQ(EventsOf("GCS_LOCK").size(), 1u) << "a second unlock does nothing";
}

TEST_F(Locks, TimeoutGivesUpWithoutTheLockAndReportsWhenAsked)
{
    struct ROW {
        bool report;
        size_t reports;
    };
    // The same timeout is run with reporting on and off; each row clears the capture first, so
    // counts do not carry over from the previous row.
    for (const ROW& row : {ROW{true, 1}, ROW{false, 0}}) {
        TRACE_CAPTURE::Clear();
        GCS section;
        section.SetHoldThreshold(0);     // a hold, if any, would be reported too
        SECTION_HOLDER holder(section);  // held until the lock gave up
        // A timeout of 100 with the section held for the whole call, so the constructor gives up
        // and returns unlocked.
        GCS_LOCK lock(&section, 100, row.report, GSTRING("ctx"));
        EXPECT_FALSE(lock.IsLocked());
        // Unlocking a lock that never got the section must add nothing; with a hold threshold of
        // zero, any hold it recorded would show as an extra report.
        lock.Unlock();
        holder.Release();
        std::vector<CAPTURED_EVENT> reports = EventsOf("GCS_LOCK");
        ASSERT_EQ(reports.size(), row.reports) << row.report;
        if (row.report) {
            // The timeout report names the holder's thread id and the context.
            EXPECT_EQ(reports[0].message, "EnterCriticalSection took to long. The owning thread id was " +
                                              std::to_string(holder.ThreadId()) + ". Context: ctx");
        }
    }
}

TEST_F(Locks, OwnerPassesWithoutEnteringAgainButItsHoldStillCounts)
{
    TEST_CLOCK clock(GCSSetTickSource);
    GCS section;
    section.SetHoldThreshold(20);
    // The outer lock takes the section; the inner one on the same thread finds it owned.
    GCS_LOCK outer(&section, 0, true, GSTRING("outer"));
    {
        GCS_LOCK inner(&section, 0, true, GSTRING("inner"));
        EXPECT_TRUE(inner.IsLocked()) << "the owner counts as locked";
        // The owner passes at once, so its wait is zero.
        EXPECT_EQ(inner.GetWaitTime(), 0u);
        TEST_CLOCK::Advance(50);
    }
    // The inner lock left nothing when it ended: the section stays held, because the outer lock
    // still has it.
    EXPECT_FALSE(EnteredFromAnotherThread(section)) << "the inner lock left nothing the outer holds";
    std::vector<CAPTURED_EVENT> reports = EventsOf("GCS_LOCK");
    ASSERT_EQ(reports.size(), 1u);
    // The inner lock's 50 ms hold is still measured and reported with its own context, though it
    // never entered.
    EXPECT_EQ(reports[0].message, "Critical section was detained for 50 ms. Context: inner");
    outer.Unlock();
    // Only the outer Unlock frees the section for other threads.
    EXPECT_TRUE(EnteredFromAnotherThread(section));
}

TEST_F(Locks, LockOnAnAttachedObjectOrWithoutSectionDoesNothing)
{
    GCS first, second;
    GCS_LOCK lock(&first);
    // A lock that already holds a section ignores a second Lock call, so the second section stays
    // free.
    lock.Lock(&second, 0, true);
    EXPECT_TRUE(EnteredFromAnotherThread(second)) << "already locked: the second section is not taken";
    lock.Unlock();

    // A null section is accepted and gives an unlocked lock.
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
            // Each increment reads, yields and writes back. Without mutual exclusion another
            // thread could write between the read and the write, and updates would be lost,
            // leaving the total below 4 × 2000 = 8000.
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
    // The word starts at 1, which is not the comparand 0, so the waiter cannot enter until the
    // main thread writes 0.
    volatile int32_t word = 1;  // held by someone else
    std::atomic<bool> started{false}, entered{false}, released{false}, enteredAfterRelease{false};
    std::atomic<int32_t> seenInside{0};
    std::thread waiter([&] {
        started = true;
        // As the test shows, this waits until the word equals the comparand 0, holds 7 in it while
        // inside, and writes 0 back when the section ends.
        GINTERLOCKED_SECTION section(&word, 7, 0);
        enteredAfterRelease = released.load();
        seenInside = word;
        entered = true;
    });
    while (!started)
        std::this_thread::yield();
    LetOthersRun();
    EXPECT_FALSE(entered) << "the word never held the comparand";
    // Set before the exchange, so a waiter that saw released == true could only have entered after
    // the word was freed.
    released = true;
    PortInterlockedExchange(&word, 0);
    waiter.join();
    EXPECT_TRUE(entered);
    EXPECT_TRUE(enteredAfterRelease) << "entered while the word was held";
    // Inside the section the word holds the value given as the second argument.
    EXPECT_EQ(seenInside, 7);
    // After the section ends, the comparand is back in the word.
    EXPECT_EQ(word, 0);
}

// --------------------------------------------------------- GCS_DEBUG_LOCKER

TEST_F(Locks, DebugLockerNamesTheOwnerWhenItIsRefused)
{
    GCS_DEBUG section;
    // Puts "Owner::Work" on this thread's call chain, so the refusal report can show the owner's
    // stack.
    RF frame("Owner::Work");
    GCS_DEBUG_LOCKER owner(section);
    ASSERT_TRUE(owner.Success());
    bool refused = false;
    // GCS_DEBUG_LOCKER does not wait: another thread's attempt fails at once while the owner holds
    // the section.
    std::thread([&] {
        GCS_DEBUG_LOCKER other(section);
        refused = !other.Success();
    }).join();
    EXPECT_TRUE(refused);
    std::vector<CAPTURED_EVENT> reports = EventsOf("GCS_DEBUG");
    // A refusal gives three reports: the owner's thread id, the time it obtained the section, and
    // its stack trace.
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
        // Ended without Success or Succeeded ever being called, so the destructor asserts with the
        // text of the member that tracks the check.
        GCS_DEBUG_LOCKER unchecked(section);
        PortSetLastError(0);
    }
    std::vector<CAPTURED_EVENT> reports = EventsOf("GCS_DEBUG");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, TRACE_ASSERT);
    EXPECT_EQ(reports[0].message, "TEXT:'m_bSuccessChecked'");
    bool succeeded = false;
    // The unchecked locker still let go of the section, so a later thread gets it.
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
    std::atomic<bool> otherStarted{false}, otherIn{false}, unlocked{false}, inAfterUnlock{false};
    std::thread other;
    {
        // GCS_LOCK_DBG blocks rather than trying, unlike GCS_DEBUG_LOCKER.
        GCS_LOCK_DBG lock(section);
        {
            // The owner passes through without entering again, so leaving this scope does not free
            // the section.
            GCS_LOCK_DBG again(section);  // the owner: nothing entered
        }
        other = std::thread([&] {
            otherStarted = true;
            GCS_LOCK_DBG wait(section);
            inAfterUnlock = unlocked.load();
            otherIn = true;
        });
        while (!otherStarted)
            std::this_thread::yield();
        LetOthersRun();
        EXPECT_FALSE(otherIn) << "the inner lock left the section held";
        // Set before Unlock, so inAfterUnlock proves the other thread got in only after the
        // unlock.
        unlocked = true;
        lock.Unlock();
        other.join();
        EXPECT_TRUE(otherIn);
        EXPECT_TRUE(inAfterUnlock) << "the other thread entered while the section was held";
    }
    // The earlier Unlock was the only leave: the section is free and the destructor did not leave
    // again.
    EXPECT_TRUE(EnteredFromAnotherThread(section));
}

// ----------------------------------------------------------------- GFILELOCK

namespace {

// A file object as GFIO offers it.
struct HANDLE_OWNER {
    // GFILELOCK is given this object at one call site and a bare HANDLE at another.
    HANDLE handle;
    HANDLE GetHandle() const { return handle; }
};

HANDLE OpenShared(const std::string& path)
{
    // Opens read-write with read and write sharing, so two handles, or two processes, can hold the
    // same file at once; OPEN_ALWAYS creates it when missing.
    return PortCreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL);
}

// Takes a range on another thread and tells when it has it; whether that
// came before the test let the other holder go is recorded at the grant.
class RANGE_TAKER {
public:
    RANGE_TAKER(HANDLE file, bool exclusive, uint32_t offset, uint32_t length)
        : m_thread([=] {
              m_started = true;
              GFILELOCK lock(exclusive, file, offset, length);
              // Read right after the lock constructor returns, so it records whether the grant
              // came before the test called Releasing.
              m_grantedBeforeRelease = !m_released;
              m_granted = lock.IsLocked();
              // Keeps the range until the destructor, so the lock lasts for the whole check.
              while (!m_end)
                  std::this_thread::yield();
          })
    {
        while (!m_started)
            std::this_thread::yield();
    }
    ~RANGE_TAKER()
    {
        m_end = true;
        m_thread.join();
    }
    // Called just before the other holder lets go.
    void Releasing() { m_released = true; }
    bool Granted() const { return m_granted; }
    bool GrantedBeforeRelease() const { return m_grantedBeforeRelease; }
    // Waits for the grant (a hang guard of a minute).
    bool WaitForGrant()
    {
        // Polls in 1 ms sleeps, up to 60000 of them, and returns false only if the grant never
        // came.
        for (int waited = 0; !m_granted && waited < 60000; ++waited)
            PortSleep(1);
        return m_granted;
    }

private:
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_released{false};
    std::atomic<bool> m_grantedBeforeRelease{false};
    std::atomic<bool> m_granted{false};
    std::atomic<bool> m_end{false};
    // Declared last for the same reason as in SECTION_HOLDER: all flags exist before the thread
    // reads them.
    std::thread m_thread;
};

// Checks one taker against a holder that the test lets go with release():
// a taker that must wait is granted only after the release, one that need
// not wait is granted while the holder still has its range.
template <class RELEASE>
void CheckTaker(RANGE_TAKER& taker, bool waits, RELEASE release, const std::string& label)
{
    // A taker that must wait gets time to run and must still have no grant; one that need not wait
    // must be granted while the holder still holds its range.
    if (waits) {
        LetOthersRun();
        EXPECT_FALSE(taker.Granted()) << label;
    } else {
        EXPECT_TRUE(taker.WaitForGrant()) << label;
    }
    // Marked before release() so that any grant after the release sees m_released set; the final
    // check then tells the two cases apart.
    taker.Releasing();
    release();
    EXPECT_TRUE(taker.WaitForGrant()) << label << ": granted once the holder let go";
    EXPECT_EQ(taker.GrantedBeforeRelease(), !waits) << label;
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
    // Only two shared locks coexist on one range; a lock at offset 1024 of length 1024 covers
    // bytes 1024 to 2047 and does not meet the held 0 to 1023.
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
            // Kept in a unique_ptr so the release step can destroy it, which lets go of the range,
            // while the taker is still waiting.
            auto held = std::make_unique<GFILELOCK>(row.firstExclusive, file, 0, 1024);
            ASSERT_TRUE(held->IsLocked()) << row.label;
            // Built after the holder has its range; a taker in a waiting row blocks in its own
            // thread.
            RANGE_TAKER taker(second, row.secondExclusive, row.secondOffset, 1024);
            CheckTaker(
                taker, row.waits, [&] { held.reset(); }, row.label);
        }
        // The taker's scope has ended, so its thread has let go of its lock before either handle
        // is closed.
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
        // Both handles are read-only; the taker always asks for the other mode, so one of the two
        // locks is exclusive and the taker must wait in both rows.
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
            CheckTaker(
                taker, true, [&] { held.reset(); }, firstExclusive ? "exclusive first" : "shared first");
        }
        PortCloseHandle(first);
        PortCloseHandle(second);
    }
}

TEST_F(FileLock, ReportsAFailedLock)
{
    TRACE_CAPTURE trace;
    // Both locks are given an invalid handle, so neither can be taken and each traces its own
    // failure line.
    GFILELOCK exclusive(true, INVALID_HANDLE_VALUE, 0, 1024);
    GFILELOCK shared(false, INVALID_HANDLE_VALUE, 0, 1024);
    EXPECT_FALSE(exclusive.IsLocked());
    EXPECT_FALSE(shared.IsLocked());
    EXPECT_EQ(trace.Joined(), "Error in : [GREG] Unable to lock file for exclusive access\r\n\r\n\r\n"
                              "Error in : [GREG] Unable to lock file for shared access\r\n\r\n\r\n");
}

// The child of ExcludesAnotherProcess: takes the range of the file (args:
// the file, "exclusive" or "shared"), tells so with "<file>.held" and holds
// it until "<file>.release" appears.
TEST_CHILD_MODE(hold_range)
{
    // The exit codes tell the parent where the child stopped: 2 for the wrong argument count, 3
    // when the file does not open, 4 when the lock fails and 5 when the release file never
    // appears.
    if (args.size() != 2)
        return 2;
    const std::string& path = args[0];
    HANDLE file = OpenShared(path);
    if (file == INVALID_HANDLE_VALUE)
        return 3;
    int code = 0;
    {
        GFILELOCK lock(args[1] == "exclusive", file, 0, 1024);
        if (!lock.IsLocked())
            code = 4;
        // Written even when the lock failed, so the parent is not left waiting; exit code 4 then
        // reports the failure.
        std::ofstream(path + ".held").put('1');
        if (!WaitForFile(path + ".release"))
            code = 5;
    }
    PortCloseHandle(file);
    return code;
}

TEST_F(FileLock, ExcludesAnotherProcess)
{
    struct ROW {
        const char* child;
        bool parentExclusive;
        bool waits;
    };
    // The same conflict rules as within one process: only shared against shared needs no wait.
    const ROW rows[] = {
        {"exclusive", true, true},
        {"exclusive", false, true},
        {"shared", true, true},
        {"shared", false, false},
    };
    int round = 0;
    for (const ROW& row : rows) {
        const std::string label = std::string(row.child) + (row.parentExclusive ? " / exclusive" : " / shared");
        // Each row gets its own file, so ".held" and ".release" files left by an earlier row
        // cannot satisfy this one.
        const std::string path = Path("child" + std::to_string(round++) + ".reg");
        WriteBytes(path, std::string(2048, 'c'));
        CHILD_PROCESS child("hold_range", {path, row.child});
        ASSERT_TRUE(child.Start()) << label;
        const bool held = WaitForFile(path + ".held");
        EXPECT_TRUE(held) << label;
        HANDLE file = OpenShared(path);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        {
            RANGE_TAKER taker(file, row.parentExclusive, 0, 1024);
            // If the child never signalled, the release file is still written so that the child
            // can end and Wait does not hang.
            if (held)
                CheckTaker(
                    taker, row.waits, [&] { std::ofstream(path + ".release").put('1'); }, label);
            else
                std::ofstream(path + ".release").put('1');
        }
        PortCloseHandle(file);
        const CHILD_RESULT result = child.Wait();
        EXPECT_TRUE(result.ended) << label;
        // The child's output is shown on failure, and its exit code tells which step failed.
        EXPECT_EQ(result.exitCode, 0u) << label << "\n" << result.output;
    }
}

// ---------------------------------------------------------- resource leaks

TEST(ResourceLeaks, ReportTheSitesOfKindsWithAMessageThenForgetThem)
{
    // The capture object takes the report text only for this test's scope.
    TRACE_CAPTURE trace;
    ResourceLeakReport();
    // With nothing registered, the report writes nothing.
    EXPECT_EQ(trace.Joined(), "") << "no table, no report";

    const long allocated = ResourceLeakRegister(2, 0, "GREG::Open");
    ResourceLeakRegister(8, 0, "silent kind");
    const long painted = ResourceLeakRegister(5, 0, "WND::OnPaint");
    ResourceLeakRegister(11, 0, "unknown kind");
    ResourceLeakRegister(9, 0, "WND::Draw");
    // Frees the slot of WND::OnPaint; the next registration reuses it, as the following check
    // shows.
    ResourceLeakRelease(painted);
    EXPECT_GE(allocated, 0);
    EXPECT_EQ(ResourceLeakRegister(10, 0, "WND::GetDC"), painted) << "a released entry is taken again";
    // Only three of the five live entries give a line: the kinds used with "silent kind" and
    // "unknown kind" print nothing. The lines follow the slots, so WND::GetDC comes second, in the
    // slot WND::OnPaint freed.
    ResourceLeakReport();
    EXPECT_EQ(trace.Joined(), "Error! Something allocated (global heap) in GREG::Open\r\n"
                              "Error! Device context fetched in WND::GetDC\r\n"
                              "Error! Device context created in WND::Draw\r\n");
    trace.Clear();
    // A report forgets what it listed, so a second report right after is empty.
    ResourceLeakReport();
    EXPECT_EQ(trace.Joined(), "");
}

TEST(ResourceLeaks, TableHoldsAtMost3000Entries)
{
    // Fills every slot with a kind that the report does not print.
    for (int i = 0; i < RESOURCE_LEAK_INDICES; ++i)
        ASSERT_GE(ResourceLeakRegister(8, i, "site"), 0) << i;
    // Once the table is full, registering returns -1 and adds no entry.
    EXPECT_EQ(ResourceLeakRegister(2, 0, "one too many"), -1);
    TRACE_CAPTURE trace;
    ResourceLeakReport();
    // Nothing is printed: the full table holds only the silent kind, and the refused entry was
    // never stored.
    EXPECT_EQ(trace.Joined(), "");
}
