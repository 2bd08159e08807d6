// Sinks for the diagnostics tests: every text and every structured event
// the trace log hands out, kept in order.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "debug.h"
#include "port/gport.h"
#include "scratch.h"

struct CAPTURED_EVENT {
    long code;
    std::string context1, context2, module, file;
    long line;
    std::string function, chain, message;
};

class DIAG_CAPTURE {
public:
    static std::vector<std::string>& Texts()
    {
        static std::vector<std::string> texts;
        return texts;
    }
    static std::vector<CAPTURED_EVENT>& Events()
    {
        static std::vector<CAPTURED_EVENT> events;
        return events;
    }
    // The captured events of one module.
    static std::vector<CAPTURED_EVENT> EventsOf(const char* module)
    {
        std::lock_guard<std::mutex> hold(Lock());
        std::vector<CAPTURED_EVENT> found;
        for (const CAPTURED_EVENT& event : Events())
            if (event.module == module)
                found.push_back(event);
        return found;
    }
    // Sinks may be called from several threads of a lock test.
    static std::mutex& Lock()
    {
        static std::mutex lock;
        return lock;
    }
    static void Text(const char* text)
    {
        std::lock_guard<std::mutex> hold(Lock());
        Texts().push_back(text);
    }
    static void Event(long code, const char* context1, const char* context2, const char* module, const char* file,
                      long line, const char* function, const char* chain, const char* message)
    {
        std::lock_guard<std::mutex> hold(Lock());
        Events().push_back({code, context1, context2, module, file, line, function, chain, message});
    }
    static std::string Joined()
    {
        std::lock_guard<std::mutex> hold(Lock());
        std::string all;
        for (const std::string& text : Texts())
            all += text;
        return all;
    }
    static void Clear()
    {
        std::lock_guard<std::mutex> hold(Lock());
        Texts().clear();
        Events().clear();
    }
};

// A fixture whose sinks start empty and are removed afterwards.
class TraceSinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        DebugSetTraceText(nullptr);
        DebugSetTraceEvent(nullptr);
        DIAG_CAPTURE::Clear();
    }
    void TearDown() override
    {
        DebugSetTraceText(nullptr);
        DebugSetTraceEvent(nullptr);
    }
    static void CaptureText() { DebugSetTraceText(DIAG_CAPTURE::Text); }
    static void CaptureEvents() { DebugSetTraceEvent(DIAG_CAPTURE::Event); }
    static std::vector<std::string>& Texts() { return DIAG_CAPTURE::Texts(); }
    static std::vector<CAPTURED_EVENT>& Events() { return DIAG_CAPTURE::Events(); }
    static std::string Joined() { return DIAG_CAPTURE::Joined(); }
};

// A scratch folder whose structured events are captured; the sinks and the
// port's fault seam are cleared afterwards.
class ScratchEvents : public ScratchFolder {
protected:
    void SetUp() override
    {
        ScratchFolder::SetUp();
        DebugSetTraceText(nullptr);
        DebugSetTraceEvent(DIAG_CAPTURE::Event);
        DIAG_CAPTURE::Clear();
    }
    void TearDown() override
    {
        DebugSetTraceText(nullptr);
        DebugSetTraceEvent(nullptr);
        PortClearFaults();
        ScratchFolder::TearDown();
    }
    static std::vector<CAPTURED_EVENT>& Events() { return DIAG_CAPTURE::Events(); }
};

// The text with every local time stamp "YYYY-MM-DD hh:mm:ss" replaced by
// <T>, so that whole lines can be compared.
inline std::string Stamped(const std::string& text)
{
    static const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    return std::regex_replace(text, stamp, "<T>");
}

// Also the call site "[path@line]" of reports the library makes itself.
inline std::string Sited(const std::string& text)
{
    static const std::regex site("\\[[^\\[\\]]*@[0-9]+\\]");
    return std::regex_replace(Stamped(text), site, "[<SITE>]");
}
