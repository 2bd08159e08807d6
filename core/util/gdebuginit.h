// Library initialisation: puts the diagnostics into their active state.
//
// A program that never calls GDebugInitialize (the self-extractor) runs the
// whole library inactive: every trace is dropped, frames do nothing.  After
// the call frames keep per-thread records (call chains in every report),
// stack-based objects are counted, and traces go to the trace module
// installed, if any.  Call it on the main thread before any library thread
// starts; GDebugShutdown is its counterpart.  Calls nest: only the first
// initialises and only the matching last shutdown shuts down.
//
// The library's own trace module writes the text of every trace to a place
// named by the environment variable ARCEXE_TRACE:
//   unset or empty   no module (GDebugEnvironmentTraceModule returns null)
//   "stderr"         standard error
//   anything else    a file of that name, appended to (library path form:
//                    backslashes and a drive prefix are converted on POSIX)
#pragma once

#include "debug.h"

// Initialises the diagnostics: module name (the program file's name, or
// moduleName when given), the trace module (none when null), the frame
// records with stack-object counting, the platform services
// (PlatformInitialize, platform.h).  Returns false when the frame slot
// cannot be had (tracing is then still installed).
bool GDebugInitialize(const TRACE_MODULE* traceModule, const char* moduleName = nullptr);
// The shutdown of what GDebugInitialize set up: DebugExit (debugheap.h),
// with the heap's leak list.
void GDebugShutdown();
bool GDebugIsInitialized();

// The trace module chosen by ARCEXE_TRACE (above); its file is opened now
// and closed by the module's shutdown.  Null when none is configured or the
// file cannot be opened.
const TRACE_MODULE* GDebugEnvironmentTraceModule();
