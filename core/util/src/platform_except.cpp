// The translator and the crash report: except.log and the minidump.
//
// Kept apart from the platform services so that a program that never
// installs the translator (the self-extractor) links none of the report.
#include <string.h>

#include "debug.h"
#include "platform.h"
#include "port/gport.h"
#include "port/gport_except.h"
#include "port/gport_thread.h"
#include "snprintf.h"

namespace {

const char HANDLER_MODULE[] = "EXCEPTION_EXECUTE_HANDLER";

// Shared by every report, without a lock (two threads faulting at once
// write into the same text).
char g_crashText[CRASH_TEXT_SIZE];
size_t g_crashLength = 0;

void TranslatorEntry(DWORD code, PORT_EXCEPTION_POINTERS* pointers) { PlatformSeTranslator(code, pointers); }

}  // namespace

bool PlatformInstallSeTranslator()
{
    // What a report must not do in a fault's handler is done now (Windows
    // reports outside any handler, as it always did).
    if (PORT_REPORTS_IN_SIGNAL_HANDLER) {
        CrashTextPrepare();
        PortPrepareCrashReport();
        PlatformPrepareDisassembler();
    }
    return PortInstallSeTranslator(TranslatorEntry);
}

void PlatformSeTranslator(uint32_t code, PORT_EXCEPTION_POINTERS* pointers)
{
    // A fault inside the report's own handler: no second report, which
    // could fault or wait for ever in turn.
    if (PORT_REPORTS_IN_SIGNAL_HANDLER && CrashTextReporting())
        PortEndProcessAfterFault();
    PlatformCrashReport(pointers, code);
    throw GEXCEPTION_STRUCTURED(code);
}

const char* PlatformCrashText() { return g_crashText; }

void PlatformWriteCrashReport(PORT_EXCEPTION_POINTERS* pointers)
{
    const bool outer = !CrashTextReporting();
    CrashTextSetReporting(true);
    try {
        size_t length = 0;
        g_crashText[0] = 0;
        char* text = g_crashText;
        CrashTextHeader(&length, text, CRASH_TEXT_SIZE);
        const void* address = pointers->record ? pointers->record->address : nullptr;
        if (length <= CRASH_TEXT_LIMIT)
            CrashTextModule(&length, text, CRASH_TEXT_SIZE, address);
        if (length <= CRASH_TEXT_LIMIT && pointers->record)
            CrashTextException(&length, text, CRASH_TEXT_SIZE, pointers);
        if (length <= CRASH_TEXT_LIMIT)
            CrashTextDisassembly(&length, text, CRASH_TEXT_SIZE, address, 10, 10);
        if (length <= CRASH_TEXT_LIMIT)
            CrashTextCallStack(&length, text, CRASH_TEXT_SIZE);
        g_crashLength = length;
        PortAppendReportFile("except.log", text, DWORD(length));
        PlatformWriteMiniDump(pointers);
    }
    catch (...) {
    }
    if (outer)
        CrashTextSetReporting(false);
}

int PlatformCrashReport(PORT_EXCEPTION_POINTERS* pointers, uint32_t code)
{
    if (!pointers)
        return 1;
    PlatformWriteCrashReport(pointers);
    char line[256];
    GSnprintf(line, sizeof line, "Structured exception caught. Class '0x%08lX'. Thread : 0x%08lX", (unsigned long)code,
              (unsigned long)PortCurrentThreadId());
    DebugTraceInfo(__FILE__, __LINE__, HANDLER_MODULE, line);
    DebugTraceInfo(__FILE__, __LINE__, HANDLER_MODULE, g_crashText);
    return 1;
}

void PlatformWriteMiniDump(PORT_EXCEPTION_POINTERS* pointers)
{
    // Nothing to write where the system keeps core dumps instead.
    if (!PORT_HAS_MINIDUMP)
        return;
    char name[MAX_PATH + 64];
    DWORD length = PortGetModuleFileName(name, MAX_PATH + 1);
    if (!length || length > MAX_PATH)
        return;
    PORT_LOCALTIME now;
    PortGetLocalTime(&now);
    GSnprintf(name + length, sizeof name - length, ".%04lu.%02lu.%02lu.%02lu.%02lu.%02lu.dmp", (unsigned long)now.year,
              (unsigned long)now.month, (unsigned long)now.day, (unsigned long)now.hour, (unsigned long)now.minute,
              (unsigned long)now.second);
    HANDLE file = PortCreateFile(name, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
        return;
    PortWriteMiniDump(file, pointers);
    PortCloseHandle(file);
}
