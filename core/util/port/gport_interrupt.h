// Interrupts of the whole process: SIGINT, SIGTERM and SIGHUP on POSIX, the
// console's Ctrl-C, Ctrl-Break and close events on Windows.
#pragma once

#include "port/gwin.h"

// Runs on an interrupt, on POSIX inside the signal handler: it may call
// only async-signal-safe functions (PortDeleteFileAt is one).
typedef void (*PORT_INTERRUPT_CLEANUP)();

// From now on an interrupt calls cleanup and then ends the process the
// conventional way: on POSIX the signal is raised again with its default
// action (the parent sees the process killed by it, a shell prints 130,
// 143 or 129); on Windows the exit code is STATUS_CONTROL_C_EXIT
// (0xC000013A).
void PortOnInterrupt(PORT_INTERRUPT_CLEANUP cleanup);

// While a started command runs and the clean-up after it: the first
// interrupt is remembered instead of ending the process, and on POSIX it
// is passed on to the command (processId, 0 while it is not started yet)
// unless the terminal sent it, which signals the command's whole process
// group itself: to the whole process group when this process leads one
// (so that a command behind a shell has it too), else to the command
// alone.  A later interrupt ends the process at once as above.
// Called again with the command's id once it is started (an interrupt
// remembered before is passed on then).  Windows: Ctrl-C and Ctrl-Break
// reach every program of the console, so nothing is passed on; a close
// event cannot wait and ends the process as above.
void PortDeferInterrupts(DWORD processId);
// The interrupt remembered since PortDeferInterrupts, 0 when none.
int PortPendingInterrupt();
// Ends the process as the interrupt would have ended it.
[[noreturn]] void PortEndByInterrupt(int interrupt);
