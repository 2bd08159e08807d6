// The library initialisation and the library's own text trace module.
#include "gdebuginit.h"

#include <stdio.h>
#include <string.h>

#include "glock.h"
#include "port/gport.h"
#include "rf.h"

namespace {

int g_initCount = 0;

// ------------------------------------------- the environment trace module
FILE* g_traceFile = nullptr;
bool g_traceFileOwned = false;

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

const TRACE_MODULE g_fileTraceModule = {nullptr, nullptr, FileTraceShutdown, FileTraceText, nullptr};

// The program file's name without its folder.
void SetProgramModuleName()
{
    char path[MAX_PATH];
    DWORD length = PortGetModuleFileName(path, sizeof path);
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

bool GDebugInitialize(const TRACE_MODULE* traceModule, const char* moduleName)
{
    if (g_initCount++ > 0)
        return GDebugIsInitialized();
    if (moduleName)
        DebugSetModuleName(moduleName);
    else
        SetProgramModuleName();
    if (traceModule)
        DebugInstallTraceModule(*traceModule);
    DebugIsMainThread();
    return RFInitialize(true);
}

void GDebugShutdown()
{
    if (g_initCount <= 0) {
        g_initCount = 0;
        return;
    }
    if (--g_initCount > 0)
        return;
    {
        RF rf("DebugExit");
        DebugRunExitFunctions();
        ResourceLeakReport();
    }
    RFReleaseInitialisingRecord();
    RFDetachThread();
    DebugCloseTrace();
    RFFreeSlot();
    DebugSetMessageWindow(nullptr);
}

bool GDebugIsInitialized() { return g_initCount > 0 && g_rfTlsSlot != PORT_TLS_INVALID; }
