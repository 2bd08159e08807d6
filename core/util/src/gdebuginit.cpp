// The library initialisation and the library's own text trace module.
#include "gdebuginit.h"

#include <stdio.h>
#include <string.h>

#include "debugheap.h"
#include "glock.h"
#include "platform.h"
#include "port/gport.h"
#include "rf.h"

namespace {

// ------------------------------------------- the environment trace module
FILE* g_traceFile = nullptr;
// True only when the file was opened here with fopen; stderr is shared with the process, so the
// shutdown never closes it.
bool g_traceFileOwned = false;

// Each text is flushed at once, so the trace is kept even if the process ends abruptly.
void FileTraceText(const char* text)
{
    if (FILE* file = g_traceFile) {
        fputs(text, file);
        fflush(file);
    }
}

void FileTraceShutdown()
{
    if (g_traceFile && g_traceFileOwned)
        fclose(g_traceFile);
    g_traceFile = nullptr;
    g_traceFileOwned = false;
}

// Only the shutdown and text hooks are filled in; the other three slots stay null.
const TRACE_MODULE g_fileTraceModule = {nullptr, nullptr, FileTraceShutdown, FileTraceText, nullptr};

// The program file's name without its folder.
void SetProgramModuleName()
{
    char path[MAX_PATH];
    DWORD length = PortGetModuleFileName(path, sizeof path);
    // A zero length means the call failed, and a length that fills the buffer may be cut short, so
    // both cases set an empty name.
    if (!length || length >= sizeof path) {
        DebugSetModuleName("");
        return;
    }
    const char* name = path;
    for (const char* c = path; *c; ++c)
        if (*c == '\\' || *c == '/')
            name = c + 1;
    DebugSetModuleName(name);
}

}  // namespace

// ARCEXE_TRACE set to "stderr" sends the trace to the standard error stream; any other value is
// taken as a path, converted to native form and opened for appending. Once a file is open, later
// calls return the same module. Null when the variable is absent, the path cannot be converted or
// the open fails.
const TRACE_MODULE* GDebugEnvironmentTraceModule()
{
    char setting[MAX_PATH];
    if (!PortGetEnvironmentVariable("ARCEXE_TRACE", setting, sizeof setting))
        return nullptr;
    if (g_traceFile)
        return &g_fileTraceModule;
    if (strcmp(setting, "stderr") == 0) {
        g_traceFile = stderr;
        g_traceFileOwned = false;
        return &g_fileTraceModule;
    }
    char native[MAX_PATH];
    if (!PortNativePath(setting, native, sizeof native))
        return nullptr;
    g_traceFile = fopen(native, "ab");
    g_traceFileOwned = g_traceFile != nullptr;
    return g_traceFile ? &g_fileTraceModule : nullptr;
}

// Only the call that brings the init count to 1 does the setup. Any later call just reports
// whether setup finished. A given module name is used in place of the program file's name.
bool GDebugInitialize(const TRACE_MODULE* traceModule, const char* moduleName)
{
    // The heap lock exists before the count makes the heap active.
    if (DebugHeapRaiseInitCount() > 1)
        return GDebugIsInitialized();
    if (moduleName)
        DebugSetModuleName(moduleName);
    else
        SetProgramModuleName();
    if (traceModule)
        DebugInstallTraceModule(*traceModule);
    DebugIsMainThread();
    PlatformInitialize(nullptr);
    return RFInitialize(true);
}

void GDebugShutdown() { DebugExit(); }

// Initialised means the heap count is positive and the RF thread-local slot has been allocated.
bool GDebugIsInitialized() { return DebugHeapInitCount() > 0 && g_rfTlsSlot != PORT_TLS_INVALID; }
