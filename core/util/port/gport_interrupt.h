// Interrupts of the whole process: SIGINT and SIGTERM on POSIX, the
// console's Ctrl-C, Ctrl-Break and close events on Windows.
#pragma once

// Runs on an interrupt, on POSIX inside the signal handler: it may call
// only async-signal-safe functions (PortDeleteFileAt is one).
typedef void (*PORT_INTERRUPT_CLEANUP)();

// From now on an interrupt calls cleanup and then ends the process the
// conventional way: on POSIX the signal is raised again with its default
// action (the parent sees the process killed by it, a shell prints 130 or
// 143); on Windows the exit code is STATUS_CONTROL_C_EXIT (0xC000013A).
void PortOnInterrupt(PORT_INTERRUPT_CLEANUP cleanup);
