// Capturing what the trace log hands out: every text and every structured
// event, kept in order.
//
// The sinks allocate nothing (the records live in fixed storage), so they
// may watch the debug heap itself and be called from any thread.  Reading
// the records back (Texts, Events, Joined) builds ordinary strings.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug.h"
#include "scratch.h"

struct CAPTURED_EVENT {
    long code;
    std::string context1, context2, module, file;
    long line;
    std::string function, chain, message;
};

class TRACE_CAPTURE {
public:
    enum SINKS { TEXTS = 1, EVENTS = 2 };

    // Clears the records and installs the sinks asked for; the destructor
    // removes them again.
    explicit TRACE_CAPTURE(int sinks = TEXTS);
    ~TRACE_CAPTURE();
    TRACE_CAPTURE(const TRACE_CAPTURE&) = delete;
    TRACE_CAPTURE& operator=(const TRACE_CAPTURE&) = delete;

    // The sinks themselves, and a trace module made of them for the
    // library's initialisation (its structured sink, and the text sink
    // when TEXTS is asked for).
    static void Text(const char* text);
    static void Event(long code, const char* context1, const char* context2, const char* module, const char* file,
                      long line, const char* function, const char* chain, const char* message);
    static const TRACE_MODULE& Module(int sinks = EVENTS);

    // Copies of the records so far.
    static std::vector<std::string> Texts();
    static std::vector<CAPTURED_EVENT> Events();
    static std::vector<CAPTURED_EVENT> EventsOf(const char* module);
    static std::string Joined();  // every text, in order
    // Counts without building anything (for tests that watch the heap).
    static int TextCount();
    static int EventCount();
    static void Clear();
    // Whether a record did not fit; tests that capture a lot check it.
    static bool Overflowed();

private:
    int m_sinks;
};

// A fixture whose capture starts empty with no sink installed; a test turns
// the sinks on with CaptureText / CaptureEvents.  All sinks are removed
// afterwards.
class TraceSinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        DebugSetTraceText(nullptr);
        DebugSetTraceEvent(nullptr);
        TRACE_CAPTURE::Clear();
    }
    void TearDown() override
    {
        DebugSetTraceText(nullptr);
        DebugSetTraceEvent(nullptr);
        EXPECT_FALSE(TRACE_CAPTURE::Overflowed()) << "more reports than the capture holds";
    }
    static void CaptureText() { DebugSetTraceText(TRACE_CAPTURE::Text); }
    static void CaptureEvents() { DebugSetTraceEvent(TRACE_CAPTURE::Event); }
    static std::vector<std::string> Texts() { return TRACE_CAPTURE::Texts(); }
    static std::vector<CAPTURED_EVENT> Events() { return TRACE_CAPTURE::Events(); }
    static std::vector<CAPTURED_EVENT> EventsOf(const char* module) { return TRACE_CAPTURE::EventsOf(module); }
    static std::string Joined() { return TRACE_CAPTURE::Joined(); }
};

// A scratch folder whose structured events are captured; the sinks and the
// port's fault seam are cleared afterwards.
class ScratchEvents : public ScratchFolder {
protected:
    void SetUp() override
    {
        ScratchFolder::SetUp();
        DebugSetTraceText(nullptr);
        TRACE_CAPTURE::Clear();
        DebugSetTraceEvent(TRACE_CAPTURE::Event);
    }
    void TearDown() override
    {
        DebugSetTraceText(nullptr);
        DebugSetTraceEvent(nullptr);
        EXPECT_FALSE(TRACE_CAPTURE::Overflowed()) << "more reports than the capture holds";
        PortClearFaults();
        ScratchFolder::TearDown();
    }
    static std::vector<CAPTURED_EVENT> Events() { return TRACE_CAPTURE::Events(); }
};

// The text with every local time stamp "YYYY-MM-DD hh:mm:ss" replaced by
// <T>, so that whole lines can be compared.
std::string Stamped(const std::string& text);
// Also the call site "[path@line]" of reports the library makes itself.
std::string Sited(const std::string& text);
