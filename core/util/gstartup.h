// The start-up globals: every global object the library builds before
// main, defined in one source (gstartup.cpp) because C++ orders the
// construction of globals only within one source.  They are constructed in
// this order and destroyed in the reverse order at exit:
//    1  four strings: empty, empty, "$", "$0.00" (emptied by
//       GStartupGlobalsRelease)
//    2  three empty strings
//    3  the id of the start-up thread (the trace log's main thread)
//    4  the thread module's settings refresh time, a zero GTimeTick
//    5  the socket fast-loopback setting: 0 and GRegGetValue of
//       HKLM "Software\Orbelund\Perf\Gsock" FastLoopback (default 1,
//       created when missing) - the process's first registry access, which
//       loads the default redirection and, on the first run, creates the
//       file store and its value file
//    6  the string "/"
//    7  the empty GUID and the all-ones GUID
//    8  the set of 107 reserved words
//    9  the watchdog supervisor's lock
//   10  the 33 "MCB_" window-message identifiers (RegisterWindowMessageA;
//       on POSIX identifiers handed out in the process, see
//       PortRegisterWindowMessage)
// The linker takes them into a program that refers to any of them; the stub
// calls GStartupGlobalsLinked.  A registry or store failure during item 5
// leaves the default 1 and never stops the program.
#pragma once

#include <stdint.h>

#include <string>
#include <unordered_set>

#include "gguid.h"
#include "glock.h"
#include "gstring.h"
#include "gtime.h"

// The library object the release function deletes; no module of this
// system sets the pointer.
class GSTARTUP_OBJECT {
public:
    virtual ~GSTARTUP_OBJECT() {}
};
extern GSTARTUP_OBJECT* g_startupObject;

extern GSTRING g_startupTexts[4];
extern GSTRING g_startupSpareTexts[3];
extern const uint32_t g_startupThreadId;
// The thread module's time of its last settings read.
extern GTimeTick g_threadSettingsRefreshTime;
struct GFAST_LOOPBACK {
    uint32_t first;
    uint32_t setting;
};
extern const GFAST_LOOPBACK g_fastLoopback;
extern GSTRING g_startupSeparator;
extern const GGUID g_nullGuid;
extern const GGUID g_allOnesGuid;
extern const std::unordered_set<std::string> g_reservedWords;
extern GCS g_watchdogSupervisorLock;
constexpr int STARTUP_WINDOW_MESSAGES = 33;
extern const char* const g_windowMessageNames[STARTUP_WINDOW_MESSAGES];
extern uint32_t g_windowMessages[STARTUP_WINDOW_MESSAGES];

// Deletes the library object when its pointer is set (the pointer cleared
// first) and then empties the four strings of item 1; with the pointer
// null it does nothing.  Called by PlatformExit (registered with it while
// the globals are built).
void GStartupGlobalsRelease();

// Refers to the start-up globals so that the linker keeps them; returns
// the construction count (10 once they are built).
int GStartupGlobalsLinked();
