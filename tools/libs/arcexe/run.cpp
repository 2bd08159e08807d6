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
#include "inspect.h"
#include "interrupt.h"
#include "payload.h"
#include "payload_check.h"
#include "port/gport.h"
#include "port/gport_dir.h"
#include "port/gport_interrupt.h"
#include "port/gport_safedir.h"
#include "rf.h"
#include "switches.h"
#include "usage.h"

using namespace arcexe;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = -1;
constexpr int EXIT_USAGE = 2;  // a refused command line

// Starts a process and optionally waits for it and takes its exit code;
// false (with the last error) when it cannot be started.  While it runs,
// and while the clean-up after it runs, the first interrupt is passed to it
// and remembered (see PortDeferInterrupts).
bool LaunchProcess(const GSTRING& command, bool show, bool wait, const char* currentDirectory, DWORD* exitCode)
{
    PORT_STARTUP startup;
    startup.flags = STARTF_USESHOWWINDOW | STARTF_USECOUNTCHARS | STARTF_USEFILLATTRIBUTE;
    startup.showWindow = show ? SW_SHOWNORMAL : SW_HIDE;
    startup.xCountChars = 80;
    startup.yCountChars = 51;
    startup.fillAttribute = 15;  // bright white on black
    PORT_PROCESS process;
    if (wait)
        PortDeferInterrupts(0);
    if (!PortCreateProcess(command, currentDirectory, &startup, &process))
        return false;
    if (wait) {
        PortDeferInterrupts(process.processId);
        PortWaitForProcess(process.process, INFINITE);
        PortGetExitCodeProcess(process.process, exitCode);
    }
    PortCloseProcess(&process);
    return true;
}

// The command line that runs the stored command with the arguments after
// "--": on Linux through the shell, as every Unix user expects.
GSTRING ProcessCommandLine(const std::string& command)
{
    if (NATIVE_PATH_RULES_WINDOWS)
        return GSTRING(command.c_str());
    // The port starts processes from a Windows-style command line.
    return GSTRING(("/bin/sh -c " + QuoteWindowsArgument(command)).c_str());
}

// A working folder that this run made leaves with the run (type 3): the
// process steps out of it first (Windows cannot remove a current folder).
bool RemoveWorkingFolder(const GSTRING& temporaryDirectory, const GSTRING& folder)
{
    PortSetCurrentDirectory(temporaryDirectory);
    if (PortRemoveDirectory(folder))
        return true;
    const DWORD error = PortGetLastError();
    Print("\nUnable to remove directory '%s' (last error=%ld)\n", static_cast<const char*>(folder), long(error));
    PrintErrorText(error);
    return false;
}

// The bytes a member becomes: a packed one's length is in its gzip
// trailer (modulo 4 GiB).
uint64_t BytesExtracted(const ARC_FILE_RECORD& record, const uint8_t* member)
{
    if (record.compressed && record.size >= 18 && member[0] == 0x1F && member[1] == 0x8B)
        return GetU32(member + record.size - 4);
    return record.size;
}

int Refuse(int error)
{
    Print("Internal error %d\n", error);
    return EXIT_FAILED;
}

// Extracts into the current folder, then starts the command; for type 3
// it waits and deletes the tree.  *cleaned tells whether a clean-up ran
// and left nothing.
int Extract(const SWITCHES& switches, const GSTRING& folder, bool madeFolder, bool* cleaned)
{
    *cleaned = false;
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

    // A tree that cannot fit is refused before its first byte, not failed
    // file by file once the disk is full.
    uint64_t needed = 0, available = 0;
    for (uint32_t i = 0; i < tables.fileCount; ++i) {
        ARC_FILE_RECORD record;
        DecodeFileRecord(tables.Record(i), &record);
        needed += BytesExtracted(record, layout.archive + record.offset);
    }
    if (PortGetDiskFreeSpace(".", &available) && needed > available) {
        constexpr uint64_t MB = 1024 * 1024;
        Print("Not enough space: %llu MB needed, %llu MB free in %s\n",
              static_cast<unsigned long long>((needed + MB - 1) / MB), static_cast<unsigned long long>(available / MB),
              static_cast<const char*>(folder));
        *cleaned = true;  // nothing was written: a folder this run made goes
        return EXIT_FAILED;
    }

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
    if (!switches.quiet) {
        Print("Unarchiving...\n");
        if (madeFolder)
            Print("Working folder: %s\n", static_cast<const char*>(folder));
    }
    {
        CONSOLE_PROGRESS_BAR bar(switches.quiet ? 0 : fileCount);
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
    if (layout.sectionCount < 2 || !layout.commandSize || switches.noexec)
        return EXIT_OK;

    // The section's bytes (no NUL is stored after them), then the
    // arguments after "--" quoted for this platform.
    const char* stored = reinterpret_cast<const char*>(layout.command);
    size_t storedLength = 0;
    while (storedLength < layout.commandSize && stored[storedLength])
        ++storedLength;
    const std::string command =
        AppendArguments(std::string(stored, storedLength), switches.commandArguments, NATIVE_PATH_RULES_WINDOWS);
    const bool wait = layout.commandType == SECTION_COMMAND_WAIT;
    if (!switches.quiet)
        Print("Running: %s\r\n", command.c_str());
    DWORD commandCode = 0;
    const bool started = LaunchProcess(ProcessCommandLine(command), true, wait, nullptr, &commandCode);
    if (!started) {
        const DWORD error = PortGetLastError();
        Print("Unable to start '%s' (last error=%ld)\n", command.c_str(), long(error));
        PrintErrorText(error);
    }
    if (!wait)
        return started ? EXIT_OK : EXIT_FAILED;
    *cleaned = CleanUp(folders, files, switches.quiet) == 0;
    if (!started)
        return EXIT_FAILED;
    // The command's own failure is the run's result; the clean-up ran.
    if (commandCode != 0)
        return int(commandCode);
    return *cleaned ? EXIT_OK : EXIT_FAILED;
}

int Run()
{
    SWITCHES switches;
    if (!ParseSwitches(PortGetCommandLine(), &switches)) {
        if (!switches.unknownSwitch.empty())
            Print("Unknown switch '%s'\n", switches.unknownSwitch.c_str());
        else
            Print("Unable to read the response file '%s'\n", switches.unreadableFile.c_str());
        PrintUsageHint();
        return EXIT_USAGE;
    }
    GSTRING tooLong;
    const GSTRING temporaryDirectory = TemporaryDirectory(&tooLong);
    if (switches.help) {
        PrintUsage(temporaryDirectory.Length() ? static_cast<const char*>(temporaryDirectory)
                                               : "the temporary directory");
        return EXIT_OK;
    }
    if (switches.list || switches.check) {
        const int listed = switches.list ? ListPayload() : EXIT_OK;
        return listed == EXIT_OK && switches.check ? CheckWholePayload() : listed;
    }

    GSTRING folder;
    bool madeFolder = false;
    if (switches.hasDest) {
        folder = GSTRING(switches.dest.c_str());
        // A folder above it that someone else may change could lead
        // anywhere: refused as sudo and ssh refuse such paths.
        char unsafe[MAX_PATH + 1] = "";
        if (!PortCheckFolderAncestors(folder, unsafe, sizeof unsafe)) {
            Print("Unable to set current directory '%s'\r\n", static_cast<const char*>(folder));
            Print("'%s' above it is not safe: another user owns it or may write to it\n", unsafe);
            return EXIT_FAILED;
        }
        if (!GCreatePath(folder)) {
            Print("Unable to create '%s'\r\n", static_cast<const char*>(folder));
            return EXIT_FAILED;
        }
    } else {
        if (!temporaryDirectory.Length()) {
            Print("Unable to create '%s'\r\n", tooLong.Length() ? static_cast<const char*>(tooLong) : "arcexe");
            return EXIT_FAILED;
        }
        if (!CreateWorkingFolder(temporaryDirectory, &folder)) {
            Print("Unable to create '%s'\r\n", static_cast<const char*>(folder));
            return EXIT_FAILED;
        }
        madeFolder = true;
    }
    // A Dest folder may lie in a shared place: enter it only when it is a
    // real folder of our own that nobody else can write.
    if (!PortEnterPrivateDirectory(folder)) {
        Print("Unable to set current directory '%s'\r\n", static_cast<const char*>(folder));
        if (madeFolder)
            PortRemoveDirectory(folder);
        return EXIT_FAILED;
    }

    bool cleaned = false;
    int exitCode = Extract(switches, folder, madeFolder, &cleaned);
    // Type 3 also removes the folder it made (never a Dest folder).
    if (cleaned && madeFolder && !RemoveWorkingFolder(temporaryDirectory, folder) && exitCode == EXIT_OK)
        exitCode = EXIT_FAILED;
    if (const int interrupt = PortPendingInterrupt())
        PortEndByInterrupt(interrupt);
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
