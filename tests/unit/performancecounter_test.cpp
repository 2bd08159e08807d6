// Performance counters on a clock the test moves: look-up by checksum,
// the report line and its interval, the list after FreeAll.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "PerformanceCounterList.h"
#include "child_process.h"
#include "gticksource.h"
#include "trace_capture.h"

namespace {

std::atomic<int64_t> g_now{0};
int64_t Now() { return g_now.load(); }

class PerformanceCounterTest : public TraceSinks {
protected:
    void SetUp() override
    {
        TraceSinks::SetUp();
        CaptureText();
        g_now = 50000000;
        GTickSourceSet(Now);
    }
    void TearDown() override
    {
        GTickSourceSet(nullptr);
        TraceSinks::TearDown();
    }
    // The trace lines with time stamp and call site masked.
    static std::vector<std::string> Lines()
    {
        std::vector<std::string> lines;
        for (const std::string& text : TRACE_CAPTURE::Texts())
            lines.push_back(Sited(text));
        return lines;
    }
};

TEST_F(PerformanceCounterTest, ReportsRunTimeAsAPercentOfTheInterval)
{
    struct CASE {
        const char* label;
        const char* name;
        int64_t fedAfter;  // ms after creation
        uint64_t amount;   // 100-ns units
        const char* line;
    } cases[] = {
        {"3 s in 5 min", "W/Thread/Cpu", 300000, 30000000, "W/Thread/Cpu,1.000,%"},
        {"due exactly, nothing gathered", "Zero/Thread/Cpu", 300000, 0, "Zero/Thread/Cpu,0.000,%"},
        {"fed first after 12 minutes", "Late/Thread/Cpu", 720000, 72000000, "Late/Thread/Cpu,1.000,%"},
        {"a whole processor", "Full/Thread/Cpu", 300000, 3000000000ull, "Full/Thread/Cpu,100.000,%"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.label);
        TRACE_CAPTURE::Clear();
        PerformanceCounterPercentRunTime* counter = PerformanceCounterList::Instance().Get(GSTRING(c.name));
        const int64_t created = g_now.load();
        EXPECT_EQ(counter->GetNextReportTime().Value(), created + 300000);
        g_now = created + 299999;
        counter->Add(c.amount / 2);  // not due yet: nothing written
        EXPECT_TRUE(Lines().empty());
        g_now = created + c.fedAfter;
        counter->Add(c.amount - c.amount / 2);
        ASSERT_EQ(Lines().size(), 1u);
        EXPECT_EQ(Lines()[0], std::string("[PERFORMANCE][<T>][<SITE>] ") + c.line + "\r\n");
        EXPECT_EQ(counter->GetNextReportTime().Value(), g_now.load() + 300000);
        // The sum was cleared: the next report covers only what follows.
        g_now += 300000;
        counter->Add(0);
        ASSERT_EQ(Lines().size(), 2u);
        EXPECT_NE(Lines()[1].find(std::string(c.name) + ",0.000,%"), std::string::npos);
    }
}

TEST_F(PerformanceCounterTest, CountersAreFoundByTheChecksumOfTheirNames)
{
    PerformanceCounterList& list = PerformanceCounterList::Instance();
    PerformanceCounterPercentRunTime* first = list.Get(GSTRING("plumless"));
    EXPECT_EQ(list.Get(GSTRING("plumless")), first);
    // "buckeroo" has the same CRC-32: one counter, with the first name.
    EXPECT_EQ(list.Get(GSTRING("buckeroo")), first);
    EXPECT_EQ(std::string(first->GetName()), "plumless");
    // Carriage returns do not count.
    PerformanceCounterPercentRunTime* plain = list.Get(GSTRING("Some/Thread/Cpu"));
    EXPECT_EQ(list.Get(GSTRING("Some/\rThread/Cpu\r")), plain);
    EXPECT_NE(plain, first);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(PerformanceCounterTest, ConcurrentFeedsAreNeitherLostNorReportedTwice)
{
    PerformanceCounterPercentRunTime* counter = PerformanceCounterList::Instance().Get(GSTRING("Shared/Thread/Cpu"));
    g_now += 300000;  // every Add now finds a report due, until one moves it on
    std::vector<std::thread> feeders;
    for (int t = 0; t < 4; ++t)
        feeders.emplace_back([counter] {
            for (int i = 0; i < 1000; ++i)
                counter->Add(750);  // 4 x 1000 x 750 = 3,000,000 units = 0.3 s
        });
    for (std::thread& feeder : feeders)
        feeder.join();
    g_now += 300000;
    counter->Add(0);
    // Two reports: the first feed's, then everything else.
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    // 0.3 s over 5 minutes is 0.1 %, less the one 750-unit feed reported first.
    EXPECT_NE(lines[0].find("Shared/Thread/Cpu,0.000,%"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Shared/Thread/Cpu,0.100,%"), std::string::npos) << lines[1];
}

// After FreeAll every counter the list hands out is still the list's: one
// per name, freed at exit (the leak checker of the dev build watches it in
// a child of its own).
TEST_CHILD_MODE(late_counters)
{
    PerformanceCounterList& list = PerformanceCounterList::Instance();
    list.Get(GSTRING("Before/Thread/Cpu"));
    list.FreeAll();
    list.FreeAll();  // nothing left to do
    PerformanceCounterPercentRunTime* a = list.Get(GSTRING("After"));
    PerformanceCounterPercentRunTime* b = list.Get(GSTRING("After"));
    PerformanceCounterPercentRunTime* c = list.Get(GSTRING("Other"));
    if (!a || a != b || c == a)
        return 3;
    a->Add(5);
    return 0;
}

TEST_F(PerformanceCounterTest, AfterFreeAllGetReportsAndListsTheCountersItHandsOut)
{
    CHILD_RESULT child = RunChild("late_counters");
    ASSERT_TRUE(child.ended);
    EXPECT_EQ(child.exitCode, 0u) << child.output;
    EXPECT_EQ(child.output.find("LeakSanitizer"), std::string::npos) << child.output;
}

// Last in this program: the list of this process is freed for good.
TEST_F(PerformanceCounterTest, AfterFreeAllGetReportsTheError)
{
    DebugSetTraceText(nullptr);
    CaptureEvents();
    PerformanceCounterList& list = PerformanceCounterList::Instance();
    list.FreeAll();
    PerformanceCounterPercentRunTime* a = list.Get(GSTRING("After"));
    EXPECT_EQ(list.Get(GSTRING("After")), a);
    std::vector<CAPTURED_EVENT> errors = TRACE_CAPTURE::EventsOf("PERFORMANCE");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].code, TRACE_ERROR);
    EXPECT_EQ(errors[0].message,
              "This type of counter has not been initialized or FreeAll has already been called. CounterName=After");
    list.FreeAll();
}

}  // namespace
