// The trace log: level calls, the text and structured sinks, the settings
// probe, the exit functions, the main thread; assertions, function-failed
// reports and the critical message.
//
// Texts are built in fixed stack buffers with the library's bounded
// formatter; the trace path allocates nothing and takes no lock.
#include "debug.h"

#include <string.h>

#include <atomic>

#include "gstring.h"
#include "gvariant.h"
#include "platform.h"
#include "port/gport.h"
#include "port/gport_thread.h"
#include "rf.h"
#include "snprintf.h"

namespace {

const char DEBUG_MODULE[] = "DEBUG";
constexpr size_t INNER_SIZE = 8192;
constexpr size_t TEXT_SIZE = 16384;
constexpr size_t MESSAGE_SIZE = 256;
constexpr size_t FORMAT_LIMIT = 1024;

const char PLAIN_LINE[] = "[%s][%s][%s@%ld] %s\r\n";
const char BANNER_LINE[] = "[%s][%s][%s@%ld] ***** %s *****\r\n";
const char INNER_LINE[] = "[%s][%s][%s@%ld] %s";
const char CRITICAL_LINE[] = "[%s][%s][%s@%ld] CRITICAL:%ld:%s";

// The sink table.  Written by the initialisation and the shutdown only;
// read relaxed on every call.
std::atomic<TRACE_SHUTDOWN_PROC> g_traceShutdown{nullptr};
std::atomic<TRACE_TEXT_SINK> g_traceText{nullptr};
std::atomic<TRACE_EVENT_SINK> g_traceEvent{nullptr};
void* g_moduleHandle = nullptr;
void (*g_releaseModule)(void*) = nullptr;

char g_context1[256];
char g_context2[256];
char g_moduleName[MAX_PATH];

inline TRACE_TEXT_SINK TextSink() { return g_traceText.load(std::memory_order_relaxed); }
inline TRACE_EVENT_SINK EventSink() { return g_traceEvent.load(std::memory_order_relaxed); }
inline bool TraceActive() { return TextSink() || EventSink(); }

void SendText(const char* text)
{
    if (TRACE_TEXT_SINK sink = TextSink())
        sink(text);
}

void SendEvent(TRACE_EVENT_SINK sink, long code, const char* module, const char* file, long line, const char* callChain,
               const char* message)
{
    sink(code, g_context1, g_context2, module, file, line, RFGetCurrentFunction(), callChain, message);
}

// A trace call leaves the thread's last error as it found it, so that it
// can sit between a failed call and the caller's look at the error.
class LAST_ERROR_KEEPER {
public:
    LAST_ERROR_KEEPER() : m_code(PortGetLastError()) {}
    ~LAST_ERROR_KEEPER() { PortSetLastError(m_code); }
    DWORD Code() const { return m_code; }

private:
    DWORD m_code;
};

// The system text of an error code into a MESSAGE_SIZE buffer, empty when
// there is none.  An HRESULT of a Windows error is looked up by its code.
void LookupMessage(DWORD code, char* text)
{
    text[0] = 0;
    if (PortFormatMessage(code, text, MESSAGE_SIZE))
        return;
    if ((code & 0xFFFF0000u) == 0x80070000u && !PortFormatMessage(code & 0xFFFFu, text, MESSAGE_SIZE))
        text[0] = 0;
}

// Set on a thread while its trace path reports an exception, so that a
// sink that keeps throwing cannot recurse through the report.
thread_local bool t_reportingException = false;

// How a level call reads: its event code, whether the event carries the
// call chain, and its text: a line of the given format, or else a block
// headed by the level word.
struct LEVEL_FORM {
    long event;
    bool chain;
    const char* lineFormat;
    const char* level;
};

const LEVEL_FORM TRACE_FORM = {TRACE_TRACE, false, PLAIN_LINE, nullptr};
const LEVEL_FORM BANNER_FORM = {TRACE_BANNER, true, BANNER_LINE, nullptr};
const LEVEL_FORM INFO_FORM = {TRACE_INFO, true, PLAIN_LINE, nullptr};
const LEVEL_FORM WARNING_FORM = {TRACE_WARNING, true, nullptr, "Warning"};
const LEVEL_FORM ERROR_FORM = {TRACE_ERROR, true, nullptr, "Error"};
const LEVEL_FORM CRITICAL_FORM = {TRACE_CRITICAL, true, nullptr, "Error"};

// The one body of the level calls; code (the critical form's) goes before
// the message when given.
void LevelCall(const LEVEL_FORM& form, const char* file, long line, const char* module, const char* message,
               const long* code = nullptr)
{
    if (!TraceActive())
        return;
    LAST_ERROR_KEEPER keeper;
    char text[INNER_SIZE];
    if (TRACE_EVENT_SINK sink = EventSink()) {
        if (code) {
            GSnprintf(text, sizeof text, "%ld:%s", *code, message);
            message = text;
        }
        SendEvent(sink, form.event, module, file, line, form.chain ? RFGetCallChain() : "", message);
        return;
    }
    char stamp[DEBUG_TIMESTAMP_SIZE];
    DebugTimestamp(false, stamp);
    if (form.lineFormat) {
        DebugTraceOut(form.lineFormat, module, stamp, file, line, message);
        return;
    }
    if (code)
        GSnprintf(text, sizeof text, CRITICAL_LINE, module, stamp, file, line, *code, message);
    else
        GSnprintf(text, sizeof text, INNER_LINE, module, stamp, file, line, message);
    DebugLevelOut(text, form.level);
}

}  // namespace

// ------------------------------------------------------------ level calls

void DebugTrace(const char* file, long line, const char* module, const char* message, bool banner)
{
    LevelCall(banner ? BANNER_FORM : TRACE_FORM, file, line, module, message);
}

void DebugTraceInfo(const char* file, long line, const char* module, const char* message)
{
    LevelCall(INFO_FORM, file, line, module, message);
}

void DebugWarning(const char* file, long line, const char* module, const char* message)
{
    LevelCall(WARNING_FORM, file, line, module, message);
}

void DebugError(const char* file, long line, const char* module, const char* message)
{
    LevelCall(ERROR_FORM, file, line, module, message);
}

void DebugCritical(const char* file, long line, long code, const char* module, const char* message)
{
    LevelCall(CRITICAL_FORM, file, line, module, message, &code);
}

void DebugTraceOut(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    DebugTraceOutV(format, args);
    va_end(args);
}

namespace {

// The work of DebugTraceOut and of the texts a report hands to the sink
// directly, inside the standard catch pattern: an exception is reported
// and swallowed, so a trace call never throws.
void TraceOutGuarded(const char* format, va_list* args)
{
    try {
        try {
            if (!args || !strchr(format, '%')) {
                SendText(format);
                return;
            }
            if (strlen(format) > FORMAT_LIMIT) {
                char report[INNER_SIZE];
                GSnprintf(report, sizeof report, "Trace format string too long:\r\n%s", format);
                DebugError(__FILE__, __LINE__, DEBUG_MODULE, report);
                return;
            }
            char text[TEXT_SIZE];
            GVsnprintf(text, sizeof text, format, *args);
            SendText(text);
        }
        catch (...) {
            if (!t_reportingException) {
                t_reportingException = true;
                GTraceCaughtException(__FILE__, __LINE__);
                t_reportingException = false;
            }
            throw;
        }
    }
    catch (...) {
    }
}

// Hands a finished text to the sink, as it stands.
void SendTextGuarded(const char* text)
{
    if (TextSink() && text)
        TraceOutGuarded(text, nullptr);
}

}  // namespace

void DebugTraceOutV(const char* format, va_list args)
{
    // Nothing formatted here could reach anyone without a text sink.
    if (!TextSink() || !format)
        return;
    va_list copy;
    va_copy(copy, args);
    TraceOutGuarded(format, &copy);
    va_end(copy);
}

void DebugLevelOut(const char* innerLine, const char* level)
{
    DebugTraceOut("%s in %s: %s\r\n%s\r\n", level, RFGetCurrentFunction(), innerLine, RFGetCallChain());
}

char* DebugTimestamp(bool milliseconds, char* buffer)
{
    PORT_LOCALTIME now;
    PortGetLocalTime(&now);
    if (milliseconds)
        GSnprintf(buffer, DEBUG_TIMESTAMP_SIZE, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld.%03ld", long(now.year),
                  long(now.month), long(now.day), long(now.hour), long(now.minute), long(now.second),
                  long(now.milliseconds));
    else
        GSnprintf(buffer, DEBUG_TIMESTAMP_SIZE, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld", long(now.year), long(now.month),
                  long(now.day), long(now.hour), long(now.minute), long(now.second));
    return buffer;
}

// ------------------------------------------------------ sinks and context

void DebugInstallTraceModule(const TRACE_MODULE& module)
{
    g_moduleHandle = module.handle;
    g_releaseModule = module.release;
    g_traceShutdown.store(module.TraceShutdown, std::memory_order_relaxed);
    g_traceText.store(module.TraceText, std::memory_order_relaxed);
    g_traceEvent.store(module.TraceEvent, std::memory_order_relaxed);
}

void DebugSetTraceText(TRACE_TEXT_SINK sink) { g_traceText.store(sink, std::memory_order_relaxed); }
void DebugSetTraceEvent(TRACE_EVENT_SINK sink) { g_traceEvent.store(sink, std::memory_order_relaxed); }

void DebugCloseTrace()
{
    char text[INNER_SIZE];
    GSnprintf(text, sizeof text, "Tracing Disabled For %s", g_moduleName);
    DebugTrace(__FILE__, __LINE__, DEBUG_MODULE, text);
    if (TRACE_SHUTDOWN_PROC shutdown = g_traceShutdown.load(std::memory_order_relaxed))
        shutdown();
    // The entries go whether or not a library provided them: a built-in
    // module's shutdown has closed what its sinks write to.
    g_traceShutdown.store(nullptr, std::memory_order_relaxed);
    g_traceText.store(nullptr, std::memory_order_relaxed);
    g_traceEvent.store(nullptr, std::memory_order_relaxed);
    if (g_moduleHandle && g_releaseModule)
        g_releaseModule(g_moduleHandle);
    g_moduleHandle = nullptr;
    g_releaseModule = nullptr;
}

namespace {

void CopyText(char* target, size_t size, const char* text)
{
    size_t length = text ? strlen(text) : 0;
    if (length >= size)
        length = size - 1;
    if (length)
        memcpy(target, text, length);
    target[length] = 0;
}

}  // namespace

void DebugSetContextTexts(const char* context1, const char* context2)
{
    CopyText(g_context1, sizeof g_context1, context1);
    CopyText(g_context2, sizeof g_context2, context2);
}

void DebugSetModuleName(const char* name) { CopyText(g_moduleName, sizeof g_moduleName, name); }
const char* DebugGetModuleName() { return g_moduleName; }

// ------------------------------------------------------------- services

namespace {

std::atomic<bool> g_configurationProbed{false};
std::atomic<bool> g_configurationPresent{false};

bool Exists(const char* path) { return PortGetFileAttributes(path) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

bool DebugProbeConfiguration()
{
    // Only a program that knows its own folder looks for settings.
    char program[MAX_PATH];
    DWORD length = PortGetModuleFileName(program, sizeof program);
    if (!length || length >= sizeof program)
        return false;
    char* cut = nullptr;
    for (char* c = program; *c; ++c)
        if (*c == '\\' || *c == '/')
            cut = c + 1;
    if (!cut)
        return false;
    *cut = 0;

    char root[MAX_PATH];
    if (PortGetEnvironmentVariable("LANGROOT", root, sizeof root)) {
        char settings[MAX_PATH + 16];
        GSnprintf(settings, sizeof settings, "%s\\gdebug.ini", root);
        // A drive letter without its backslash names no full path.
        if (settings[1] == ':' && settings[2] != '\\')
            DebugTraceOut("Invalid path\r\n");
        else if (Exists(settings))
            return true;
    }
    return Exists("c:\\gdebug");
}

bool DebugIsConfigured()
{
    if (!g_configurationProbed.exchange(true))
        g_configurationPresent = DebugProbeConfiguration();
    return g_configurationPresent;
}

namespace {

// The exit functions, a value list under its own lock, created on first
// use.
typedef void (*EXIT_FUNCTION)();
typedef GValueList<EXIT_FUNCTION> EXIT_LIST;
std::atomic<EXIT_LIST*> g_exitList{nullptr};

EXIT_LIST* ExitList()
{
    EXIT_LIST* list = g_exitList.load();
    if (list)
        return list;
    EXIT_LIST* created = new EXIT_LIST;
    if (g_exitList.compare_exchange_strong(list, created))
        return created;
    delete created;
    return list;
}

}  // namespace

void DebugAtExit(void (*function)()) { ExitList()->Add(function, 0); }

void DebugRunExitFunctions()
{
    EXIT_LIST* list = g_exitList.load();
    if (!list)
        return;
    // Last registered first, each fetched by index under the list's lock;
    // a function may register another, which lands behind the walk.
    for (int i = list->Items(); i-- > 0;) {
        EXIT_FUNCTION function = list->GetValue(i);
        if (function)
            function();
    }
    g_exitList.store(nullptr);
    delete list;
}

namespace {

std::atomic<uint32_t> g_mainThreadId{0};

// The start-up global that records the main thread.
const bool g_mainThreadRecorded = DebugIsMainThread();

}  // namespace

bool DebugIsMainThread()
{
    uint32_t self = PortCurrentThreadId();
    // A plain load first: every allocation of the inactive heap asks.
    uint32_t recorded = g_mainThreadId.load(std::memory_order_relaxed);
    if (recorded)
        return recorded == self;
    if (g_mainThreadId.compare_exchange_strong(recorded, self))
        return true;
    return recorded == self;
}

// ----------------------------------------------- assertions and failures

void DebugAssert(const char* file, long line, const char* module, const char* expression)
{
    if (!TraceActive())
        return;
    LAST_ERROR_KEEPER keeper;
    if (TRACE_EVENT_SINK sink = EventSink()) {
        char text[TEXT_SIZE];
        if (DWORD code = keeper.Code()) {
            char message[MESSAGE_SIZE];
            LookupMessage(code, message);
            GSnprintf(text, sizeof text, "TEXT:'%s', GetLastError() returned 0x%08X : %s", expression, unsigned(code),
                      message);
        } else
            GSnprintf(text, sizeof text, "TEXT:'%s'", expression);
        SendEvent(sink, TRACE_ASSERT, module, file, line, RFGetCallChain(), text);
        return;
    }
    char stamp[DEBUG_TIMESTAMP_SIZE];
    DebugTimestamp(false, stamp);
    char inner[INNER_SIZE];
    GSnprintf(inner, sizeof inner, "[%s][%s] %s", module, stamp, expression);
    DebugAssertReport(inner, file, line);
}

void DebugAssertReport(const char* innerLine, const char* file, long line)
{
    LAST_ERROR_KEEPER keeper;
    char message[MESSAGE_SIZE];
    LookupMessage(keeper.Code(), message);
    DebugTraceOut("Assertion error (%s) on line %ld.\r\nIn file %s.\r\nIn module: %s\r\n"
                  "Windows Error: 0x%08X, '%s'\r\nRF:\r\n",
                  innerLine, line, file, g_moduleName, unsigned(keeper.Code()), message);
    SendTextGuarded(RFGetCallChain());
    SendTextGuarded("\r\n");
}

void DebugFunctionFailed(const char* file, long line, const char* module, long code, const char* call)
{
    if (!TraceActive())
        return;
    LAST_ERROR_KEEPER keeper;
    if (TRACE_EVENT_SINK sink = EventSink()) {
        char message[MESSAGE_SIZE];
        LookupMessage(DWORD(code), message);
        char text[TEXT_SIZE];
        GSnprintf(text, sizeof text, "'%s' returned 0x%08X: %s", call, unsigned(code), message);
        SendEvent(sink, TRACE_ERROR, module, file, line, RFGetCallChain(), text);
        return;
    }
    char stamp[DEBUG_TIMESTAMP_SIZE];
    DebugTimestamp(false, stamp);
    char inner[INNER_SIZE];
    GSnprintf(inner, sizeof inner, "[%s][%s] %s", module, stamp, call);
    DebugFunctionFailedReport(code, inner, file, line);
}

void DebugFunctionFailedReport(long code, const char* innerLine, const char* file, long line)
{
    LAST_ERROR_KEEPER keeper;
    char message[MESSAGE_SIZE];
    LookupMessage(DWORD(code), message);
    DebugTraceOut("Function '%s' returned '0x%08X' on line '%ld' of file '%s' in module '%s'\r\n%sRF:\r\n%s\r\n",
                  innerLine, unsigned(code), line, file, g_moduleName, message, RFGetCallChain());
}

long DebugHresultFromWin32(unsigned long code)
{
    int32_t value = int32_t(uint32_t(code));
    if (value <= 0)
        return value;
    return long(int32_t((uint32_t(value) & 0x0000FFFFu) | 0x80070000u));
}

long DebugLastErrorHresult() { return DebugHresultFromWin32(PortGetLastError()); }

namespace {

void* g_messageWindow = nullptr;
// Set while a critical message is shown; a second one meanwhile is dropped.
std::atomic<bool> g_criticalShown{false};

enum { SERVICE_UNTESTED, SERVICE_INTERACTIVE, SERVICE_YES };
std::atomic<int> g_serviceCache{SERVICE_UNTESTED};

}  // namespace

void DebugCriticalMessage(const char* message, const char* caption)
{
    if (g_criticalShown.exchange(true))
        return;
    if (IsServiceProcess() || !PortMessageBox(g_messageWindow, message, caption)) {
        char text[INNER_SIZE];
        GSnprintf(text, sizeof text, "%s, %s", caption, message);
        DebugError(__FILE__, __LINE__, DEBUG_MODULE, text);
    }
    g_criticalShown.store(false);
}

void DebugSetMessageWindow(void* window) { g_messageWindow = window; }

bool IsServiceProcess()
{
    int cached = g_serviceCache.load();
    if (cached != SERVICE_UNTESTED)
        return cached == SERVICE_YES;
    switch (PortClassifyProcessToken(PlatformGetProcessToken())) {
    case PORT_TOKEN_INTERACTIVE: g_serviceCache.store(SERVICE_INTERACTIVE); return false;
    case PORT_TOKEN_SERVICE: g_serviceCache.store(SERVICE_YES); return true;
    default: return false;
    }
}

GSTRING GetErrorText(long code)
{
    DWORD error = code ? DWORD(code) : PortGetLastError();
    char message[MESSAGE_SIZE];
    LookupMessage(error, message);
    return GSTRING(message);
}
