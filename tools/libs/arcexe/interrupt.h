// Files cut short by an interrupt: the slots the signal handler removes.
#pragma once

#include <stddef.h>

#include "port/gport_dir.h"

namespace arcexe {

// The files being written (one slot per member in flight), removed by an
// interrupt before the process ends.
constexpr size_t MEMBERS_IN_FLIGHT_LIMIT = 64;

// Marks the file being written in a slot (its folder and name).
void ArmPartialFile(size_t slot, PORT_DIR* folder, const char* name);
// The slot's file is whole, or already removed.
void DisarmPartialFile(size_t slot);
// Removes every armed file; safe in a signal handler.
void RemovePartialFiles();

}  // namespace arcexe
