// The extraction driver: working folder, payload checks, tables, directories,
// files with their times and attributes, the setup command and, for a
// command of type 3, the clean-up of everything extracted.
#include "driver.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string_view>
#include <vector>

#include "driver_support.h"
#include "gdir.h"
#include "gfio.h"
#include "gfm.h"
#include "gstring.h"
#include "gstrlst.h"
#include "gzip.h"
#include "payload.h"
#include "port/gport.h"
#include "rf.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = -1;
constexpr DWORD DELETE_RETRY_DELAY_MS = 1000;

// Console messages go to standard output, flushed at once so that they
// stay in order with the started command's own output.
void Print(const char* format, ...)
{
    GSTRING text;
    va_list args;
    va_start(args, format);
    GSTRING::vasprintf(text, format, args);
    va_end(args);
    fputs(text, stdout);
    fflush(stdout);
}

void PrintLastErrorText()
{
    char text[256];
    PortFormatMessage(PortGetLastError(), text, sizeof text);
    Print("%s\n", text);
}

FILETIME ToFileTime(const ARC_TIME& time) { return FILETIME{time.low, time.high}; }

// Writes a table member beside its temporary name as "<name>.obk" and
// inflates it into the name itself.
bool InflateTable(DRIVER_TEMP_NAME& name, const uint8_t* member, uint32_t size)
{
    const std::string& table = name.Filename();
    if (table.empty())
        return false;
    const GSTRING packed = (table + ".obk").c_str();
    GFIO file;
    if (!file.OpenForWrite(packed))
        return false;
    bool written = file.Write(member, size);
    written = file.Close() && written;
    return written && GZIP_Decompress(packed, true);
}

// Starts a process and optionally waits for it; a command that cannot be
// started is not reported.
void LaunchProcess(const GSTRING& command, bool show, bool wait, const char* currentDirectory)
{
    PORT_STARTUP startup;
    startup.flags = STARTF_USESHOWWINDOW | STARTF_USECOUNTCHARS | STARTF_USEFILLATTRIBUTE;
    startup.showWindow = show ? SW_SHOWNORMAL : SW_HIDE;
    startup.xCountChars = 80;
    startup.yCountChars = 51;
    startup.fillAttribute = 15;  // bright white on black
    PORT_PROCESS process;
    if (!PortCreateProcess(command, currentDirectory, &startup, &process))
        return;
    if (wait)
        PortWaitForProcess(process.process, INFINITE);
    PortCloseProcess(&process);
}

void SetTimes(GFIO& file, const ARC_FILE_RECORD& record)
{
    const FILETIME creation = {record.creation.low, record.creation.high};
    const FILETIME access = {record.access.low, record.access.high};
    const FILETIME write = {record.write.low, record.write.high};
    PortSetFileTime(file.GetHandle(), &creation, &access, &write);
}

void ExtractFile(const uint8_t* archive, const ARC_FILE_RECORD& record, const GSTRING& path)
{
    GSTRING target(path);
    if (record.compressed)
        target += ".obk";
    GFIO file;
    if (!file.OpenForWrite(target))
        return;  // skipped silently, as a file that cannot be written is
    if (!file.Write(archive + record.offset, record.size) && !record.compressed) {
        // A stored member cut short (a full disk) would pass for the real
        // file: it goes, as a failed inflation removes its partial target.
        file.Close();
        GDeleteFile(target);
        return;
    }
    SetTimes(file, record);
    file.Close();
    if (record.compressed) {
        GZIP_Decompress(target, true);
        // The final file, opened without creating it, gets the times too.
        // (A stored file has them already: setting them twice changes
        // nothing but costs an open per file.)
        if (file.OpenForReadWrite(path, false)) {
            SetTimes(file, record);
            file.Close();
        }
    }
    PortSetFileAttributes(path, record.attributes);
}

// An owned copy of length bytes of text.
GSTRING CopyOf(const char* text, int length)
{
    GSTRING copy;
    copy.Attach(text, length);
    copy.Own();
    return copy;
}

// The directory text for the clean-up: without a leading ".\" and one
// trailing backslash.
GSTRING ShortDirectoryText(const GSTRING& entry)
{
    GSTRING text(entry);
    if (GSTRING::Match(text, ".\\*", false))
        text = GSTRING(static_cast<const char*>(text) + 2);
    const int length = text.Length();
    if (length && static_cast<const char*>(text)[length - 1] == '\\')
        text = CopyOf(text, length - 1);
    return text;
}

void CleanUp(STRING_LIST& files, STRING_LIST& directories)
{
    Print("Deleting temp files...\n");
    CONSOLE_PROGRESS_BAR bar(int64_t(files.Items()) + directories.Items());
    for (int i = 0; i < files.Items(); ++i) {
        const GSTRING& file = files.GetString(i);
        bar.Step(1);
        if (PortDeleteFile(file))
            continue;
        PortSleep(DELETE_RETRY_DELAY_MS);
        if (PortDeleteFile(file))
            continue;
        DWORD error = PortGetLastError();
        PrintLastErrorText();
        Print("\nUnable to remove file '%s' (last error=%ld)\n", static_cast<const char*>(file), long(error));
        bar.Redraw();
    }
    for (int i = directories.Items() - 1; i >= 0; --i) {
        bar.Step(1);
        const GSTRING text = ShortDirectoryText(directories.GetString(i));
        if (!text.Length())
            continue;  // the working folder itself stays
        if (PortRemoveDirectory(text))
            continue;
        DWORD error = PortGetLastError();
        Print("\nUnable to remove directory '%s' (last error=%ld)\n", static_cast<const char*>(text), long(error));
        PortSetLastError(error);
        PrintLastErrorText();
        bar.Redraw();
    }
}

int Refuse(int error)
{
    Print("Internal error %d\n", error);
    return EXIT_FAILED;
}

}  // namespace

int ArcexeMain()
{
    RF rf("ArcexeMain");

    // The working folder: <temp>arcexe, or the Dest option.
    char temp[MAX_PATH + 1] = "";
    PortGetTempPath(temp, sizeof temp);
    GSTRING folder(temp);
    folder += "arcexe";
    GARG_LIST args;
    GARG* dest = args.Find("Dest");
    folder = dest->Value(folder);

    if (!GCreatePath(folder)) {
        Print("Unable to create '%s'\r\n", static_cast<const char*>(folder));
        return EXIT_FAILED;
    }
    // The default folder lies in a shared place: enter it only when it is
    // a real folder of our own that nobody else can write.
    bool entered = dest->IsValid() ? PortSetCurrentDirectory(folder) : PortEnterPrivateDirectory(folder);
    if (!entered) {
        Print("Unable to set current directory '%s'\r\n", static_cast<const char*>(folder));
        return EXIT_FAILED;
    }

    const BYTE* payload = nullptr;
    DWORD payloadSize = 0;
    PortGetOwnPayload(&payload, &payloadSize);
    PAYLOAD_LAYOUT layout;
    if (int error = ReadPayloadLayout(payload, payloadSize, &layout))
        return Refuse(error);

    STRING_LIST directories;
    STRING_LIST files;
    int exitCode = EXIT_OK;
    {
        DRIVER_TEMP_NAME directoryTableName, fileTableName;
        GFM directoryTable, fileTable;
        if (!InflateTable(directoryTableName, layout.DirectoryMember(), layout.DirectoryMemberSize()) ||
            !InflateTable(fileTableName, layout.FileMember(), layout.FileMemberSize()) ||
            !directoryTable.OpenForRead(directoryTableName.Filename().c_str()) ||
            !fileTable.OpenForRead(fileTableName.Filename().c_str()))
            return Refuse(PAYLOAD_TABLE_UNREADABLE);

        // Every table entry is checked before anything is created.
        std::vector<std::string_view> entries;
        if (int error = ReadDirectoryTable(directoryTable.GetData(), uint32_t(directoryTable.GetSize()),
                                           NATIVE_PATH_RULES_WINDOWS, &entries))
            return Refuse(error);
        if (int error = CheckFileTable(fileTable.GetData(), uint32_t(fileTable.GetSize()), entries,
                                       layout.archiveSize, NATIVE_PATH_RULES_WINDOWS))
            return Refuse(error);

        for (std::string_view entry : entries) {
            const GSTRING& text = directories.Add(CopyOf(entry.data(), int(entry.size())))->m_text;
            PortCreateDirectory(text);  // one level, as _mkdir; an existing folder is fine
        }

        const uint32_t fileCount = GetU32(fileTable.GetData());
        Print("Unarchiving...\n");
        {
            CONSOLE_PROGRESS_BAR bar(fileCount);
            for (uint32_t i = 0; i < fileCount; ++i) {
                bar.Step(1);
                ARC_FILE_RECORD record;
                DecodeFileRecord(fileTable.GetData() + 4 + uint64_t(i) * FILE_RECORD_SIZE, &record);
                GSTRING path(directories.GetString(int(record.directoryIndex)));
                path += record.name;
                files.Add(path);
                ExtractFile(layout.archive, record, path);
            }
            directoryTable.Close();
            fileTable.Close();
        }

        if (layout.sectionCount >= 2) {
            if (layout.commandType != SECTION_COMMAND_NOWAIT && layout.commandType != SECTION_COMMAND_WAIT) {
                Print("Internal error 4 %ld\n", long(layout.commandType));
                exitCode = EXIT_FAILED;
            }
            else if (layout.commandSize) {
                // A view of the section's bytes: no NUL is stored after them.
                GSTRING command;
                command.Attach(reinterpret_cast<const char*>(layout.command), int(layout.commandSize));
                const bool wait = layout.commandType == SECTION_COMMAND_WAIT;
                Print("Running: %s\r\n", static_cast<const char*>(command));
                LaunchProcess(command, true, wait, nullptr);
                if (wait)
                    CleanUp(files, directories);
            }
        }
    }
    return exitCode;
}
