// Files cut short by an interrupt: the slots the signal handler removes.
#include "interrupt.h"

#include <signal.h>
#include <string.h>

#include "payload.h"
#include "port/gport.h"

namespace arcexe {

namespace {

struct PARTIAL_FILE {
    PORT_DIR* volatile folder;
    char name[FILE_NAME_SIZE];
    volatile sig_atomic_t armed;
};
PARTIAL_FILE g_partial[MEMBERS_IN_FLIGHT_LIMIT];

}  // namespace

void RemovePartialFiles()
{
    for (PARTIAL_FILE& partial : g_partial)
        if (partial.armed)
            PortDeleteFileAt(partial.folder, partial.name, true);
}

void ArmPartialFile(size_t slot, PORT_DIR* folder, const char* name)
{
    PARTIAL_FILE& partial = g_partial[slot];
    partial.armed = 0;
    partial.folder = folder;
    strncpy(partial.name, name, sizeof partial.name - 1);
    partial.name[sizeof partial.name - 1] = 0;
    partial.armed = 1;
}

void DisarmPartialFile(size_t slot) { g_partial[slot].armed = 0; }

}  // namespace arcexe
