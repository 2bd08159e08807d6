// MDelayTrace on a clock the test moves: the "Took %lf sec: %s" line, the
// minimum, the restart on every call, the banner form, a disabled tracer.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "DelayTrace.h"
#include "gticksource.h"
#include "trace_capture.h"

namespace {

// The fake tick count in milliseconds, which the library reads through Now once it is installed;
// the tests move it directly.
std::atomic<int64_t> g_now{0};
int64_t Now() { return g_now.load(); }

class DelayTraceTest : public TraceSinks {
protected:
    void SetUp() override
    {
        TraceSinks::SetUp();
        CaptureText();
        // Each test adds to this start, so a delay is an exact difference: adding 1234 makes the
        // tracer read 1.234 seconds.
        g_now = 7000000;
        GTickSourceSet(Now);
    }
    void TearDown() override
    {
        // Puts the library's own tick source back before the capture is torn down.
        GTickSourceSet(nullptr);
        TraceSinks::TearDown();
    }
    static std::vector<std::string> Lines()
    {
        std::vector<std::string> lines;
        for (const std::string& text : TRACE_CAPTURE::Texts())
            lines.push_back(Sited(text));
        return lines;
    }
};

TEST_F(DelayTraceTest, MinimumZeroWritesEveryTime)
{
    MDelayTrace trace(false, true);
    g_now += 1234;
    trace.LogDelay(GSTRING("MOD"), GSTRING("first"), 0.0);
    trace.LogDelay(GSTRING("MOD"), GSTRING("second"), 0.0);
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[MOD][<T>][<SITE>] Took 1.234000 sec: first\r\n");
    // The second call comes with no time passing, which shows that LogDelay restarts the watch:
    // 0.000000 here, not 1.234000.
    EXPECT_EQ(lines[1], "[MOD][<T>][<SITE>] Took 0.000000 sec: second\r\n");
}

TEST_F(DelayTraceTest, BelowTheMinimumNothingIsWrittenButTheWatchRestarts)
{
    MDelayTrace trace(false, true);
    g_now += 2900;
    trace.LogDelay(GSTRING("GTHREAD"), GSTRING("slow"), 3.0);
    g_now += 2900;
    // Only 2900 ms have passed since the previous call, not 5800 since construction; had the first
    // call not restarted the watch, this call would write a line.
    trace.LogDelay(GSTRING("GTHREAD"), GSTRING("slow"), 3.0);
    EXPECT_TRUE(Lines().empty());
    g_now += 3000;
    trace.LogDelay(GSTRING("GTHREAD"), GSTRING("slow"), 3.0);
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(Lines()[0], "[GTHREAD][<T>][<SITE>] Took 3.000000 sec: slow\r\n");
    g_now += 100000;
    // With a NaN minimum nothing is written, even after 100000 ms.
    trace.LogDelay(GSTRING("GTHREAD"), GSTRING("never"), std::nan(""));
    EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(DelayTraceTest, BannerFormAndStopwatch)
{
    MDelayTrace trace(true, true);
    g_now += 500;
    EXPECT_EQ(trace.Get().Value(), 500);
    // Reset returns the time so far, 500, and restarts the watch, so Get reads 0 until the clock
    // moves.
    EXPECT_EQ(trace.Reset().Value(), 500);
    EXPECT_EQ(trace.Get().Value(), 0);
    g_now += 250;
    trace.Init();
    // Init restarts the watch as well: the 250 ms before it do not count, so the banner below
    // reports 4000 ms.
    EXPECT_EQ(trace.Get().Value(), 0);
    g_now += 4000;
    trace.LogDelay(GSTRING("B"), GSTRING("banner"), 1.0);
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(Lines()[0], "[B][<T>][<SITE>] ***** Took 4.000000 sec: banner *****\r\n");
}

TEST_F(DelayTraceTest, ADisabledTracerMeasuresAndWritesNothing)
{
    MDelayTrace trace(false, false);
    g_now += 9000;
    // A disabled tracer reads 0 even after 9000 ms.
    EXPECT_EQ(trace.Get().Value(), 0);
    EXPECT_EQ(trace.Reset().Value(), 0);
    trace.Init();
    trace.LogDelay(GSTRING("X"), GSTRING("never"), 0.0);
    EXPECT_TRUE(Lines().empty());
}

}  // namespace
