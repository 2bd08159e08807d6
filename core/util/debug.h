// The trace log, the checks built on it and their small services.
//
// Every level call names its call site (file, line), a module tag and a
// text; none returns a result, none throws and none stops the program.  A
// call hands its fields to the structured sink (TraceEvent) when one is
// installed, else formats its text line and hands it to the text sink
// (TraceText).  The sinks belong to a trace module that the library
// initialisation may install (gdebuginit.h); with neither sink installed a
// call returns at once, since whatever it formatted would be dropped.
//
// Local text forms ("[module][time stamp][file@line] message"):
//   DebugTrace, DebugTraceInfo   "[%s][%s][%s@%ld] %s\r\n"
//   DebugTrace with banner       "[%s][%s][%s@%ld] ***** %s *****\r\n"
//   DebugWarning, DebugError     a level block around "[%s][%s][%s@%ld] %s"
//   DebugCritical                a level block around "[%s][%s][%s@%ld] CRITICAL:%ld:%s"
// A level block is "<Warning|Error> in <function>: <inner line>\r\n<call chain>\r\n".
//
// A level call keeps the thread's last error as it found it.
#pragma once

#include <stdarg.h>

class GSTRING;

// Structured codes handed to a TraceEvent sink.
enum {
    TRACE_CRITICAL = 0x00,
    TRACE_INFO = 0x10,
    TRACE_ASSERT = 0x20,
    TRACE_ERROR = 0x30,
    TRACE_WARNING = 0x40,
    TRACE_TRACE = 0x50,
    TRACE_BANNER = 0x51,
};

// ----------------------------------------------------------- level calls
void DebugTrace(const char* file, long line, const char* module, const char* message, bool banner = false);
void DebugTraceInfo(const char* file, long line, const char* module, const char* message);
void DebugWarning(const char* file, long line, const char* module, const char* message);
void DebugError(const char* file, long line, const char* module, const char* message);
void DebugCritical(const char* file, long line, long code, const char* module, const char* message);

// Formats (16384-byte buffer) and hands the text to the text sink.  A
// format without '%' goes out unchanged; one with '%' that is longer than
// 1024 characters is not formatted but reported as an error.
void DebugTraceOut(const char* format, ...);
void DebugTraceOutV(const char* format, va_list args);
// Writes the level block of an inner line through DebugTraceOut.
void DebugLevelOut(const char* innerLine, const char* level);

// Local time "YYYY-MM-DD hh:mm:ss", with milliseconds ".mmm" when asked,
// into a buffer of at least DEBUG_TIMESTAMP_SIZE bytes; returns the buffer.
constexpr unsigned DEBUG_TIMESTAMP_SIZE = 64;
char* DebugTimestamp(bool milliseconds, char* buffer);

// ------------------------------------------------------ sinks and context
typedef void (*TRACE_SHUTDOWN_PROC)();
typedef void (*TRACE_TEXT_SINK)(const char* text);
typedef void (*TRACE_EVENT_SINK)(long code, const char* context1, const char* context2, const char* module,
                                 const char* file, long line, const char* function, const char* callChain,
                                 const char* message);

// A trace module: its three entry points, and the loaded library that
// provides them (null for one built into the program), released through
// release when the trace is closed.
struct TRACE_MODULE {
    void* handle;
    void (*release)(void* handle);
    TRACE_SHUTDOWN_PROC TraceShutdown;
    TRACE_TEXT_SINK TraceText;
    TRACE_EVENT_SINK TraceEvent;
};

// Installs a trace module's entry points (initialisation only: the sink
// table is read without a lock).
void DebugInstallTraceModule(const TRACE_MODULE& module);
// Test hooks: install one sink alone; null removes it.
void DebugSetTraceText(TRACE_TEXT_SINK sink);
void DebugSetTraceEvent(TRACE_EVENT_SINK sink);
// Writes "Tracing Disabled For <module name>", calls TraceShutdown, clears
// the sink table and releases the module.  Every later trace is dropped.
void DebugCloseTrace();

// The two context texts handed to TraceEvent and the program's module name
// printed in reports; all empty unless the initialisation sets them.
void DebugSetContextTexts(const char* context1, const char* context2);
void DebugSetModuleName(const char* name);
const char* DebugGetModuleName();

// ------------------------------------------------------------- services
// Whether a debug settings file is present: "%LANGROOT%\gdebug.ini", else a
// file or folder "c:\gdebug"; only a program whose own path has a folder
// looks.  Probed on the first call only.  On POSIX the program path's
// folder ends at its last '/', the drive prefix names the root (c:\gdebug
// is the file or folder /gdebug) and backslashes are slashes
// (LANGROOT=/opt/lang looks at /opt/lang/gdebug.ini).
bool DebugIsConfigured();
// The probe itself, run on every call (DebugIsConfigured keeps the first
// answer).
bool DebugProbeConfiguration();

// Registers a function that DebugExit runs; the last registered runs first.
void DebugAtExit(void (*function)());
// Runs the registered functions, last first, then forgets them all.
void DebugRunExitFunctions();

// True on the main thread (the thread that ran the start-up globals); when
// none is recorded yet, the caller becomes it.
bool DebugIsMainThread();

// ----------------------------------------------- assertions and failures
void DebugAssert(const char* file, long line, const char* module, const char* expression);
void DebugFunctionFailed(const char* file, long line, const char* module, long code, const char* call);
void DebugAssertReport(const char* innerLine, const char* file, long line);
void DebugFunctionFailedReport(long code, const char* innerLine, const char* file, long line);

// The HRESULT of a Windows error code (HRESULT_FROM_WIN32): 0 or a negative
// value is kept, any other becomes 0x8007xxxx with its low 16 bits.
long DebugHresultFromWin32(unsigned long code);
// The same for the calling thread's last error.
long DebugLastErrorHresult();

// Shows a message box (Windows, interactive user) or, in a service process
// or where no box can be shown (POSIX), reports the error "caption, message"
// (module "DEBUG").  A critical message raised while one is shown is dropped.
void DebugCriticalMessage(const char* message, const char* caption);
// The owner window of critical message boxes (HWND); null for none.
void DebugSetMessageWindow(void* window);
// Whether the process runs without an interactive user (cached once known).
bool IsServiceProcess();
// The system message text of an error code; 0 takes the last error.
GSTRING GetErrorText(long code);

// Checks an expression and reports its source text when it is false.
#define G_ASSERT(module, expression) ((expression) ? (void)0 : DebugAssert(__FILE__, __LINE__, (module), #expression))

// Reports a failed system call, named "Call()", with the HRESULT of the
// thread's last error, when that HRESULT is negative.
#define G_FUNCTION_FAILED(module, call)                                                 \
    do {                                                                                \
        const long gFailedHresult_ = DebugLastErrorHresult();                           \
        if (gFailedHresult_ < 0)                                                        \
            DebugFunctionFailed(__FILE__, __LINE__, (module), gFailedHresult_, (call)); \
    } while (0)
