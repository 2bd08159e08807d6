// The library in its active state for the length of a test: GDebugInitialize
// (frames with call chains, stack-object counting, the active debug heap,
// the platform services) with the capture's trace module, and
// GDebugShutdown afterwards.
//
//     class Frames : public InitialisedLibrary {};      // a fixture
//     INITIALISED_LIBRARY library("leaky");             // or a scope
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "debug.h"
#include "gdebuginit.h"
#include "trace_capture.h"

class INITIALISED_LIBRARY {
public:
    // Initialises with the given trace module (the capture's structured
    // sink unless told otherwise) and program name.
    explicit INITIALISED_LIBRARY(const char* programName, const TRACE_MODULE* module = &TRACE_CAPTURE::Module())
        : m_initialised(GDebugInitialize(module, programName))
    {
    }
    // A shutdown the test made itself leaves nothing to do here.
    ~INITIALISED_LIBRARY()
    {
        GDebugShutdown();
        DebugSetModuleName("");
    }
    INITIALISED_LIBRARY(const INITIALISED_LIBRARY&) = delete;
    INITIALISED_LIBRARY& operator=(const INITIALISED_LIBRARY&) = delete;

    bool Initialised() const { return m_initialised; }

private:
    bool m_initialised;
};

// A fixture: the capture starts empty, the library is initialised with it
// as trace module (structured events; texts too when CapturedSinks says
// so), and shut down after the test.
class InitialisedLibrary : public TraceSinks {
protected:
    void SetUp() override
    {
        TraceSinks::SetUp();
        m_library.reset(new INITIALISED_LIBRARY(ProgramName(), &TRACE_CAPTURE::Module(CapturedSinks())));
        ASSERT_TRUE(m_library->Initialised());
    }
    void TearDown() override
    {
        m_library.reset();
        TraceSinks::TearDown();
    }
    virtual const char* ProgramName() const { return "unit_test"; }
    virtual int CapturedSinks() const { return TRACE_CAPTURE::EVENTS; }

private:
    std::unique_ptr<INITIALISED_LIBRARY> m_library;
};
