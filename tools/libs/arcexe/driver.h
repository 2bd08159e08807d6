// The extraction driver: the stub's whole main flow.
#pragma once

// Runs one extraction from the program's own payload and the process
// command line; returns the exit code (0 completed, -1 failed).
int ArcexeMain();
