// The stub's help text and the switches that ask for it.
#include "usage.h"

#include "console.h"
#include "gstring.h"
#include "payload.h"
#include "port/gport.h"

namespace arcexe {

bool AsksForHelp(GARG_LIST& args)
{
    for (int i = 0; i < args.Items(); ++i) {
        const GSTRING& text = args[i]->GetText();
        if (text == "/?" || text == "-h" || text == "--help")
            return true;
    }
    return false;
}

void PrintUsage(const char* folder)
{
    // The program as the user named it: the last part of its path.
    char self[MAX_PATH + 1] = "";
    PortGetModuleFileName(self, sizeof self);
    const char* name = self;
    for (const char* at = self; *at; ++at)
        if (*at == '\\' || *at == '/')
            name = at + 1;
    Print("Self-extracting installer.\n"
          "\n"
          "Usage: %s [/Dest=FOLDER] [/@FILE]\n"
          "\n"
          "  /Dest=FOLDER    unpack into FOLDER (also -Dest=FOLDER or /DestFOLDER); by\n"
          "                  default into %s\n"
          "  /@FILE          read more switches from FILE, one a line (\"Dest=FOLDER\")\n"
          "  /?, -h, --help  show this text and do nothing else\n"
          "\n",
          *name ? name : "setup", folder);
    const BYTE* payload = nullptr;
    DWORD size = 0;
    PortGetOwnPayload(&payload, &size);
    PAYLOAD_LAYOUT layout;
    if (ReadPayloadLayout(payload, size, &layout) == PAYLOAD_OK) {
        Print("This installer unpacks its files and folders into the folder");
        if (layout.command && layout.commandSize &&
            (layout.commandType == SECTION_COMMAND_WAIT || layout.commandType == SECTION_COMMAND_NOWAIT)) {
            GSTRING command;
            command.Attach(reinterpret_cast<const char*>(layout.command), int(layout.commandSize));
            Print(", then starts\n  %s\n", static_cast<const char*>(command));
            if (layout.commandType == SECTION_COMMAND_WAIT)
                Print("waits for it to end and deletes everything it unpacked.\n");
            else
                Print("and leaves it running with the files in place.\n");
        } else
            Print(" and\nstarts nothing.\n");
    } else
        Print("This program holds no installer payload.\n");
    Print("\n"
          "Exit code: 0 when every file was unpacked (and the command, if any, could\n"
          "be started); -1 when anything failed: each failure is printed, and after\n"
          "a failed file no command is started.\n");
}

}  // namespace arcexe
