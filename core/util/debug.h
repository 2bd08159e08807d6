// The trace log's level calls and the checks built on them.
//
// Every call names its call site (file, line), a module tag and a text; none
// returns a result and none stops the program.  With no sink installed the
// text is dropped.
#pragma once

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

void DebugTrace(const char* file, long line, const char* module, const char* message, bool banner = false);
void DebugTraceInfo(const char* file, long line, const char* module, const char* message);
void DebugWarning(const char* file, long line, const char* module, const char* message);
void DebugError(const char* file, long line, const char* module, const char* message);
void DebugCritical(const char* file, long line, long code, const char* module, const char* message);

void DebugAssert(const char* file, long line, const char* module, const char* expression);
void DebugFunctionFailed(const char* file, long line, const char* module, long code, const char* call);

// The text sink of the trace module; null drops every text.
typedef void (*TRACE_TEXT_SINK)(const char* text);
void DebugSetTraceText(TRACE_TEXT_SINK sink);

// Checks an expression and reports its source text when it is false.
#define G_ASSERT(module, expression) \
    ((expression) ? (void)0 : DebugAssert(__FILE__, __LINE__, (module), #expression))
