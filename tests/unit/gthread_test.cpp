// GTHREAD: start, quit and stop protocol from several threads, the stop
// that polls once, the refused concurrent start, the process-wide list and
// the thread-local slots, names and counter names, the CPU warning and the
// per-thread counter, failures on the way; the platform services each
// thread starts (the fault translator, COM and OLE) and the registry trace
// switches.  Every test ends with no library thread object and no system
// thread left over.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PerformanceCounterList.h"
#include "greg.h"
#include "gthread.h"
#include "gticksource.h"
#include "platform.h"
#include "port/gport.h"
#include "port/gport_platform.h"
#include "port/gport_registry.h"
#include "port/gport_sync.h"
#include "port/gport_thread.h"
#include "registry_home.h"
#include "trace_capture.h"

namespace {

// Threads read their trace switches from the registry (and create them):
// run by hand, without the variable ctest sets, this program keeps them in
// a folder of its own rather than in the machine's settings.
REGISTRY_HOME_GUARD g_registryHomeGuard("gthread-test");

// Polls a condition (1 ms apart) for up to 3 minutes, generous because a
// fault report under Wine on a loaded machine took over 30 s; false when it
// never held.
bool WaitUntil(const std::function<bool()>& condition)
{
    const uint64_t end = PortGetTickCount64() + 180000;
    while (!condition()) {
        if (PortGetTickCount64() > end)
            return false;
        PortSleep(1);
    }
    return true;
}

class TEST_THREAD : public GTHREAD {
public:
    explicit TEST_THREAD(const char* description = "test thread", std::function<void(TEST_THREAD&)> body = nullptr)
        : m_body(std::move(body))
    {
        if (description)
            SetDescription(GSTRING(description));
        m_entered.CreateAnonymous(false, true);  // auto reset: one per run
        m_release.CreateAnonymous(false, false);
    }
    // Keeps the body running until the quit flag rises.
    static void UntilQuit(TEST_THREAD& self)
    {
        self.m_entered.Set();
        while (!self.ShouldQuit())
            self.GetQuitEvent().WaitForSignal(1000);
    }
    // Ignores the quit flag until the test lets the body go.
    static void UntilReleased(TEST_THREAD& self)
    {
        self.m_entered.Set();
        self.m_release.WaitForSignal(PORT_INFINITE);
    }
    void Go() override
    {
        m_runs.fetch_add(1);
        if (m_body)
            m_body(*this);
    }
    using GTHREAD::SetCheckpoint2;

    std::function<void(TEST_THREAD&)> m_body;
    GSyncEvent m_entered, m_release;
    std::atomic<int> m_runs{0};
};

class NAMELESS_THREAD : public GTHREAD {};

class GThreadTest : public TraceSinks {
protected:
    void SetUp() override
    {
        TraceSinks::SetUp();
        CaptureEvents();
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer starts a thread of its own with the first thread
        // created: have it before counting.
        std::thread([]{}).join();
#endif
        m_threadsBefore = PortCountProcessThreads();
        ASSERT_GT(m_threadsBefore, 0);
        ASSERT_EQ(g_internalthreads, nullptr);
    }
    void TearDown() override
    {
        // Nothing left: no thread object, no list, no slot, no system thread.
        EXPECT_EQ(g_internalthreads, nullptr);
        EXPECT_EQ(GTHREAD::GetTlsQuitEventSlot(), PORT_TLS_INVALID);
        EXPECT_EQ(GTHREAD::GetTlsInterfaceSlot(), PORT_TLS_INVALID);
        EXPECT_TRUE(WaitUntil([&] { return PortCountProcessThreads() == m_threadsBefore; }))
            << PortCountProcessThreads() << " threads, " << m_threadsBefore << " before";
        GTickSourceSet(nullptr);
        PortClearFaults();
        TraceSinks::TearDown();
    }
    // After every thread of the test has been stopped (a waiting stop
    // returns once the system thread has ended): threads the system keeps
    // for itself from here on (Wine's COM apartment, the dump writer's
    // helpers) are no leftovers of ours.
    void CountSystemThreadsAsBefore()
    {
#if defined(_WIN32)
        m_threadsBefore = PortCountProcessThreads();
#endif
    }
    static std::vector<CAPTURED_EVENT> Matching(const std::string& module, const std::string& part)
    {
        std::vector<CAPTURED_EVENT> found;
        for (const CAPTURED_EVENT& event : TRACE_CAPTURE::EventsOf(module.c_str()))
            if (event.message.find(part) != std::string::npos)
                found.push_back(event);
        return found;
    }
    int m_threadsBefore = 0;
};

TEST_F(GThreadTest, StartRunsTheBodyAndStopEndsIt)
{
    void* seenQuitEvent = nullptr;
    void* seenInterface = nullptr;
    uint32_t seenId = 0;
    TEST_THREAD thread("worker", [&](TEST_THREAD& self) {
        PortTlsGetValue(GTHREAD::GetTlsQuitEventSlot(), &seenQuitEvent);
        PortTlsGetValue(GTHREAD::GetTlsInterfaceSlot(), &seenInterface);
        seenId = PortCurrentThreadId();
        TEST_THREAD::UntilQuit(self);
    });
    ASSERT_NE(g_internalthreads, nullptr);
    EXPECT_TRUE(g_internalthreads->InList(&thread));
    EXPECT_TRUE(thread.Done());
    EXPECT_EQ(thread.GetCheckpoint(), 0);
    EXPECT_EQ(thread.GetCheckpoint2(), -1);

    thread.Start();
    ASSERT_TRUE(thread.m_entered.WaitForSignal(30000));
    EXPECT_FALSE(thread.Done());
    EXPECT_NE(thread.GetHandle(), nullptr);
    EXPECT_EQ(thread.GetThreadId(), seenId);
    EXPECT_EQ(thread.GetCheckpoint(), GTHREAD::CHECKPOINT_BEFORE_GO);
    EXPECT_FALSE(thread.ShouldQuit());
    EXPECT_EQ(seenQuitEvent, thread.GetQuitEvent().GetHandle());
    EXPECT_EQ(seenInterface, static_cast<ThreadInterfaceBase*>(&thread));

    EXPECT_TRUE(thread.Stop(true, false));
    EXPECT_TRUE(thread.Done());
    EXPECT_EQ(thread.GetHandle(), nullptr);
    EXPECT_EQ(thread.GetThreadId(), 0u);
    EXPECT_EQ(thread.GetQuit(), 0);  // cleared by the stop
    EXPECT_FALSE(thread.GetQuitEvent().WaitForSignal(0));
    EXPECT_EQ(thread.GetCheckpoint(), GTHREAD::CHECKPOINT_AFTER_ONEXIT);
    EXPECT_EQ(thread.m_runs.load(), 1);

    // Stopped is like constructed: it starts again.
    thread.Start();
    ASSERT_TRUE(thread.m_entered.WaitForSignal(30000));
    EXPECT_TRUE(thread.EndThread(true, false));
    EXPECT_EQ(thread.m_runs.load(), 2);
    EXPECT_TRUE(thread.Stop(true, false));  // a second stop has nothing to do
    EXPECT_TRUE(Matching("GTHREAD", "").empty());
}

TEST_F(GThreadTest, StopOfANeverStartedThreadReturnsAtOnce)
{
    TEST_THREAD thread;
    EXPECT_TRUE(thread.Stop(true, false));
    EXPECT_TRUE(thread.Stop(true, true));
    EXPECT_TRUE(thread.Stop(false, false));
    EXPECT_EQ(thread.m_runs.load(), 0);
}

TEST_F(GThreadTest, PollingStopLeavesARunningThreadAndItsHandle)
{
    TEST_THREAD thread("stubborn", TEST_THREAD::UntilReleased);
    thread.Start();
    ASSERT_TRUE(thread.m_entered.WaitForSignal(30000));
    void* handle = thread.GetHandle();

    EXPECT_FALSE(thread.Stop(true, true));
    EXPECT_EQ(thread.GetHandle(), handle);
    EXPECT_FALSE(thread.Done());
    EXPECT_EQ(thread.GetQuit(), 1);  // the request stands
    EXPECT_TRUE(thread.GetQuitEvent().WaitForSignal(0));
    EXPECT_EQ(PortWaitForSingleObject(handle, 0), PORT_WAIT_TIMEOUT);

    thread.m_release.Set();
    EXPECT_TRUE(thread.Stop(true, false));
    EXPECT_EQ(thread.GetHandle(), nullptr);
    EXPECT_TRUE(thread.Done());
}

// A thread whose body waits on events the test owns, so that it may run on
// while the object is being destroyed; its destructor tells the test that
// destruction began (the base part still to come).
class OUTLIVING_THREAD : public GTHREAD {
public:
    OUTLIVING_THREAD(GSyncEvent& entered, GSyncEvent& release, GSyncEvent& destroying,
                     std::atomic<int>& answerAfterRelease)
        : m_enteredEvent(entered), m_releaseEvent(release), m_destroying(destroying), m_answer(answerAfterRelease)
    {
        SetDescription(GSTRING("outliving"));
    }
    ~OUTLIVING_THREAD() override { m_destroying.Set(); }
    void Go() override
    {
        // Past the release only the base part is left: the derived part
        // may already be destroyed.
        GTHREAD* self = this;
        GSyncEvent& release = m_releaseEvent;
        std::atomic<int>& answer = m_answer;
        m_enteredEvent.Set();
        release.WaitForSignal(PORT_INFINITE);
        answer = self->ShouldQuit() && self->GetQuit() == 1 ? 1 : 0;
    }

private:
    GSyncEvent& m_enteredEvent;
    GSyncEvent& m_releaseEvent;
    GSyncEvent& m_destroying;
    std::atomic<int>& m_answer;
};

TEST_F(GThreadTest, StopWithoutWaitKeepsTheRequestUntilTheBodyEnds)
{
    GSyncEvent entered, release, destroying;
    ASSERT_TRUE(entered.CreateAnonymous(false, false));
    ASSERT_TRUE(release.CreateAnonymous(false, false));
    ASSERT_TRUE(destroying.CreateAnonymous(false, false));
    std::atomic<int> answer{-1};
    auto* thread = new OUTLIVING_THREAD(entered, release, destroying, answer);
    thread->Start();
    ASSERT_TRUE(entered.WaitForSignal(30000));
    EXPECT_TRUE(thread->Stop(false, false));
    EXPECT_EQ(thread->GetHandle(), nullptr);
    // Still running, and still asked to end.
    EXPECT_EQ(thread->GetQuit(), 1);
    EXPECT_TRUE(thread->GetQuitEvent().WaitForSignal(0));
    EXPECT_FALSE(thread->Done());

    // Deleting it now waits for the body, which still uses the object.
    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        delete thread;
        deleted = true;
    });
    ASSERT_TRUE(destroying.WaitForSignal(30000));
    release.Set();
    deleter.join();
    EXPECT_TRUE(deleted.load());
    EXPECT_EQ(answer.load(), 1);
    // Asked to stop before: no complaint about a thread left running.
    EXPECT_TRUE(Matching("GTHREAD", "has to kill thread").empty());
}

TEST_F(GThreadTest, AThreadStoppedWithoutWaitIsWaitedForByTheNextStopAndStart)
{
    TEST_THREAD thread("restarted", TEST_THREAD::UntilReleased);
    thread.Start();
    ASSERT_TRUE(thread.m_entered.WaitForSignal(30000));
    EXPECT_TRUE(thread.Stop(false, false));
    // A polling stop sees the run still going, a waiting one its end.
    EXPECT_FALSE(thread.Stop(true, true));
    EXPECT_EQ(thread.GetQuit(), 1);
    thread.m_release.Set();
    EXPECT_TRUE(thread.Stop(true, false));
    EXPECT_TRUE(thread.Done());
    EXPECT_EQ(thread.GetQuit(), 0);
    EXPECT_EQ(thread.GetCheckpoint(), GTHREAD::CHECKPOINT_AFTER_ONEXIT);

    // Start waits for a detached run before the next begins.
    thread.m_release.Reset();
    thread.Start();
    ASSERT_TRUE(thread.m_entered.WaitForSignal(30000));
    EXPECT_TRUE(thread.Stop(false, false));
    thread.m_release.Set();
    thread.Start();
    ASSERT_TRUE(thread.m_entered.WaitForSignal(30000));
    EXPECT_EQ(thread.m_runs.load(), 3);
    EXPECT_NE(thread.GetHandle(), nullptr);
    EXPECT_EQ(thread.GetQuit(), 0);
    thread.m_release.Set();
    EXPECT_TRUE(thread.Stop(true, false));
}

TEST_F(GThreadTest, ShouldQuitAfterTheBodyEndedIsFalse)
{
    TEST_THREAD thread("short", [](TEST_THREAD& self) { self.m_entered.Set(); });
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return thread.Done(); }));
    thread.SignalQuit();  // a finished thread keeps no request
    EXPECT_EQ(thread.GetQuit(), 0);
    EXPECT_FALSE(thread.ShouldQuit());
    EXPECT_NE(thread.GetHandle(), nullptr);  // finished, not yet stopped
    EXPECT_TRUE(thread.Stop(true, false));
}

TEST_F(GThreadTest, ConcurrentSecondStartIsRefused)
{
    std::atomic<int> quitSeen{0};
    TEST_THREAD thread("contested", [&](TEST_THREAD& self) {
        self.m_entered.Set();
        // The first run waits until the first starter's stop raises the
        // flag, then holds that start up until the test lets it go.
        if (self.m_runs.load() == 1) {
            while (!self.ShouldQuit())
                self.GetQuitEvent().WaitForSignal(1000);
            quitSeen = 1;
            self.m_release.WaitForSignal(PORT_INFINITE);
        }
    });
    thread.Start();
    ASSERT_TRUE(thread.m_entered.WaitForSignal(30000));

    uint32_t firstStarter = 0;
    std::thread first([&] {
        firstStarter = PortCurrentThreadId();
        thread.Start();  // stops the running body first, inside the start
    });
    ASSERT_TRUE(WaitUntil([&] { return quitSeen.load() == 1; }));
    uint32_t secondStarter = 0;
    std::thread second([&] {
        secondStarter = PortCurrentThreadId();
        thread.Start();
    });
    second.join();
    std::vector<CAPTURED_EVENT> refused = Matching("GTHREAD", "Start called from two or more threads at the same time");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].message, "'contested': Start called from two or more threads at the same time (Starter TID=" +
                                      std::to_string(int32_t(firstStarter)) +
                                      ", Current=" + std::to_string(int32_t(secondStarter)) + " TID");
    thread.m_release.Set();
    first.join();
    ASSERT_TRUE(thread.m_entered.WaitForSignal(30000));  // the first start went through
    EXPECT_EQ(thread.m_runs.load(), 2);
    EXPECT_TRUE(thread.Stop(true, false));
    EXPECT_EQ(thread.m_runs.load(), 2);
}

TEST_F(GThreadTest, ManyThreadsStartedAndStoppedFromSeveralThreads)
{
    const int starters = 4, perStarter = 3, rounds = 5;
    std::atomic<int> failures{0};
    std::vector<std::thread> owners;
    for (int s = 0; s < starters; ++s)
        owners.emplace_back([&, s] {
            std::vector<std::unique_ptr<TEST_THREAD>> threads;
            for (int i = 0; i < perStarter; ++i) {
                std::string name = "pool " + std::to_string(s) + "." + std::to_string(i);
                threads.emplace_back(new TEST_THREAD(name.c_str(), TEST_THREAD::UntilQuit));
            }
            for (int round = 0; round < rounds; ++round) {
                for (auto& thread : threads)
                    thread->Start();
                for (auto& thread : threads)
                    if (!thread->m_entered.WaitForSignal(30000))
                        ++failures;
                // Alternate the ways a run ends: a stop, or a quit and a stop.
                for (auto& thread : threads) {
                    if (round % 2)
                        thread->SignalQuit();
                    if (!thread->Stop(true, false) || !thread->Done() || thread->GetHandle())
                        ++failures;
                }
            }
            for (auto& thread : threads)
                if (thread->m_runs.load() != rounds)
                    ++failures;
        });
    for (std::thread& owner : owners)
        owner.join();
    EXPECT_EQ(failures.load(), 0);
    // A short run may average more than half a core when the machine is
    // busy: that warning is the thread's own measurement, not a fault.
    for (const CAPTURED_EVENT& event : TRACE_CAPTURE::Events())
        EXPECT_TRUE(event.code == TRACE_TRACE || event.code == TRACE_BANNER ||
                    event.message.find("Cpu usage average") != std::string::npos)
            << event.message;
    EXPECT_TRUE(Matching("GTHREAD::Stop", "").empty());
}

TEST_F(GThreadTest, ListAndSlotsLiveAsLongAsAThread)
{
    {
        TEST_THREAD a("a");
        GTHREAD_LIST* list = g_internalthreads;
        ASSERT_NE(list, nullptr);
        EXPECT_NE(GTHREAD::GetTlsQuitEventSlot(), PORT_TLS_INVALID);
        EXPECT_NE(GTHREAD::GetTlsInterfaceSlot(), PORT_TLS_INVALID);
        {
            TEST_THREAD b("b");
            EXPECT_EQ(g_internalthreads, list);
            EXPECT_EQ(list->Items(), 2);
            EXPECT_EQ((*list)[1], &b);
        }
        EXPECT_EQ(g_internalthreads, list);
        EXPECT_EQ(list->Items(), 1);
        EXPECT_TRUE(Matching("GTHREAD", "Deleting g_internalthreads").empty());
    }
    EXPECT_EQ(Matching("GTHREAD", "Deleting g_internalthreads").size(), 1u);
    // A new thread builds them again.
    TEST_THREAD c("c");
    EXPECT_NE(g_internalthreads, nullptr);
    EXPECT_NE(GTHREAD::GetTlsQuitEventSlot(), PORT_TLS_INVALID);
}

TEST_F(GThreadTest, DescriptionsAndCounterNames)
{
    TEST_THREAD named("  Worker one , second part", TEST_THREAD::UntilQuit);
    EXPECT_EQ(std::string(named.GetDescription()), "  Worker one , second part");
    EXPECT_EQ(std::string(named.GetCounterName()), "Worker one");
    named.SetDescription(GSTRING("renamed"));  // the counter keeps its name
    EXPECT_EQ(std::string(named.GetCounterName()), "Worker one");

    char buffer[8];
    memset(buffer, 'x', sizeof buffer);
    named.GetDescription(buffer, 4);
    EXPECT_EQ(std::string(buffer, 5), "renax");  // filled: no terminator
    named.GetDescription(buffer, 8);
    EXPECT_STREQ(buffer, "renamed");

    named.SetUsesWindowsSendMessages(true);
    named.SetUsesWindowsSendMessages(true);
    EXPECT_TRUE(named.GetUsesWindowsSendMessages());
    EXPECT_EQ(Matching("GTHREAD", "SetUsesWindowsSendMessages: renamed: 1").size(), 1u);

    // Never named: the starter's call chain (empty while the frames are
    // inactive), so the counter takes the class name, with the error.
    NAMELESS_THREAD nameless;
    nameless.Start();
    EXPECT_TRUE(nameless.Stop(true, false));
    std::vector<CAPTURED_EVENT> unnamed = Matching("GTHREAD", "Trying to set empty performance counter name!");
    ASSERT_FALSE(unnamed.empty());
    EXPECT_NE(unnamed[0].message.find("Thread should call SetDescription() in constructor of "), std::string::npos);
    EXPECT_NE(unnamed[0].message.find("NAMELESS_THREAD"), std::string::npos);
    EXPECT_NE(std::string(nameless.GetCounterName()).find("NAMELESS_THREAD"), std::string::npos);
}

TEST_F(GThreadTest, BusyRunWarnsAboutItsCpuUseAndAnIdleOneDoesNot)
{
    TEST_THREAD idle("idle", TEST_THREAD::UntilQuit);
    idle.Start();
    ASSERT_TRUE(idle.m_entered.WaitForSignal(30000));
    PortSleep(200);  // an idle run of some length
    EXPECT_TRUE(idle.Stop(true, false));
    EXPECT_TRUE(Matching("THREAD", "Cpu usage average").empty());

    // A body that spins until it used 300 ms of CPU.  Whether that is more
    // than half of its time depends on the machine's load, so the body
    // measures its own average as it ends and the warning must follow it
    // (a margin of 5 points either side for the moments in between).
    double measured = -1;
    std::string text;
    TEST_THREAD busy("busy", [&](TEST_THREAD& self) {
        uint64_t creation, exit, kernel, user;
        do {
            for (volatile int i = 0; i < 100000; i = i + 1) {
            }
            PortGetThreadTimes(self.GetHandle(), &creation, &exit, &kernel, &user);
        } while (kernel + user < 3000000);
        GSTRING statistics;
        GTimeTick active;
        self.GetCpuStatistics(statistics, measured, active);
        text = std::string(statistics);
    });
    busy.Start();
    EXPECT_TRUE(busy.Stop(true, false));
    std::smatch parts;
    ASSERT_TRUE(
        std::regex_match(text, parts, std::regex("busy\\. Active for ([0-9]+)ms\\. Cpu usage average ([0-9]+)%")))
        << text;
    EXPECT_GE(std::stol(parts[1]), 300);
    EXPECT_LE(std::stol(parts[2]), 100);
    std::vector<CAPTURED_EVENT> warned = Matching("THREAD", "Cpu usage average");
    if (measured > 55) {
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_TRUE(std::regex_match(warned[0].message,
                                     std::regex("busy\\. Active for [0-9]+ms\\. Cpu usage average [0-9]+%")));
    } else if (measured < 45) {
        EXPECT_TRUE(warned.empty());
    }
}

std::atomic<int64_t> g_fakeTicks{0};
int64_t FakeTicks() { return g_fakeTicks.load(); }

TEST_F(GThreadTest, EachRunFeedsTheThreadsCpuCounter)
{
    g_fakeTicks = 1000000;
    GTickSourceSet(FakeTicks);
    TEST_THREAD thread("Counted, with a comma", TEST_THREAD::UntilReleased);
    thread.Start();
    ASSERT_TRUE(thread.m_entered.WaitForSignal(30000));
    // The counter was fed at the start of the run; five minutes later the
    // feed at its end writes the report.
    PerformanceCounterPercentRunTime* counter = PerformanceCounterList::Instance().Get(GSTRING("Counted/Thread/Cpu"));
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter->GetNextReportTime().Value(), 1000000 + 300000);
    g_fakeTicks = 1000000 + 300000;
    thread.m_release.Set();
    EXPECT_TRUE(thread.Stop(true, false));
    std::vector<CAPTURED_EVENT> reports = Matching("PERFORMANCE", "Counted/Thread/Cpu,");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(std::regex_match(reports[0].message, std::regex("Counted/Thread/Cpu,[0-9]+\\.[0-9]{3},%")))
        << reports[0].message;
    EXPECT_EQ(counter->GetNextReportTime().Value(), 1000000 + 600000);
}

TEST_F(GThreadTest, StartFailureIsReportedWithTheDumpOnce)
{
    TEST_THREAD bystander("bystander");
    bystander.SetCheckpoint2(7);
    TEST_THREAD thread("unlucky", TEST_THREAD::UntilQuit);
    for (int attempt = 0; attempt < 2; ++attempt) {
        PortInjectFault(PORT_FAULT::BEGIN_THREAD, 1, ERROR_NOT_ENOUGH_MEMORY);
        thread.Start();
        EXPECT_TRUE(thread.Done());
        EXPECT_EQ(thread.GetHandle(), nullptr);
    }
    EXPECT_EQ(thread.m_runs.load(), 0);
    std::vector<CAPTURED_EVENT> critical = Matching("GTHREAD", "Could not start thread (_beginthreadNT): ");
    EXPECT_EQ(critical.size(), 2u);
    for (const CAPTURED_EVENT& event : critical)
        EXPECT_EQ(event.code, TRACE_CRITICAL);
    // Dumped once per process, one line per listed thread.
    EXPECT_EQ(Matching("GTHREAD", "0,1,bystander,0,7").size(), 1u);
    EXPECT_EQ(Matching("GTHREAD", "0,1,unlucky,0,-1").size(), 1u);
    // And it starts once the system lets it.
    thread.Start();
    ASSERT_TRUE(thread.m_entered.WaitForSignal(30000));
    EXPECT_TRUE(thread.Stop(true, false));
}

TEST_F(GThreadTest, AnExceptionEscapingTheBodyEndsTheRunWithItsStep)
{
    TEST_THREAD thread("thrower", [](TEST_THREAD& self) {
        self.SetCheckpoint2(42);
        throw std::runtime_error("body failed");
    });
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return thread.Done(); }));
    EXPECT_TRUE(thread.Stop(true, false));
    EXPECT_EQ(Matching("GEXCEPTION", "Exception caught, class ").size(), 1u);
    EXPECT_EQ(Matching("GTHREAD", "Thread Description : thrower, thread step : 10000000,42").size(), 1u);
    EXPECT_EQ(thread.GetCheckpoint(), GTHREAD::CHECKPOINT_AFTER_ONEXIT);
}

#if defined(__GNUC__)
#define NO_CHECKS __attribute__((noinline, no_sanitize("address", "undefined")))
#else
#define NO_CHECKS
#endif

int* volatile g_badAddress = reinterpret_cast<int*>(0x10);
volatile int g_sink = 0;
NO_CHECKS void ReadBadAddress() { g_sink = *g_badAddress; }

// The process's current folder moved to a scratch folder (the crash report
// writes except.log there), and the minidumps the report leaves beside the
// program (Windows) removed afterwards.
class CRASH_FOLDER {
public:
    CRASH_FOLDER()
    {
        m_previous = std::filesystem::current_path();
        char temp[MAX_PATH + 1];
        PortGetTempPath(temp, sizeof temp);
        m_folder = std::filesystem::path(temp) / ("arcexe-gthread-crash-" + std::to_string(PortGetCurrentProcessId()));
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        std::filesystem::current_path(m_folder);
    }
    ~CRASH_FOLDER()
    {
        std::filesystem::current_path(m_previous);
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
        char program[MAX_PATH + 1];
        PortGetModuleFileName(program, sizeof program);
        const std::filesystem::path self(program);
        for (const auto& entry : std::filesystem::directory_iterator(self.parent_path(), ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(self.filename().string() + ".", 0) == 0 && name.size() > 4 &&
                name.compare(name.size() - 4, 4, ".dmp") == 0)
                std::filesystem::remove(entry.path(), ignored);
        }
    }
    std::string Log() const
    {
        std::ifstream in(m_folder / "except.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::filesystem::path m_previous;
    std::filesystem::path m_folder;
};

TEST_F(GThreadTest, AFaultInTheBodyIsTranslatedReportedAndEndsTheRun)
{
    CRASH_FOLDER folder;
    bool after = false;
    TEST_THREAD thread("faulting", [&](TEST_THREAD& self) {
        self.SetCheckpoint2(5);
        ReadBadAddress();
        after = true;
    });
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return thread.Done(); }));
    EXPECT_TRUE(thread.Stop(true, false));
    CountSystemThreadsAsBefore();
    EXPECT_FALSE(after);
    // The catch block names the structured exception, the thread's own
    // handler its step, and the report went to the trace and to except.log.
    EXPECT_EQ(Matching("GEXCEPTION", "Exception caught, class 'Structured Exception 0xc0000005'").size(), 1u);
    EXPECT_EQ(Matching("GTHREAD", "Thread Description : faulting, thread step : 10000000,5").size(), 1u);
    EXPECT_FALSE(Matching("EXCEPTION_EXECUTE_HANDLER", "Structured exception caught. Class '0xC0000005'").empty());
    const std::string log = folder.Log();
    EXPECT_NE(log.find("Exception Code:  C0000005\r\nRead Address:  "), std::string::npos) << log;
    EXPECT_EQ(thread.GetCheckpoint(), GTHREAD::CHECKPOINT_AFTER_ONEXIT);
}

// A thread that asks for COM and OLE, and what it finds in its body: the
// system's answer to one more initialisation (S_FALSE, 1, when the thread
// is initialised already).
class COM_THREAD : public TEST_THREAD {
public:
    COM_THREAD(const char* description, bool com, bool ole) : TEST_THREAD(description)
    {
        m_useCom = com;
        m_useOle = ole;
        m_body = [this](TEST_THREAD&) {
            m_comAnswer = PortCoInitialize();
            PortCoUninitialize();
            m_oleAnswer = PortOleInitialize();
            PortOleUninitialize();
        };
    }
    long m_comAnswer = -1;
    long m_oleAnswer = -1;
};

TEST_F(GThreadTest, EachThreadStartsComAndOleByItsOwnFlags)
{
    struct ROW {
        bool com, ole;
    };
    const ROW rows[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    ASSERT_TRUE(PlatformInitialize(nullptr));
    for (const ROW& row : rows) {
        SCOPED_TRACE(std::to_string(row.com) + std::to_string(row.ole));
        // Two threads at once: the counters are each thread's own.
        COM_THREAD asking("asking", row.com, row.ole);
        COM_THREAD plain("plain", false, false);
        asking.Start();
        plain.Start();
        EXPECT_TRUE(asking.Stop(true, false));
        EXPECT_TRUE(plain.Stop(true, false));
        // OLE initialises COM as well.
        EXPECT_EQ(asking.m_comAnswer, row.com || row.ole ? 1 : 0);
        EXPECT_EQ(asking.m_oleAnswer, row.ole ? 1 : 0);
        EXPECT_EQ(plain.m_comAnswer, 0);
        EXPECT_EQ(plain.m_oleAnswer, 0);
    }
    PlatformExit();
    EXPECT_FALSE(PlatformIsInitialised());
    CountSystemThreadsAsBefore();
}

// The trace switches are re-read at most once a minute: a clock that a
// test moves on by more than that.
std::atomic<int64_t> g_settingsOffset{0};
int64_t AheadTicks() { return GTimeTick::TickCount().Value() + g_settingsOffset.load(); }

TEST_F(GThreadTest, RegistrySwitchesTurnTheStartStopAndQuitTracesOn)
{
    struct ROW {
        DWORD trace, setQuits;
    };
    const ROW rows[] = {{1, 1}, {0, 0}, {1, 0}, {0, 1}};
    GTickSourceSet(AheadTicks);
    for (const ROW& row : rows) {
        SCOPED_TRACE(std::to_string(row.trace) + std::to_string(row.setQuits));
        {
            // The test registry (ARCEXE_REGISTRY_HOME), never the machine's.
            GREG reg;
            ASSERT_TRUE(
                reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orbelund\\Perf\\gthread\\", KEY_READ | KEY_WRITE));
            ASSERT_TRUE(reg.SetValue("Trace", row.trace));
            ASSERT_TRUE(reg.SetValue("TraceSetQuits", row.setQuits));
        }
        g_settingsOffset += 120000;
        TRACE_CAPTURE::Clear();
        TEST_THREAD thread("switched", TEST_THREAD::UntilQuit);
        thread.Start();
        ASSERT_TRUE(thread.m_entered.WaitForSignal(30000));
        const uint32_t id = thread.GetThreadId();
        EXPECT_TRUE(thread.Stop(true, false));
        EXPECT_EQ(GTHREAD::TraceEnabled(), row.trace != 0);
        EXPECT_EQ(GTHREAD::TraceSetQuitsEnabled(), row.setQuits != 0);
        const std::string desc = "Desc='switched', id='" + std::to_string(id) + "'";
        const size_t traced = row.trace ? 1 : 0;
        EXPECT_EQ(Matching("GTHREAD", desc + " start.").size(), traced);
        EXPECT_EQ(Matching("GTHREAD", desc + " stop.").size(), traced);
        EXPECT_EQ(Matching("GTHREAD", " : Thread (Description='switched', id='0x").size(), traced);
        EXPECT_EQ(Matching("GTHREAD", " 2-'switched' m_quit=1;").size(), row.setQuits ? 1u : 0u);
    }
    {
        GREG reg;
        ASSERT_TRUE(reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orbelund\\Perf\\gthread\\", KEY_READ | KEY_WRITE));
        reg.SetValue("Trace", DWORD(0));
        reg.SetValue("TraceSetQuits", DWORD(0));
    }
    g_settingsOffset += 120000;
    GTHREAD::RefreshSettings();
    EXPECT_FALSE(GTHREAD::TraceEnabled());
    // Every thread of the test was stopped with a wait; what Wine's
    // registry keeps running from its first use in this process is not ours.
    CountSystemThreadsAsBefore();
}

TEST_F(GThreadTest, DestroyingARunningThreadStopsItWithTheError)
{
    auto* thread = new TEST_THREAD("abandoned", TEST_THREAD::UntilQuit);
    thread->Start();
    ASSERT_TRUE(thread->m_entered.WaitForSignal(30000));
    delete thread;
    EXPECT_EQ(Matching("GTHREAD", " Error not normal that ~GTHREAD has to kill thread. 'abandoned'").size(), 1u);
    EXPECT_EQ(Matching("GTHREAD", "0").size() >= 1, true);
}

}  // namespace
