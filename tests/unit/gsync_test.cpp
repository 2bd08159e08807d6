// Sync objects: events, re-entrant mutexes with owner and abandonment, the
// scoped mutex guard, the reports of failed calls; and the port's handles
// under them (invalid and closed handles, thread handles).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gsync.h"
#include "port/gport.h"
#include "port/gport_sync.h"
#include "port_check.h"
#include "trace_capture.h"

namespace {

class GSyncTest : public TraceSinks {
protected:
    void SetUp() override
    {
        TraceSinks::SetUp();
        CaptureEvents();
    }
    void TearDown() override
    {
        PortClearFaults();
        TraceSinks::TearDown();
    }
    static int CountMessage(const std::string& module, const std::string& part)
    {
        int count = 0;
        for (const CAPTURED_EVENT& event : TRACE_CAPTURE::EventsOf(module.c_str()))
            if (event.message.find(part) != std::string::npos)
                ++count;
        return count;
    }
};

TEST_F(GSyncTest, ClosedObjectsAnswerFalseAndReportNothing)
{
    GSyncEvent event;
    GSyncMutex mutex;
    // A default-constructed event and mutex have no handle, so every call below returns false, and
    // none of them may leave a report in the trace.
    EXPECT_EQ(event.GetHandle(), nullptr);
    EXPECT_FALSE(event.WaitForSignal(0));
    EXPECT_FALSE(event.WaitForSignal(60000));  // no handle: no wait at all
    EXPECT_FALSE(event.Set());
    EXPECT_FALSE(event.Reset());
    EXPECT_FALSE(mutex.Release());
    EXPECT_FALSE(mutex.WaitForSignal(100));
    event.Close();
    EXPECT_TRUE(Events().empty());
}

TEST_F(GSyncTest, EventResetModes)
{
    // The secondWait column is the expected result of a zero wait right after a successful one: a
    // manual event stays signalled, while an auto-reset event is cleared by the first wait.
    struct CASE {
        const char* label;
        bool autoReset;
        bool initially;
        bool secondWait;  // a second wait after one success
    } cases[] = {
        {"manual, set later", false, false, true},
        {"manual, initially set", false, true, true},
        {"auto, set later", true, false, false},
        {"auto, initially set", true, true, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.label);
        GSyncEvent event;
        ASSERT_TRUE(event.CreateAnonymous(c.initially, c.autoReset));
        // Checking that the event is unsignalled before Set shows that the later successful wait
        // comes from Set and not from creation.
        if (!c.initially) {
            EXPECT_FALSE(event.WaitForSignal(0));
            EXPECT_TRUE(event.Set());
        }
        EXPECT_TRUE(event.WaitForSignal(0));
        EXPECT_EQ(event.WaitForSignal(0), c.secondWait);
        EXPECT_TRUE(event.Reset());
        // A 10 ms wait must time out after Reset, in both modes.
        EXPECT_FALSE(event.WaitForSignal(10));
    }
    EXPECT_TRUE(Events().empty());  // short time-outs end silently
}

TEST_F(GSyncTest, CreateReplacesThePreviousHandle)
{
    GSyncEvent event;
    ASSERT_TRUE(event.CreateAnonymous(true, false));
    // The raw first handle is kept so it can be probed after CreateAnonymous replaces it.
    void* first = event.GetHandle();
    ASSERT_TRUE(event.CreateAnonymous(false, false));
    EXPECT_FALSE(event.WaitForSignal(0));  // the new, unsignalled event
    // The first handle is closed.
    EXPECT_EQ(PortWaitForSingleObject(first, 0) == PORT_WAIT_OBJECT_0, false);
    event.Close();
    EXPECT_EQ(event.GetHandle(), nullptr);
}

TEST_F(GSyncTest, AWaitingThreadWakesWhenTheEventIsSet)
{
    // The ready event is a handshake: the waiter sets it before blocking, so the main thread calls
    // Set only once the waiter thread is running.
    GSyncEvent event, ready;
    ASSERT_TRUE(event.CreateAnonymous(false, true));
    ASSERT_TRUE(ready.CreateAnonymous(false, false));
    std::atomic<int> result{-1};
    std::atomic<bool> setting{false}, wokeAfterSet{false};
    std::thread waiter([&] {
        ready.Set();
        result = event.WaitForSignal(PORT_INFINITE) ? 1 : 0;
        // setting is stored before Set is called, so reading true here proves that the infinite
        // wait did not return before the event was set.
        wokeAfterSet = setting.load();
    });
    ASSERT_TRUE(ready.WaitForSignal(30000));
    setting = true;
    EXPECT_TRUE(event.Set());
    waiter.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_TRUE(wokeAfterSet) << "the waiter came back before the event was set";
    EXPECT_FALSE(event.WaitForSignal(0));  // auto reset: the waiter took it
}

TEST_F(GSyncTest, MutexIsReentrantForItsOwnerOnly)
{
    GSyncMutex mutex;
    // Created already owned by this thread, so the zero wait below enters a second time and the
    // mutex is now held twice.
    ASSERT_TRUE(mutex.CreateAnonymous(true));
    EXPECT_TRUE(mutex.WaitForSignal(0));  // the owner enters again
    // The probe runs in another thread with a zero time-out and releases the mutex if it got it,
    // so it never changes who owns the mutex.
    auto tryFromOtherThread = [&] {
        bool got = false;
        std::thread other([&] {
            got = mutex.WaitForSignal(0);
            if (got)
                mutex.Release();
        });
        other.join();
        return got;
    };
    EXPECT_FALSE(tryFromOtherThread());
    EXPECT_TRUE(mutex.Release());
    EXPECT_FALSE(tryFromOtherThread());  // still held once
    EXPECT_TRUE(mutex.Release());
    // After two releases nobody owns the mutex, so the other thread acquires it, and its own
    // release leaves the mutex free again.
    EXPECT_TRUE(tryFromOtherThread());
    EXPECT_TRUE(Events().empty());

    // Releasing a mutex one does not own fails with the report.
    EXPECT_FALSE(mutex.Release());
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_NOT_OWNER));
    EXPECT_EQ(CountMessage("GSyncMutex", "ReleaseMutex failed!"), 1);
}

TEST_F(GSyncTest, AbandonedMutexIsAcquiredWithTheReport)
{
    GSyncMutex mutex;
    ASSERT_TRUE(mutex.CreateAnonymous(false));
    // The thread ends while it still owns the mutex, which leaves the mutex abandoned; a failing
    // ASSERT here returns only from the lambda.
    std::thread owner([&] { ASSERT_TRUE(mutex.WaitForSignal(0)); });  // ends holding it
    owner.join();
    // Waiting on an abandoned mutex still counts as acquiring it, and GSync reports the
    // abandonment exactly once.
    EXPECT_TRUE(mutex.WaitForSignal(30000));
    EXPECT_EQ(CountMessage("GSync", "Some thread returned without releasing all owned mutexes"), 1);
    // Now owned normally: released once, taken again without a report.
    EXPECT_TRUE(mutex.Release());
    EXPECT_TRUE(mutex.WaitForSignal(0));
    EXPECT_TRUE(mutex.Release());
    // The count stays at 1: taking the mutex normally after the release adds no new report.
    EXPECT_EQ(CountMessage("GSync", "Some thread returned"), 1);
}

TEST_F(GSyncTest, GuardHoldsTheMutexForItsScope)
{
    GSyncMutex mutex;
    ASSERT_TRUE(mutex.CreateAnonymous(false));
    auto otherGets = [&] {
        bool got = false;
        std::thread other([&] {
            // Each probe tries a zero-time-out guard in another thread; leaving the lambda ends
            // the guard's scope and releases the mutex if it was taken.
            GSyncMutexLock guard(mutex, 0);
            got = guard.IsLocked();
        });
        other.join();
        return got;
    };
    {
        GSyncMutexLock guard(mutex, 1000);
        EXPECT_TRUE(guard.IsLocked());
        EXPECT_FALSE(otherGets());
    }
    EXPECT_TRUE(otherGets());  // released by the guard, and by the other's guard
    EXPECT_TRUE(otherGets());
    GSyncMutex closed;
    // A guard on a mutex that was never created holds nothing.
    GSyncMutexLock nothing(closed, 0);
    EXPECT_FALSE(nothing.IsLocked());
}

TEST_F(GSyncTest, CreationFailuresAreReported)
{
    // This arms one failure of the next event creation, with the given error; the failed
    // CreateAnonymous must report it once under GSyncEvent.
    PortInjectFault(PORT_FAULT::CREATE_EVENT, 1, ERROR_NOT_ENOUGH_MEMORY);
    GSyncEvent event;
    EXPECT_FALSE(event.CreateAnonymous(false, false));
    EXPECT_EQ(CountMessage("GSyncEvent", "CreateEvent failed!"), 1);
    PortInjectFault(PORT_FAULT::CREATE_MUTEX, 1, ERROR_NOT_ENOUGH_MEMORY);
    GSyncMutex mutex;
    EXPECT_FALSE(mutex.CreateAnonymous(false));
    EXPECT_EQ(CountMessage("GSyncMutex", "CreateMutex failed!"), 1);
}

TEST(PortSync, ClosedHandlesFailAsInvalid)
{
    void* event = PortCreateEvent(true, true);
    ASSERT_NE(event, nullptr);
    void* copy = nullptr;
    ASSERT_PORT_OK(PortDuplicateSyncHandle(event, &copy));
    ASSERT_PORT_OK(PortCloseSyncHandle(event));
    // The duplicate keeps the object alive.
    EXPECT_EQ(PortWaitForSingleObject(copy, 0), PORT_WAIT_OBJECT_0);
    ASSERT_PORT_OK(PortCloseSyncHandle(copy));
#if !defined(_WIN32)
    // Windows may hand the same value out again at once; POSIX never reuses
    // it while another object lives at the address.
    PortSetLastError(0);
    // The last error is cleared first, so the ERROR_INVALID_HANDLE checked next must come from
    // this wait on the closed value.
    EXPECT_EQ(PortWaitForSingleObject(copy, 0), PORT_WAIT_FAILED);
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(PortSetEvent(copy));
    EXPECT_FALSE(PortCloseSyncHandle(copy));
#endif
}

// Thread entry point: it blocks on the event passed as its argument, so the thread lives until the
// test sets that event.
unsigned PORT_THREAD_CALL WaitThenReturn(void* argument)
{
    PortWaitForSingleObject(argument, PORT_INFINITE);
    return 0;
}

TEST(PortSync, ThreadHandleSignalsWhenTheThreadIsGone)
{
    // The process's thread count before the test; at the end it must be the same again, showing
    // that the thread ended and closing its handle left nothing behind.
    const int before = PortCountProcessThreads();
    ASSERT_GT(before, 0);
    void* release = PortCreateEvent(true, false);
    uint32_t id = 0;
    void* thread = PortBeginThread(0, WaitThenReturn, release, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(PortWaitForSingleObject(thread, 0), PORT_WAIT_TIMEOUT);  // suspended
    // PortResumeThread returns the previous suspend count: 1 the first time, for the suspended
    // start, and then 0 because the thread is already running.
    EXPECT_EQ(PortResumeThread(thread), 1u);
    EXPECT_EQ(PortResumeThread(thread), 0u);
    // exit is preset to 1, so reading 0 afterwards proves the call wrote it while the thread was
    // still running.
    uint64_t creation = 0, exit = 1, kernel = 0, user = 0;
    EXPECT_PORT_OK(PortGetThreadTimes(thread, &creation, &exit, &kernel, &user));
    EXPECT_GT(creation, 0u);
    EXPECT_EQ(exit, 0u);
    // With a 20 ms time-out this wait times out, because the running thread is still blocked on
    // the release event.
    EXPECT_EQ(PortWaitForSingleObject(thread, 20), PORT_WAIT_TIMEOUT);  // waits on the event
    ASSERT_PORT_OK(PortSetEvent(release));
    EXPECT_EQ(PortWaitForSingleObject(thread, PORT_INFINITE), PORT_WAIT_OBJECT_0);
    EXPECT_EQ(PortWaitForSingleObject(thread, 0), PORT_WAIT_OBJECT_0);  // stays signalled
    EXPECT_PORT_OK(PortGetThreadTimes(thread, &creation, &exit, &kernel, &user));
    // Once the thread has ended, its exit time is filled in and is not earlier than its creation
    // time.
    EXPECT_GE(exit, creation);
    EXPECT_PORT_OK(PortCloseSyncHandle(thread));
    EXPECT_PORT_OK(PortCloseSyncHandle(release));
    EXPECT_EQ(PortCountProcessThreads(), before);
}

}  // namespace
