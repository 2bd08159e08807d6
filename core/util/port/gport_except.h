// The port layer's exception services: translation of the system's
// exceptions on the threads that ask for it, and what the crash report
// reads of the process (memory, modules, the stack, local date and time,
// version texts, the minidump).
//
// Windows: the process's top-level exception filter serves it (installed on
// first use; the filter that was there keeps the faults of other threads).
// The system calls it for an exception no handler took, so the faults that
// system libraries guard and handle themselves never reach it.  On a thread
// with a translator it copies the exception record and the context, points
// the faulting context at a small function that calls the translator and
// returns "continue execution": the translator then runs on the faulting
// thread's own stack as if the faulting instruction had called it, and its
// C++ throw unwinds from there through the faulting frames (mingw has no
// _set_se_translator, and a throw from inside the filter would have to
// unwind through the system's exception dispatcher).  A debugger attached
// to the process sees the fault first.
//
// POSIX: SIGSEGV, SIGBUS, SIGFPE and SIGILL are caught with sigaction on an
// alternate signal stack that each translating thread gets.  The handler
// turns the signal into a Windows exception record (PortExceptionCode,
// below, is the one table) and calls the translator there; the translator's
// throw unwinds through the signal frame (the signal is unblocked first).
// A fault on a thread without a translator, or one sent by kill(), gets the
// action that was in force before (by default the process ends).
//
// Code that must catch a translated fault raised in its own body (not in a
// function it calls) is compiled with -fnon-call-exceptions, which the
// library and its tests use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "port/gwin.h"

// The exception codes the library meets, with their Windows numbers.
constexpr DWORD PORT_EXCEPTION_ACCESS_VIOLATION = 0xC0000005u;
constexpr DWORD PORT_EXCEPTION_IN_PAGE_ERROR = 0xC0000006u;
constexpr DWORD PORT_EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du;
constexpr DWORD PORT_EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008Cu;
constexpr DWORD PORT_EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008Du;
constexpr DWORD PORT_EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008Eu;
constexpr DWORD PORT_EXCEPTION_FLT_INEXACT_RESULT = 0xC000008Fu;
constexpr DWORD PORT_EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090u;
constexpr DWORD PORT_EXCEPTION_FLT_OVERFLOW = 0xC0000091u;
constexpr DWORD PORT_EXCEPTION_FLT_STACK_CHECK = 0xC0000092u;
constexpr DWORD PORT_EXCEPTION_FLT_UNDERFLOW = 0xC0000093u;
constexpr DWORD PORT_EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u;
constexpr DWORD PORT_EXCEPTION_INT_OVERFLOW = 0xC0000095u;
constexpr DWORD PORT_EXCEPTION_PRIV_INSTRUCTION = 0xC0000096u;
constexpr DWORD PORT_EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002u;

// What the library reads of an exception (EXCEPTION_RECORD's fields).  For
// an access violation parameter 0 is 0 for a read, 1 for a write, 8 for an
// execution, and parameter 1 the inaccessible address.
struct PORT_EXCEPTION_RECORD {
    DWORD code;
    void* address;
    DWORD parameterCount;
    ULONG_PTR parameters[15];
};
// The exception pointers handed to the translator: the record, and the
// system's own pointers (EXCEPTION_POINTERS on Windows, the ucontext on
// POSIX) for the minidump.
struct PORT_EXCEPTION_POINTERS {
    PORT_EXCEPTION_RECORD* record;
    void* system;
};

// Called on the faulting thread; must not return (it throws).
typedef void (*PORT_SE_TRANSLATOR)(DWORD code, PORT_EXCEPTION_POINTERS* pointers);
// Makes translator the calling thread's (installing the process-wide
// handler on first use, and on POSIX the thread's alternate signal stack).
bool PortInstallSeTranslator(PORT_SE_TRANSLATOR translator);
// The calling thread's translation ends; its faults get the system's
// handling again.
void PortRemoveSeTranslator();
PORT_SE_TRANSLATOR PortGetSeTranslator();

#if !defined(_WIN32)
// The one table from a fault signal to the Windows code: signal and
// si_code in, code out; 0 for a signal that is not a fault (sent by
// kill(), for one).
//   SIGSEGV                              0xC0000005 access violation
//   SIGBUS  BUS_ADRALN                   0x80000002 datatype misalignment
//   SIGBUS  other                        0xC0000006 in-page error
//   SIGFPE  FPE_INTDIV                   0xC0000094 integer divide by zero
//   SIGFPE  FPE_INTOVF                   0xC0000095 integer overflow
//   SIGFPE  FPE_FLTDIV                   0xC000008E float divide by zero
//   SIGFPE  FPE_FLTOVF                   0xC0000091 float overflow
//   SIGFPE  FPE_FLTUND                   0xC0000093 float underflow
//   SIGFPE  FPE_FLTRES                   0xC000008F float inexact result
//   SIGFPE  FPE_FLTINV, other            0xC0000090 float invalid operation
//   SIGFPE  FPE_FLTSUB                   0xC000008C array bounds exceeded
//   SIGILL  ILL_PRVOPC, ILL_PRVREG       0xC0000096 privileged instruction
//   SIGILL  other                        0xC000001D illegal instruction
// An x86 integer division of the most negative value by -1 arrives as
// FPE_INTDIV (the processor raises the same fault for both).  For an access
// violation the handler takes read or write from the processor's fault
// error code (execute when the fault is at the instruction pointer).
DWORD PortExceptionCode(int signal, int siCode);
#endif

// ----------------------------------------------------- what a report reads
// Copies up to size bytes from address into buffer, stopping at the first
// byte that cannot be read; returns the count copied.  Never faults.
size_t PortReadMemoryPrefix(const void* address, void* buffer, size_t size);
// Whether the byte at address lies in executable memory.
bool PortIsExecutable(const void* address);
// The module that holds address: its base (VirtualQuery's allocation base;
// on POSIX the lowest address the same file is mapped at) and its path
// (GetModuleFileNameA on that base).  False when no module holds it.
bool PortFindModule(const void* address, void** base, char* path, DWORD size);
// Up to count return addresses of the calling thread's stack, innermost
// first (RtlCaptureStackBackTrace skipping none); returns how many.
DWORD PortCaptureStackBackTrace(void** frames, DWORD count);
// The current local date, short form of the user's default locale
// (GetDateFormatA), and time, default form (GetTimeFormatA), into buffer;
// return the length.  POSIX: strftime's "%x" and "%X" in the process's
// locale.
DWORD PortFormatLocalDate(char* buffer, DWORD size);
DWORD PortFormatLocalTime(char* buffer, DWORD size);
// Writes a normal minidump of the process into an open file (DbgHelp's
// MiniDumpWriteDump, loaded at run time).  0 written, 1 DbgHelp or the
// function cannot be loaded, 2 the dump failed.  POSIX has no minidump:
// it writes nothing and returns 1 (the system's core dump is what stands
// for it there).
int PortWriteMiniDump(HANDLE file, PORT_EXCEPTION_POINTERS* pointers);

// ------------------------------------------------ a report in a handler
// POSIX reports a fault inside its signal handler, where only
// async-signal-safe calls may run: there every call above answers without
// allocating, locking or loading once PortPrepareCrashReport has run (the
// date and time then use the local time offset it took, in the form of the
// C locale: "%m/%d/%y" and "%H:%M:%S").  Windows reports on the faulting
// thread's own stack, outside any handler.
#if defined(_WIN32)
constexpr bool PORT_REPORTS_IN_SIGNAL_HANDLER = false;
#else
constexpr bool PORT_REPORTS_IN_SIGNAL_HANDLER = true;
#endif
// Does ahead what a report must not do inside a handler (loads the
// unwinder, takes the local time offset).  Any thread, any number of times.
void PortPrepareCrashReport();
// Appends length bytes to the file name (relative to the current folder),
// created if missing, never through a link at its name and only to a
// regular file (Windows: no reparse point; opened without sharing).  False
// with the last error otherwise.  Async-signal-safe on POSIX.
bool PortAppendReportFile(const char* name, const void* data, DWORD length);
// Ends the process at once for a fault that arrived while its report was
// being written (POSIX: by the fault's default action, SIGSEGV).
[[noreturn]] void PortEndProcessAfterFault();

// Whether this system has a minidump (PortWriteMiniDump can write one).
#if defined(_WIN32)
constexpr bool PORT_HAS_MINIDUMP = true;
#else
constexpr bool PORT_HAS_MINIDUMP = false;
#endif
