// The stub's help text and the one-line hint after a refused command line.
#include "usage.h"

#include "console.h"
#include "gstring.h"
#include "payload.h"
#include "port/gport.h"

namespace arcexe {

namespace {

// The program as the user named it: the last part of its path.
GSTRING ProgramName()
{
    // The buffer starts zeroed, so if the module path cannot be read, the name stays empty and
    // "setup" is used.
    char self[MAX_PATH + 1] = "";
    PortGetModuleFileName(self, sizeof self);
    const char* name = self;
    // Keeps the text after the last slash or backslash; for example, C:\dir\tool.exe gives
    // tool.exe, and a path ending in a separator leaves nothing, so "setup" is used.
    for (const char* at = self; *at; ++at)
        if (*at == '\\' || *at == '/')
            name = at + 1;
    return GSTRING(*name ? name : "setup");
}

}  // namespace

// Uses the same program name as the help text, so the hint repeats what the user typed, extension
// included.
void PrintUsageHint() { Print("Run '%s --help' to see the switches.\n", static_cast<const char*>(ProgramName())); }

void PrintUsage(const char* temporaryDirectory)
{
    // The temporary directory is shown where the help explains the default destination folder.
    Print("Self-extracting installer.\n"
          "\n"
          "Usage: %s [switches] [-- arguments for the command]\n"
          "\n"
          "Switches may start with /, - or --; their names ignore case.\n"
          "  /Dest=FOLDER    unpack into FOLDER (also -Dest=FOLDER or /DestFOLDER); by\n"
          "                  default into a new folder of this run, 'arcexe' (or\n"
          "                  'arcexe-' and six letters when taken) in\n"
          "                  %s\n"
          "  --target FOLDER the same as /Dest=FOLDER\n"
          "  --list          print every folder and file with its size; unpack nothing\n"
          "  --check         check the whole payload; print OK or each damaged file\n"
          "  --noexec        unpack, but start no command and delete nothing\n"
          "  --quiet         no progress bars and no Unarchiving/Running/Deleting lines\n"
          "  /@FILE          read more switches from FILE, one a line (\"Dest=FOLDER\")\n"
          "  /?, -h, --help  show this text and do nothing else\n"
          "  -- ARGUMENTS    the words after -- are added to the command\n"
          "\n",
          static_cast<const char*>(ProgramName()), temporaryDirectory);
    // If the payload cannot be read as a layout, the help says the program holds none instead of
    // describing an install.
    const BYTE* payload = nullptr;
    DWORD size = 0;
    PortGetOwnPayload(&payload, &size);
    PAYLOAD_LAYOUT layout;
    if (ReadPayloadLayout(payload, size, &layout) == PAYLOAD_OK) {
        Print("This installer unpacks its files and folders into the folder");
        // A command is described only when it has bytes and is one of the two command types; any
        // other layout reads as starting nothing.
        if (layout.command && layout.commandSize &&
            (layout.commandType == SECTION_COMMAND_WAIT || layout.commandType == SECTION_COMMAND_NOWAIT)) {
            GSTRING command;
            // The command's size is given explicitly because the payload bytes are not taken to be
            // zero-terminated.
            command.Attach(reinterpret_cast<const char*>(layout.command), int(layout.commandSize));
            Print(", then starts\n  %s\n", static_cast<const char*>(command));
            // The wait type is the one that also deletes what was unpacked; the no-wait type
            // leaves the files in place.
            if (layout.commandType == SECTION_COMMAND_WAIT)
                Print("waits for it to end and deletes everything it unpacked.\n");
            else
                Print("and leaves it running with the files in place.\n");
        } else
            Print(" and\nstarts nothing.\n");
    } else
        Print("This program holds no installer payload.\n");
    // The exit codes are only printed here; this function sets none of them.
    Print("\n"
          "Exit code: 0 when everything was done; the command's own code when it\n"
          "ended with one that is not 0 (after the clean-up); 2 for a switch or\n"
          "response file that is refused, or a damaged payload found by --check;\n"
          "-1 (255) when the installer itself failed: each failure is printed, and\n"
          "after a failed file no command is started.  An interrupt ends it the\n"
          "same way, after the command and the clean-up.\n");
}

}  // namespace arcexe
