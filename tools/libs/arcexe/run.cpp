// The run: switches, payload checks, extraction, the command and the exit code.
#include <stdint.h>

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup.h"
#include "console.h"
#include "debugheap.h"
#include "driver.h"
#include "extractor.h"
#include "folders.h"
#include "gdir.h"
#include "gstring.h"
#include "gstrlst.h"
#include "gzip.h"
#include "interrupt.h"
#include "payload.h"
#include "payload_check.h"
#include "port/gport.h"
#include "port/gport_dir.h"
#include "port/gport_interrupt.h"
#include "rf.h"
#include "usage.h"

using namespace arcexe;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = -1;

// Starts a process and optionally waits for it; false (with the last
// error) when it cannot be started.
bool LaunchProcess(const GSTRING& command, bool show, bool wait, const char* currentDirectory)
{
    PORT_STARTUP startup;
    startup.flags = STARTF_USESHOWWINDOW | STARTF_USECOUNTCHARS | STARTF_USEFILLATTRIBUTE;
    startup.showWindow = show ? SW_SHOWNORMAL : SW_HIDE;
    startup.xCountChars = 80;
    startup.yCountChars = 51;
    startup.fillAttribute = 15;  // bright white on black
    PORT_PROCESS process;
    if (!PortCreateProcess(command, currentDirectory, &startup, &process))
        return false;
    if (wait)
        PortWaitForProcess(process.process, INFINITE);
    PortCloseProcess(&process);
    return true;
}

int Refuse(int error)
{
    Print("Internal error %d\n", error);
    return EXIT_FAILED;
}

int Run()
{
    GARG_LIST args;
    GSTRING tooLong;
    const GSTRING defaultFolder = DefaultFolder(&tooLong);
    if (AsksForHelp(args)) {
        PrintUsage(defaultFolder.Length() ? static_cast<const char*>(defaultFolder) : "the temporary directory");
        return EXIT_OK;
    }
    GARG* dest = args.Find("Dest");
    if (!dest->IsValid() && !defaultFolder.Length()) {
        Print("Unable to create '%s'\r\n", tooLong.Length() ? static_cast<const char*>(tooLong) : "arcexe");
        return EXIT_FAILED;
    }
    const GSTRING folder = dest->Value(defaultFolder);

    if (!GCreatePath(folder)) {
        Print("Unable to create '%s'\r\n", static_cast<const char*>(folder));
        return EXIT_FAILED;
    }
    // The default folder lies in a shared place, and a Dest folder may as
    // well: enter it only when it is a real folder of our own that nobody
    // else can write.
    if (!PortEnterPrivateDirectory(folder)) {
        Print("Unable to set current directory '%s'\r\n", static_cast<const char*>(folder));
        return EXIT_FAILED;
    }

    const BYTE* payload = nullptr;
    DWORD payloadSize = 0;
    PortGetOwnPayload(&payload, &payloadSize);
    PAYLOAD_LAYOUT layout;
    if (int error = ReadPayloadLayout(payload, payloadSize, &layout))
        return Refuse(error);

    // The tables are inflated in memory, within their caps, and every entry
    // is checked before anything is created.
    GZIP_INFLATER inflater;
    // A payload whose names go beyond ASCII says when they are UTF-8.
    PortSetUtf8Names(MemberNamesAreUtf8(layout.DirectoryMember(), layout.DirectoryMemberSize()));
    PAYLOAD_TABLES tables;
    if (int error = ReadPayloadTables(inflater, layout, NATIVE_PATH_RULES_WINDOWS, &tables))
        return Refuse(error);
    const std::vector<std::string_view>& entries = tables.entries;

    PORT_DIR* root = PortOpenCurrentDirectory();
    if (!root) {
        Print("Unable to set current directory '%s'\r\n", static_cast<const char*>(folder));
        return EXIT_FAILED;
    }
    FOLDERS folders(root);
    int failures = folders.Create(entries, tables.folders);

    const uint32_t fileCount = tables.fileCount;
    std::vector<EXTRACTED> files;
    files.reserve(fileCount);
    Print("Unarchiving...\n");
    {
        CONSOLE_PROGRESS_BAR bar(fileCount);
        EXTRACTOR extractor(folders, layout.archive, bar, files, std::min(ExtractionThreads(), fileCount));
        for (uint32_t i = 0; i < fileCount; ++i) {
            const uint8_t* raw = tables.Record(i);
            ARC_FILE_RECORD record;
            DecodeFileRecord(raw, &record);
            files.push_back(
                EXTRACTED{int(record.directoryIndex), reinterpret_cast<const char*>(raw + 4), record.attributes});
            extractor.Add(record, files.size() - 1);
        }
        failures += extractor.Finish();
    }
    std::string().swap(tables.directoryTable);

    if (layout.sectionCount >= 2 && layout.commandType != SECTION_COMMAND_NOWAIT &&
        layout.commandType != SECTION_COMMAND_WAIT) {
        Print("Internal error 4 %ld\n", long(int32_t(layout.commandType)));  // a Windows long
        return EXIT_FAILED;
    }
    if (failures)
        return EXIT_FAILED;  // each failure is shown; nothing is started
    if (layout.sectionCount < 2 || !layout.commandSize)
        return EXIT_OK;

    // A view of the section's bytes: no NUL is stored after them.
    GSTRING command;
    command.Attach(reinterpret_cast<const char*>(layout.command), int(layout.commandSize));
    const bool wait = layout.commandType == SECTION_COMMAND_WAIT;
    Print("Running: %s\r\n", static_cast<const char*>(command));
    int exitCode = EXIT_OK;
    if (!LaunchProcess(command, true, wait, nullptr)) {
        const DWORD error = PortGetLastError();
        Print("Unable to start '%s' (last error=%ld)\n", static_cast<const char*>(command), long(error));
        PrintErrorText(error);
        exitCode = EXIT_FAILED;
    }
    if (wait)
        CleanUp(folders, files);
    return exitCode;
}

}  // namespace

int ArcexeMain()
{
    RF rf("ArcexeMain");
    PortOnInterrupt(RemovePartialFiles);
    // Memory that runs out is a refusal of the payload ("Internal error
    // 20"), not the heap's fatal exit.
    DebugHeapSetRefuseWhenExhausted(true);
    try {
        return Run();
    }
    catch (const std::bad_alloc&) {
        // Every count is capped before it sizes anything; should memory
        // still run out, the run is refused, not crashed.
        return Refuse(PAYLOAD_NO_MEMORY);
    }
}
