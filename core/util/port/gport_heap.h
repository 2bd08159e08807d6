// The port layer's memory services for the debug heap: the process heap,
// its validation, reads that survive a bad address, and the beep of the
// out-of-memory alarm.
//
// No system header comes in through this header.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A zero-filled block from the process heap (HeapAlloc with
// HEAP_ZERO_MEMORY on GetProcessHeap); null when the heap is exhausted.
// POSIX: malloc, filled with zeros.
void* PortHeapAlloc(size_t size);
// Returns a block of PortHeapAlloc to the process heap.
void PortHeapFree(void* block);
// Validates the whole process heap (HeapValidate on every block).  POSIX
// has no such walk for the C library's heap: it answers true.
bool PortHeapValidate();

// Copies size bytes from address into buffer without faulting: false, and
// nothing to rely on in buffer, when any of the bytes cannot be read.
// Windows: ReadProcessMemory on the own process; POSIX: process_vm_readv
// on the own process (the kernel does the read, so neither a bad address
// nor a sanitizer's poisoned bytes stop the program).
bool PortReadMemory(const void* address, void* buffer, size_t size);

// A tone of the given frequency and duration (Beep), waiting until it has
// played.  POSIX has no such tone: it returns false at once.
bool PortBeep(uint32_t frequency, uint32_t milliseconds);

// Makes every thread of the process pass a full memory barrier before it
// returns (FlushProcessWriteBuffers), so that a thread that rarely
// synchronises can leave out its own barrier.  POSIX: membarrier; where the
// system has none, a pause of a millisecond lets the other threads' stores
// drain.
void PortFlushProcessWriteBuffers();
