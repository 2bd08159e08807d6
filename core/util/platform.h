// Exceptions and platform services.
//
// GEXCEPTION is the base of the library's exceptions; GEXCEPTION_STRUCTURED
// wraps a system exception (an access violation, a division by zero...)
// that the translator of the faulting thread turned into a C++ throw after
// writing a crash report: a block appended to "except.log" in the current
// folder and, on Windows, a minidump beside the program.  The translator is
// per thread (PlatformInstallSeTranslator); see port/gport_except.h for how
// each system delivers its faults.
//
// The standard catch pattern around a library function's body:
//
//     try {
//         try {
//             ... the body ...
//         }
//         catch (...) {
//             GTraceCaughtException(__FILE__, __LINE__);
//             throw;
//         }
//     }
//     catch (...) {
//         ... the function's own recovery ...
//     }
//
// GTraceCaughtException traces "Exception caught, class '%s'" with the
// description of a GEXCEPTION, or "Exception caught, class is unknown".
//
// Platform services: the 64-bit tick count, the program's instance handle,
// the process token, per-thread COM and OLE initialisation with counters,
// and PlatformExit, the shutdown of these services.
//
// The services count as initialised while the platform initialisation
// count is not 0.  PlatformInitialize (called by the library
// initialisation, gdebuginit.h) raises it, allocates the two thread-local
// counter slots and sets the instance handle; PlatformExit lowers it and
// only the call that brings it to 0 shuts down.  Without the
// initialisation the COM and OLE calls do nothing (their slots are
// invalid).  On POSIX COM and OLE are counters only: the port answers as
// Windows would and does nothing else.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct PORT_EXCEPTION_POINTERS;

// ------------------------------------------------------------ exceptions
class GEXCEPTION {
public:
    virtual ~GEXCEPTION() {}
    virtual const char* GetDescription() const { return "default exception"; }
};

class GEXCEPTION_STRUCTURED : public GEXCEPTION {
public:
    // The text is "Structured Exception 0x" and the code in lower-case
    // hexadecimal without leading zeros.
    explicit GEXCEPTION_STRUCTURED(uint32_t code);
    GEXCEPTION_STRUCTURED(const GEXCEPTION_STRUCTURED& other);
    GEXCEPTION_STRUCTURED& operator=(const GEXCEPTION_STRUCTURED& other);
    const char* GetDescription() const override { return m_text; }
    uint32_t GetCode() const { return m_code; }

private:
    char m_text[32];
    uint32_t m_code;
};

// The inner handler of the standard catch pattern: call it inside a catch
// block (it looks at the exception being handled) and re-throw after it.
// Traces with module "GEXCEPTION" at the caller's file and line.
void GTraceCaughtException(const char* file, long line);

// ------------------------------------------------ translation and report
// Makes PlatformSeTranslator the calling thread's translator; false (with
// the last error) when the system refuses.
bool PlatformInstallSeTranslator();
void PlatformRemoveSeTranslator();
// Writes the crash report and throws GEXCEPTION_STRUCTURED(code).
[[noreturn]] void PlatformSeTranslator(uint32_t code, PORT_EXCEPTION_POINTERS* pointers);
// Builds the report into the crash buffer, appends it to "except.log",
// writes the minidump and traces it; returns 1 (EXCEPTION_EXECUTE_HANDLER).
int PlatformCrashReport(PORT_EXCEPTION_POINTERS* pointers, uint32_t code);
// Writes "<program path>.YYYY.MM.DD.hh.mm.ss.dmp" (Windows; POSIX writes
// no dump: its core dump is the system's own counterpart).
void PlatformWriteMiniDump(PORT_EXCEPTION_POINTERS* pointers);

// The crash text buffer (16384 bytes, shared by every report) and the
// limit the sections keep to (the buffer less a 1024-byte reserve).
constexpr size_t CRASH_TEXT_SIZE = 16384;
constexpr size_t CRASH_TEXT_LIMIT = CRASH_TEXT_SIZE - 1024;
const char* PlatformCrashText();

// Builds the report into the crash buffer, appends it to "except.log" (never
// through a link at that name) and writes the minidump: the report without
// its traces.  Once the thread's translator is installed it allocates
// nothing and, on POSIX, makes async-signal-safe calls only.
void PlatformWriteCrashReport(PORT_EXCEPTION_POINTERS* pointers);

// Reads ahead what the report needs of the program (its path and version);
// once per process, before the first report.
void CrashTextPrepare();
// Whether the calling thread is writing a report (a fault then ends the
// process on POSIX), and its setter.
bool CrashTextReporting();
void CrashTextSetReporting(bool reporting);

// The sections of a report, each appending to text at *length (capacity
// size); pieces are formatted with at most 1024 characters each.
void CrashTextHeader(size_t* length, char* text, size_t size);
void CrashTextModule(size_t* length, char* text, size_t size, const void* address);
void CrashTextException(size_t* length, char* text, size_t size, const PORT_EXCEPTION_POINTERS* pointers);
void CrashTextDisassembly(size_t* length, char* text, size_t size, const void* address, int before, int after);
void CrashTextCallStack(size_t* length, char* text, size_t size);
// The call-stack section over given return addresses (what
// CrashTextCallStack does with the captured ones).
void CrashTextStackEntries(size_t* length, char* text, size_t size, void* const* frames, size_t count);

// Decodes the instruction at *code (Intel syntax, the build's own width):
// "%-32.32s %s" with its bytes in hexadecimal and its text into out (when
// given), then moves *code past it.  False, *code unchanged, when nothing
// decodes (no decoder, or unreadable bytes).
bool DisassembleInstruction(const unsigned char** code, char* out, size_t size);
// The start of the instruction before address: of the first start in the
// 64 bytes before it whose forward decoding lands exactly on address, the
// last instruction; when none lands there, the instruction that covers the
// byte before address, decoding from 64 bytes earlier.
const unsigned char* PreviousInstruction(const unsigned char* address);
// Whether this build has an instruction decoder.
bool PlatformHasDisassembler();
// Makes the calling thread's decoder ready, so that decoding in a fault
// report allocates nothing; false without a decoder.
bool PlatformPrepareDisassembler();
// Closes the calling thread's decoder where reports do not run in a signal
// handler (the next decoding opens it again); elsewhere it stays ready.
void PlatformReleaseDisassembler();

// ---------------------------------------------------- platform services

// Milliseconds since the system started: GetTickCount64 when the system has
// it (looked up once; a missing function is reported once), else the
// 32-bit tick count with a zero high part.
uint64_t PlatformGetTickCount64();
// The instance handle set by the initialisation, else the main module's.
void* PlatformGetInstance();
// The process token, opened with all access rights on the first call; null
// (reported once) when it cannot be opened.
void* PlatformGetProcessToken();
bool PlatformIsInitialised();

// Per-thread COM and OLE initialisation: a thread's counter is 0 or 1.
void PlatformThreadComStart(bool start);
void PlatformCoInitialize();
void PlatformCoUninitialize();
void PlatformThreadOleStart(bool start);
void PlatformOleInitialize();
void PlatformOleUninitialize();

// ---------------------------------------------------- the initialisation
// Raises the count; the first call allocates the COM and OLE slots.  The
// instance handle is set when one is given.  False when a slot cannot be
// allocated (the counters then do nothing).
bool PlatformInitialize(void* instance);
// Adds a function and its argument to the cleanup table (16 entries) that
// PlatformExit calls, last first.  False when the table is full.
bool PlatformAddCleanup(void (*function)(void*), void* argument);
// Records that the initialisation registered the window class
// "GTB_WINDOW_CLASS" for the instance handle; PlatformExit unregisters it.
void PlatformSetWindowClassRegistered(bool registered);
// The release function of the start-up globals that PlatformExit calls
// first: the globals register GStartupGlobalsRelease while they are built
// (none in a program without them).
void PlatformSetGlobalsRelease(void (*release)());

// Lowers the count; the call that brings it to 0 releases the start-up
// globals, runs the cleanup table, unregisters the window class, ends OLE
// and COM on the calling thread and frees their slots, removes the calling
// thread's exception translator and closes the process token.
void PlatformExit();
