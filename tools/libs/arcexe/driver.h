// The stub's entry: one run of the installer (see run.cpp).
#pragma once

// Runs one extraction from the program's own payload and the process
// command line; returns the exit code (0 completed, -1 failed).
int ArcexeMain();
