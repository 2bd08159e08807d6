// Watchdogs on a clock the test moves: expiry once per arming, re-arming,
// disarming, the relative window and the absolute check with its late
// reset; the supervisor thread created with the first dog and gone with the
// last.  One test runs on the system clock with generous margins.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gticksource.h"
#include "gwatchdog.h"
#include "port/gport.h"
#include "port/gport_registry.h"
#include "port/gport_sync.h"
#include "port/gport_thread.h"
#include "registry_home.h"
#include "trace_capture.h"

namespace {

// Threads read their trace switches from the registry (and create them):
// run by hand, without the variable ctest sets, this program keeps them in
// a folder of its own rather than in the machine's settings.
REGISTRY_HOME_GUARD g_registryHomeGuard("gwatchdog-test");

std::atomic<int64_t> g_now{0};
int64_t Now() { return g_now.load(); }

bool WaitUntil(const std::function<bool()>& condition)
{
    const uint64_t end = PortGetTickCount64() + 30000;
    while (!condition()) {
        if (PortGetTickCount64() > end)
            return false;
        PortSleep(1);
    }
    return true;
}

class COUNTING_DOG : public GWATCH_DOG {
public:
    explicit COUNTING_DOG(uint32_t milliseconds) : GWATCH_DOG(milliseconds) {}
    void Expire() override
    {
        m_thread = PortCurrentThreadId();
        m_expiries.fetch_add(1);
    }
    std::atomic<int> m_expiries{0};
    std::atomic<uint32_t> m_thread{0};
};

class WatchdogTest : public TraceSinks {
protected:
    void SetUp() override
    {
        TraceSinks::SetUp();
        CaptureEvents();
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer starts a thread of its own with the first thread
        // created: have it before counting.
        std::thread([] {}).join();
#endif
        m_threadsBefore = PortCountProcessThreads();
        g_now = 1000000;
        GTickSourceSet(Now);
        ASSERT_EQ(GWATCHDOG_SUPERVISOR::Instance(), nullptr);
    }
    void TearDown() override
    {
        EXPECT_EQ(GWATCHDOG_SUPERVISOR::Instance(), nullptr);
        EXPECT_EQ(GWATCHDOG_SUPERVISOR::Count(), 0);
        EXPECT_EQ(g_internalthreads, nullptr);
        EXPECT_TRUE(WaitUntil([&] { return PortCountProcessThreads() == m_threadsBefore; }));
        GTickSourceSet(nullptr);
        TraceSinks::TearDown();
    }
    // Waits until the supervisor has walked the dogs n more times.
    static void Passes(int n)
    {
        GWATCHDOG_SUPERVISOR* supervisor = GWATCHDOG_SUPERVISOR::Instance();
        ASSERT_NE(supervisor, nullptr);
        const uint64_t target = supervisor->GetPasses() + uint64_t(n);
        ASSERT_TRUE(WaitUntil([&] { return supervisor->GetPasses() >= target; }));
    }
    static std::vector<std::string> Messages(const char* module)
    {
        std::vector<std::string> found;
        for (const CAPTURED_EVENT& event : TRACE_CAPTURE::EventsOf(module))
            found.push_back(event.message);
        return found;
    }
    int m_threadsBefore = 0;
};

TEST_F(WatchdogTest, ExpiresOnceAtItsDeadlineAndAgainOnlyWhenRearmed)
{
    COUNTING_DOG dog(50);
    EXPECT_EQ(dog.GetDeadline(), 1000050);
    EXPECT_EQ(dog.GetTimeout(), 50u);
    g_now = 1000049;
    Passes(3);
    EXPECT_EQ(dog.m_expiries.load(), 0);
    EXPECT_FALSE(dog.IsExpired());

    g_now = 1000050;
    ASSERT_TRUE(WaitUntil([&] { return dog.m_expiries.load() > 0; }));
    EXPECT_TRUE(dog.IsExpired());
    EXPECT_EQ(dog.GetDeadline(), 0);
    EXPECT_EQ(dog.m_thread.load(), GWATCHDOG_SUPERVISOR::Instance()->GetThreadId());
    g_now += 100000;
    Passes(3);
    EXPECT_EQ(dog.m_expiries.load(), 1);
    EXPECT_EQ(Messages("GWATCHDOG"), std::vector<std::string>{"Expiring after 50 ms (1000050 >= 1000050)"});

    dog.Set(20);
    EXPECT_FALSE(dog.IsExpired());
    g_now += 20;
    ASSERT_TRUE(WaitUntil([&] { return dog.m_expiries.load() > 1; }));
    Passes(3);
    EXPECT_EQ(dog.m_expiries.load(), 2);
}

TEST_F(WatchdogTest, DisarmedAndOutOfWindowDogsNeverExpire)
{
    COUNTING_DOG zero(0);
    EXPECT_EQ(zero.GetDeadline(), 0);
    COUNTING_DOG disarmed(100);
    disarmed.Set(0);
    // A deadline 24 hours or more behind the clock is not taken as passed.
    COUNTING_DOG stale(10);
    g_now += 10 + 86400000;
    Passes(3);
    EXPECT_EQ(stale.m_expiries.load(), 0);
    EXPECT_EQ(zero.m_expiries.load(), 0);
    EXPECT_EQ(disarmed.m_expiries.load(), 0);
    EXPECT_TRUE(Messages("GWATCHDOG").empty());
}

// A relative dog compares the whole tick count: after 49.7 days of uptime
// its low 32 bits wrap, and a deadline past the wrap must still be reached.
TEST_F(WatchdogTest, RelativeDeadlinesPastTheLow32BitsExpire)
{
    struct CASE {
        int64_t armedAt;
        uint32_t timeout;
    };
    const CASE cases[] = {
        {(int64_t(1) << 32) - 5, 10},        // the deadline crosses the wrap
        {(int64_t(1) << 32) + 1000, 50},     // armed after the first wrap
        {(int64_t(3) << 32) + 77, 1000},     // after three wraps
        {(int64_t(1) << 33) + 9, 86399999},  // the longest time-out in the window
    };
    {
        // One supervisor for all the cases.
        COUNTING_DOG keeper(0);
        for (const CASE& c : cases) {
            SCOPED_TRACE(c.armedAt);
            g_now = c.armedAt;
            COUNTING_DOG dog(c.timeout);
            EXPECT_EQ(dog.GetDeadline(), c.armedAt + c.timeout);
            g_now = c.armedAt + c.timeout - 1;
            Passes(3);
            EXPECT_EQ(dog.m_expiries.load(), 0);
            g_now = c.armedAt + c.timeout;
            ASSERT_TRUE(WaitUntil([&] { return dog.m_expiries.load() > 0; }));
            EXPECT_EQ(dog.m_expiries.load(), 1);
            // The trace gives the full tick count and deadline.
            const std::string at = std::to_string(c.armedAt + c.timeout);
            EXPECT_EQ(Messages("GWATCHDOG").back(),
                      "Expiring after " + std::to_string(c.timeout) + " ms (" + at + " >= " + at + ")");
        }
    }
    EXPECT_EQ(GWATCHDOG_SUPERVISOR::Instance(), nullptr);
#if defined(_WIN32)
    // The clock's jumps made the threads read their registry switches
    // again; what Wine's registry keeps running from then on is not ours
    // (the supervisor was stopped with a wait).
    m_threadsBefore = PortCountProcessThreads();
#endif
}

TEST_F(WatchdogTest, AbsoluteDeadlines)
{
    COUNTING_DOG dog(0);
    // Missed by 11 minutes: not expired, tried again a minute from now.
    dog.SetAbsolute(g_now.load() - 660000);
    EXPECT_TRUE(dog.IsAbsolute());
    ASSERT_TRUE(WaitUntil([&] { return dog.GetDeadline() == g_now.load() + 60000; }));
    Passes(3);
    EXPECT_EQ(dog.m_expiries.load(), 0);
    std::vector<std::string> warnings = Messages("GWATCHDOG");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Would expire but we are over by 10 minutes. Resetting for another 1 minutes. ", 0),
              0u);

    // The retry fires when its minute has passed.
    g_now += 60000;
    ASSERT_TRUE(WaitUntil([&] { return dog.m_expiries.load() > 0; }));
    EXPECT_EQ(Messages("GWATCHDOG").back(), "Expiring 1060000 >= 1060000");

    // Within 10 minutes of the deadline it expires at once; Set goes back
    // to the relative check.
    dog.SetAbsolute(g_now.load() - 600000);
    ASSERT_TRUE(WaitUntil([&] { return dog.m_expiries.load() > 1; }));
    dog.Set(5);
    EXPECT_FALSE(dog.IsAbsolute());
    Passes(3);
    EXPECT_EQ(dog.m_expiries.load(), 2);
}

TEST_F(WatchdogTest, TheSupervisorLivesFromTheFirstDogToTheLast)
{
    auto* first = new COUNTING_DOG(0);
    GWATCHDOG_SUPERVISOR* supervisor = GWATCHDOG_SUPERVISOR::Instance();
    ASSERT_NE(supervisor, nullptr);
    EXPECT_EQ(std::string(supervisor->GetDescription()), "GWATCHDOG_SUPERVISOR");
    EXPECT_FALSE(supervisor->Done());
    EXPECT_EQ(PortCountProcessThreads(), m_threadsBefore + 1);
    auto* second = new COUNTING_DOG(0);
    EXPECT_EQ(GWATCHDOG_SUPERVISOR::Instance(), supervisor);
    EXPECT_EQ(GWATCHDOG_SUPERVISOR::Count(), 2);
    Passes(2);
    EXPECT_EQ(supervisor->GetCheckpoint(), 100);
    delete first;
    EXPECT_EQ(GWATCHDOG_SUPERVISOR::Instance(), supervisor);
    delete second;
    EXPECT_EQ(GWATCHDOG_SUPERVISOR::Instance(), nullptr);
    // Stopped and joined; the system may list a joined thread a moment longer.
    EXPECT_TRUE(WaitUntil([&] { return PortCountProcessThreads() == m_threadsBefore; }))
        << PortCountProcessThreads() << " threads, " << m_threadsBefore << " before";
    EXPECT_EQ(Messages("GWATCHDOG_SUPERVISOR"),
              (std::vector<std::string>{"Creating watch dog supervisor", "Deleting watch dog supervisor"}));

    COUNTING_DOG again(0);
    EXPECT_NE(GWATCHDOG_SUPERVISOR::Instance(), nullptr);
    EXPECT_EQ(Messages("GWATCHDOG_SUPERVISOR").size(), 3u);
}

TEST_F(WatchdogTest, ExpiresOnceOnTheSystemClock)
{
    GTickSourceSet(nullptr);
    // Armed once built: a dog armed by its constructor could be checked
    // by the supervisor before the derived part exists.
    COUNTING_DOG dog(0);
    dog.Set(50);
    ASSERT_TRUE(WaitUntil([&] { return dog.m_expiries.load() > 0; }));
    Passes(5);
    EXPECT_EQ(dog.m_expiries.load(), 1);
    EXPECT_TRUE(dog.IsExpired());
}

}  // namespace
