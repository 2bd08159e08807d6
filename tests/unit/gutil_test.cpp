// Temporary file names and deletion with escalation: GTEMP_FILENAME and
// GDeleteFileEx, with the deletion list "FilesToDelete.dat".
#include "gutil.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "child_process.h"
#include "gdir.h"
#include "gfio.h"
#include "port_check.h"
#include "test_text.h"
#include "trace_capture.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const int CHILD_NAMES = 40;

GSTRING G(const std::string& text) { return GSTRING(text.c_str()); }

// Whether the system deletes a file at the next start when asked (Windows);
// elsewhere a file that cannot be deleted now stays, and deletion says so.
#if defined(_WIN32)
constexpr bool REBOOT_DELETION = true;
#else
constexpr bool REBOOT_DELETION = false;
#endif

std::string Native(const std::string& path)
{
    char buffer[4096];
    return PortNativePath(path.c_str(), buffer, sizeof buffer) ? buffer : path;
}

std::string ListPath() { return Native(Text(GGetWebExtrasFolder(true, "Orbelund")) + "FilesToDelete.dat"); }

std::string TempFolder()
{
    char folder[MAX_PATH + 1];
    return PortGetTempPath(folder, sizeof folder) ? folder : "";
}

std::string FullPath(const std::string& path) { return Text(GGetFullPathName(G(path), false)); }

void SetEnvironment(const char* name, const std::string& value)
{
#if defined(_WIN32)
    SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
#else
    if (value.empty())
        unsetenv(name);
    else
        setenv(name, value.c_str(), 1);
#endif
}

// Child "names" (args: a file): makes temporary names, keeps their files
// and lists them in the file, one per line.
TEST_CHILD_MODE(names)
{
    if (args.size() != 1)
        return 2;
    std::ofstream list(args[0], std::ios::binary);
    for (int i = 0; i < CHILD_NAMES; ++i) {
        GTEMP_FILENAME plain("tmp", true), dat("dat", true);
        list << Text(plain.Filename()) << "\n" << Text(dat.Filename()) << "\n";
    }
    return list.good() ? 0 : 3;
}

#if !defined(_WIN32)
// Child "readonly_folder" (args: a file): as an ordinary user, deletes a
// file of a folder it cannot write to.
TEST_CHILD_MODE(readonly_folder)
{
    if (args.size() != 1)
        return 2;
    const std::string& path = args[0];
    if (geteuid() == 0 && setuid(65534) != 0)
        return 4;
    PortSetLastError(0);
    if (GDeleteFileEx(G(path), false) || PortGetLastError() != ERROR_ACCESS_DENIED)
        return 5;
    if (GDeleteFileEx(G(path), true))  // it stays, and nothing can schedule it
        return 6;
    return std::filesystem::exists(path) ? 0 : 7;
}
#endif

// A scratch folder with captured events; the machine-wide deletion list is
// put back as it was afterwards.
class GutilTemp : public ScratchEvents {
protected:
    void SetUp() override
    {
        ScratchEvents::SetUp();
        m_list = ListPath();
        m_listExisted = Exists(m_list);
        m_listBefore = m_listExisted ? ReadBytes(m_list) : "";
    }
    void TearDown() override
    {
        if (m_listExisted)
            WriteBytes(m_list, m_listBefore);
        else
            std::filesystem::remove(m_list);
        ScratchEvents::TearDown();
    }
    // What was appended to the list during the test.
    std::string Appended() const
    {
        const std::string now = Exists(m_list) ? ReadBytes(m_list) : "";
        EXPECT_EQ(now.compare(0, m_listBefore.size(), m_listBefore), 0) << "the list is only appended to";
        return now.size() >= m_listBefore.size() ? now.substr(m_listBefore.size()) : now;
    }
    std::vector<CAPTURED_EVENT> Reports(const char* module) const { return TRACE_CAPTURE::EventsOf(module); }

    std::string m_list, m_listBefore;
    bool m_listExisted = false;
};

std::string Describe(const std::vector<CAPTURED_EVENT>& events)
{
    std::string text;
    for (const CAPTURED_EVENT& event : events)
        text += "[" + event.module + " " + std::to_string(event.code) + "] " + event.message + "\n";
    return text;
}

}  // namespace

// ------------------------------------------------------------ GTEMP_FILENAME

TEST_F(GutilTemp, TmpNamesComeFromTheSystemAndGoWithTheirOwner)
{
    std::string first, second;
    {
        GTEMP_FILENAME one, two("tmp");
        first = Text(one.Filename());
        second = Text(two);
        EXPECT_NE(first, second);
        EXPECT_EQ(Text(one.Filename()), first) << "made once";
        for (const std::string& name : {first, second}) {
            EXPECT_EQ(name.rfind(TempFolder(), 0), 0u) << name;
            EXPECT_TRUE(std::regex_match(name.substr(TempFolder().size()), std::regex("GTF[0-9A-Fa-f]{1,4}\\.tmp")))
                << name;
            ASSERT_TRUE(Exists(name)) << name;
            EXPECT_EQ(std::filesystem::file_size(name), 0u);
        }
    }
    EXPECT_FALSE(Exists(first));
    EXPECT_FALSE(Exists(second));
    EXPECT_TRUE(Events().empty()) << Describe(Events());
}

TEST_F(GutilTemp, ExtensionsAreTrimmedAndOthersGetRandomNames)
{
    struct ROW {
        const char* extension;
        const char* pattern;
    };
    const ROW rows[] = {
        {" .dat. ", "GTF[0-9A-F]{1,4}\\.dat"},
        // The system's name, whatever the case (Wine writes its digits in
        // lower case).
        {"TMP", "GTF[0-9A-Fa-f]{1,4}\\.tmp"},
        {" .. ", "GTF[0-9A-Fa-f]{1,4}\\.tmp"},
        {"", "GTF[0-9A-Fa-f]{1,4}\\.tmp"},
        {"x.y", "GTF[0-9A-F]{1,4}\\.x\\.y"},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(std::string("'") + row.extension + "'");
        std::string name;
        {
            GTEMP_FILENAME temp(row.extension);
            name = Text(temp.Filename());
            EXPECT_EQ(name.rfind(TempFolder(), 0), 0u) << name;
            EXPECT_TRUE(std::regex_match(name.substr(TempFolder().size()), std::regex(row.pattern))) << name;
            EXPECT_TRUE(Exists(name));
        }
        EXPECT_FALSE(Exists(name));
    }
    EXPECT_TRUE(Events().empty()) << Describe(Events());
}

// Without a usable temporary directory the name falls back to c:\logs
// (the root's /logs on Linux), and no file is made for it.
TEST_F(GutilTemp, FallbackNameWithoutTemporaryDirectory)
{
#if defined(_WIN32)
    const char* variable = "TMP";
#else
    const char* variable = "TMPDIR";
#endif
    const char* saved = getenv(variable);
    const std::string keep = saved ? saved : "";
    WriteBytes(Path("not-a-folder"), "x");  // neither usable nor creatable
    SetEnvironment(variable, Path("not-a-folder"));
    const std::string logs = Native("c:\\logs");
    const bool logsExisted = Exists(logs);
    std::string name;
    {
        GTEMP_FILENAME temp;
        name = Text(temp.Filename());
        SetEnvironment(variable, keep);
    }
    const std::vector<CAPTURED_EVENT> reports = Reports("GTEMP_FILENAME");
    ASSERT_EQ(reports.size(), 1u) << Describe(Events());
    EXPECT_EQ(reports[0].code, TRACE_ERROR);
    EXPECT_EQ(reports[0].message, "Unable to get temp file name");
    EXPECT_EQ(name, "") << "no name that is not unique and created";
    EXPECT_EQ(Exists(logs), logsExisted) << "no folder made for it";
    // Asked again, the same answer.
    GTEMP_FILENAME again;
    SetEnvironment(variable, Path("not-a-folder"));
    EXPECT_TRUE(again.Filename().IsEmpty());
    SetEnvironment(variable, keep);
}

TEST_F(GutilTemp, DestructionModes)
{
    {
        GTEMP_FILENAME unused;  // no name asked: nothing made, nothing done
    }
    std::string gone, kept, scheduled, scheduledKept;
    {
        GTEMP_FILENAME deletedByUser;
        gone = Text(deletedByUser.Filename());
        ASSERT_TRUE(std::filesystem::remove(gone));
    }
    {
        GTEMP_FILENAME keep("tmp", true);
        kept = Text(keep.Filename());
    }
    EXPECT_TRUE(Exists(kept)) << "kept";
    std::filesystem::remove(kept);
    EXPECT_TRUE(Events().empty()) << Describe(Events());

    {
        GTEMP_FILENAME atReboot("tmp", false, true), atRebootKeep("log", true, true);
        scheduled = Text(atReboot.Filename());
        scheduledKept = Text(atRebootKeep.Filename());
    }
    // Scheduled, not deleted (keep makes no difference).
    EXPECT_TRUE(Exists(scheduled));
    EXPECT_TRUE(Exists(scheduledKept));
    const std::vector<CAPTURED_EVENT> reports = Reports("GTEMP_FILENAME");
    if (reports.empty()) {
        // The system took both for its next restart (Windows, Wine).
        EXPECT_EQ(Appended(), "");
    } else {
        // No deletion at restart (Linux): warned and listed as stored.
        ASSERT_EQ(reports.size(), 2u) << Describe(reports);
        EXPECT_EQ(reports[0].code, TRACE_WARNING);
        EXPECT_EQ(reports[0].message, "Unable to flag temp file for deletion on reboot " + scheduledKept);
        EXPECT_EQ(reports[1].message, "Unable to flag temp file for deletion on reboot " + scheduled);
        EXPECT_EQ(Appended(), scheduledKept + "\n" + scheduled + "\n");
    }
#if !defined(_WIN32)
    EXPECT_EQ(reports.size(), 2u) << "Linux has no deletion at restart";
#endif
    std::filesystem::remove(scheduled);
    std::filesystem::remove(scheduledKept);
}

TEST_F(GutilTemp, UndeletableFileIsReported)
{
    std::string name;
    GFIO holder;
    {
        GTEMP_FILENAME temp;
        name = Text(temp.Filename());
        ASSERT_TRUE(holder.OpenForRead(G(name)));  // shares no deletion
    }
    holder.Close();
    ASSERT_TRUE(Exists(name));
    std::filesystem::remove(name);
    std::vector<std::string> seen;
    for (const CAPTURED_EVENT& event : Events())
        seen.push_back(event.module + ": " + event.message);
    const std::string code = std::to_string(ERROR_SHARING_VIOLATION);
    ASSERT_EQ(seen.size(), 3u) << Describe(Events());
    EXPECT_EQ(seen[0], "DEL: Can't delete file (le=" + code + "): " + name);
    EXPECT_EQ(seen[1], "GTEMP_FILENAME: Unable to delete temp file " + name);
    EXPECT_EQ(seen[2].rfind("GTEMP_FILENAME: TEXT:'!DoesFileExist(m_strFileName)'", 0), 0u) << seen[2];
    EXPECT_EQ(Events()[2].code, TRACE_ASSERT);
    EXPECT_EQ(Appended(), "") << "no deferral for temporary files";
}

// Names stay unique between threads and between processes: the system's
// exclusive creation decides, whatever the random numbers drawn.
TEST_F(GutilTemp, NamesAreUniqueAcrossThreadsAndProcesses)
{
    const std::string outA = Path("a.txt"), outB = Path("b.txt");
    CHILD_PROCESS childA("names", {outA}), childB("names", {outB});
    ASSERT_TRUE(childA.Start());
    ASSERT_TRUE(childB.Start());

    const int THREADS = 6, EACH = 30;
    std::vector<std::vector<std::string>> made(THREADS);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < THREADS) {
            }
            for (int i = 0; i < EACH; ++i) {
                GTEMP_FILENAME plain("tmp", true), dat("dat", true);
                made[t].push_back(Text(plain.Filename()));
                made[t].push_back(Text(dat.Filename()));
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (CHILD_PROCESS* child : {&childA, &childB}) {
        const CHILD_RESULT result = child->Wait();
        EXPECT_EQ(result.exitCode, 0u) << result.output;
    }

    std::vector<std::string> all;
    for (const auto& names : made)
        all.insert(all.end(), names.begin(), names.end());
    for (const std::string& out : {outA, outB}) {
        std::ifstream in(out);
        int count = 0;
        for (std::string line; std::getline(in, line); ++count)
            all.push_back(line);
        EXPECT_EQ(count, 2 * CHILD_NAMES) << out;
    }
    std::set<std::string> distinct;
    for (const std::string& name : all) {
        EXPECT_FALSE(name.empty());
        EXPECT_TRUE(distinct.insert(name).second) << "made twice: " << name;
        EXPECT_TRUE(Exists(name)) << name;
        std::filesystem::remove(name);
    }
    EXPECT_EQ(distinct.size(), size_t(2 * THREADS * EACH + 4 * CHILD_NAMES));
    EXPECT_TRUE(Events().empty()) << Describe(Events());
}

// ------------------------------------------------------------ GDeleteFileEx

TEST_F(GutilTemp, MissingFilesCountAsDeleted)
{
    EXPECT_TRUE(GDeleteFileEx(G(Path("missing.txt")), false));
    EXPECT_TRUE(GDeleteFileEx(G(Path("no-folder/missing.txt")), false));
    EXPECT_TRUE(GDeleteFileEx(G(Path("missing.txt")), true));
    EXPECT_TRUE(Events().empty()) << Describe(Events());
    EXPECT_EQ(Appended(), "");
}

TEST_F(GutilTemp, PlainFileGoesAtOnce)
{
    WriteBytes(Path("plain.txt"), "x");
    EXPECT_TRUE(GDeleteFileEx(G(Path("plain.txt")), false));
    EXPECT_FALSE(Exists(Path("plain.txt")));
    EXPECT_TRUE(Events().empty()) << Describe(Events());
}

TEST_F(GutilTemp, ReadOnlyFileNeedsDeferral)
{
    const std::string path = Path("readonly.txt");
    WriteBytes(path, "x");
    ASSERT_PORT_OK(PortSetFileAttributes(path.c_str(), FILE_ATTRIBUTE_READONLY));

    PortSetLastError(0);
    EXPECT_FALSE(GDeleteFileEx(G(path), false));
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_ACCESS_DENIED)) << ErrorText(PortGetLastError());
    EXPECT_TRUE(Exists(path));
    const std::vector<CAPTURED_EVENT> reports = Reports("DEL");
    ASSERT_EQ(reports.size(), 1u) << Describe(Events());
    EXPECT_EQ(reports[0].code, TRACE_ERROR);
    EXPECT_EQ(reports[0].message, "Can't delete file (le=5): " + path);

    TRACE_CAPTURE::Clear();
    EXPECT_TRUE(GDeleteFileEx(G(path), true)) << "the read-only bit is cleared";
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(Events().empty()) << Describe(Events());
    EXPECT_EQ(Appended(), "");
}

// A file held open without delete sharing can be neither deleted nor moved
// aside: it is scheduled and listed.
TEST_F(GutilTemp, HeldFileIsScheduledAndListedByteForByte)
{
    const std::string path = Path("held.txt");
    WriteBytes(path, "held");
    GFIO holder;
    ASSERT_TRUE(holder.OpenForRead(G(path)));

    PortSetLastError(0);
    EXPECT_FALSE(GDeleteFileEx(G(path), false));
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_SHARING_VIOLATION)) << ErrorText(PortGetLastError());
    TRACE_CAPTURE::Clear();

    // True only where the system takes the deletion at the next start.
    EXPECT_EQ(GDeleteFileEx(G(path), true), REBOOT_DELETION);
    const std::string full = FullPath(path);
    const std::vector<CAPTURED_EVENT> reports = Reports("DEL");
    ASSERT_GE(reports.size(), 1u) << Describe(Events());
    EXPECT_EQ(reports[0].code, TRACE_TRACE);
    EXPECT_EQ(reports[0].message, "Can't delete file (le=32): " + full + ". Will delete at next reboot.");
#if !defined(_WIN32)
    ASSERT_EQ(reports.size(), 2u) << Describe(reports);
    EXPECT_EQ(reports[1].code, TRACE_WARNING);
    EXPECT_EQ(reports[1].message,
              "Can't delete file (le=50): " + full + ". Can't delete at next reboot Need to be admin?.");
#endif
    EXPECT_EQ(Appended(), full + "\n");
    holder.Close();
    EXPECT_TRUE(Exists(path)) << "left for the next restart, under its own name";
    // No other file appeared beside it (nothing was moved aside).
    int entries = 0;
    for (auto& entry : std::filesystem::directory_iterator(m_root)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1);

    // A second escalation appends a second line.
    ASSERT_TRUE(holder.OpenForRead(G(path)));
    EXPECT_EQ(GDeleteFileEx(G(path), true), REBOOT_DELETION);
    holder.Close();
    EXPECT_EQ(Appended(), full + "\n" + full + "\n");
}

// A folder is not a file: refused whole, never moved aside with its
// contents, scheduled or listed.
TEST_F(GutilTemp, FoldersAreRefused)
{
    const std::string folder = Path("folder");
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    WriteBytes(Path("folder/inside.txt"), "kept");
    for (bool deferral : {false, true}) {
        SCOPED_TRACE(deferral);
        PortSetLastError(0);
        EXPECT_FALSE(GDeleteFileEx(G(folder), deferral));
        EXPECT_NE(PortGetLastError(), 0u);
        EXPECT_EQ(ReadBytes(Path("folder/inside.txt")), "kept");
        std::vector<std::string> names;
        for (auto& entry : std::filesystem::directory_iterator(m_root))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"folder"});
        EXPECT_EQ(Appended(), "");
    }
}

// A name that already looks moved aside is not moved aside again.
TEST_F(GutilTemp, AsideNameIsNotMovedAgain)
{
    const std::string path = Path("file.txt.20240919_150405007.del");
    WriteBytes(path, "x");
    GFIO holder;
    ASSERT_TRUE(holder.OpenForRead(G(path)));
    EXPECT_EQ(GDeleteFileEx(G(path), true), REBOOT_DELETION);
    holder.Close();
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(Appended(), FullPath(path) + "\n");
}

// Deletion refused twice, then the rename aside works: the aside name is
// deleted and nothing is listed.  (A relative name, so that on Windows the
// "\\?\" retry cannot step around the injected failures.)
TEST_F(GutilTemp, MovedAsideThenDeleted)
{
    WriteBytes(Path("aside.txt"), "x");
    char saved[MAX_PATH + 1];
    ASSERT_GT(PortGetCurrentDirectory(saved, sizeof saved), 0u);
    ASSERT_PORT_OK(PortSetCurrentDirectory(m_root.string().c_str()));
    PortInjectFault(PORT_FAULT::DELETE_FILE, 1, ERROR_ACCESS_DENIED);
    PortInjectFault(PORT_FAULT::DELETE_FILE, 1, ERROR_ACCESS_DENIED);
    const bool deleted = GDeleteFileEx("aside.txt", true);
    PortSetCurrentDirectory(saved);
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(Exists(Path("aside.txt")));
    EXPECT_TRUE(std::filesystem::is_empty(m_root)) << "the aside name went too";
    EXPECT_TRUE(Events().empty()) << Describe(Events());
    EXPECT_EQ(Appended(), "");
}

#if !defined(_WIN32)
// Moved aside, but the aside name cannot be deleted either: that name is
// scheduled and listed.
TEST_F(GutilTemp, AsideNameThatStaysIsListed)
{
    const std::string path = Path("stays.txt");
    WriteBytes(path, "x");
    for (int i = 0; i < 3; ++i)
        PortInjectFault(PORT_FAULT::DELETE_FILE, 1, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(GDeleteFileEx(G(path), true)) << "the file stays, under the aside name";
    EXPECT_FALSE(Exists(path));
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(m_root))
        names.push_back(entry.path().string());
    ASSERT_EQ(names.size(), 1u);
    const std::string aside = names[0];
    EXPECT_TRUE(GSTRING::Match(aside.c_str(), (path + ".########_#########.del").c_str(), true)) << aside;
    EXPECT_EQ(ReadBytes(aside), "x");
    const std::vector<CAPTURED_EVENT> reports = Reports("DEL");
    ASSERT_EQ(reports.size(), 2u) << Describe(reports);
    EXPECT_EQ(reports[0].message, "Can't delete file (le=5): " + aside + ". Will delete at next reboot.");
    EXPECT_EQ(Appended(), aside + "\n");
}

// A folder the user cannot write to: every step fails, the file is listed.
// Root passes folder permissions, so the case runs as a child that gives up
// root first, with its own list in a folder it can write.
TEST_F(GutilTemp, FileInReadOnlyFolderIsListed)
{
    const std::filesystem::path folder = m_root / "locked", data = m_root / "data";
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    ASSERT_TRUE(std::filesystem::create_directories(data));
    const std::string path = (folder / "file.txt").string();
    WriteBytes(path, "x");
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(m_root.c_str(), 0755), 0);
    }
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const char* savedData = getenv("XDG_DATA_HOME");
    const std::string keep = savedData ? savedData : "";
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    std::string list;
    if (root) {
        // The child's machine-wide folder is closed to it: its own is used.
        const CHILD_RESULT child = RunChild("readonly_folder", {path});
        ASSERT_TRUE(child.started);
        EXPECT_EQ(child.exitCode, 0u) << child.output;
        list = (data / "arcexe/Orbelund/WebExtras/FilesToDelete.dat").string();
    } else {
        EXPECT_FALSE(GDeleteFileEx(G(path), false));
        EXPECT_EQ(PortGetLastError(), DWORD(ERROR_ACCESS_DENIED));
        EXPECT_FALSE(GDeleteFileEx(G(path), true));
        list = ListPath();
    }
    if (savedData)
        setenv("XDG_DATA_HOME", keep.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    chmod(folder.c_str(), 0755);
    EXPECT_TRUE(Exists(path));
    if (root) {
        EXPECT_EQ(ReadBytes(list), path + "\n");
    } else {
        EXPECT_EQ(Appended(), path + "\n");
    }
}
#else
// Windows does not hold a folder's read-only attribute against its files.
TEST_F(GutilTemp, FileInReadOnlyFolderIsDeleted)
{
    const std::string folder = Path("locked"), path = Path("locked/file.txt");
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    WriteBytes(path, "x");
    ASSERT_PORT_OK(PortSetFileAttributes(folder.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_TRUE(GDeleteFileEx(G(path), false));
    EXPECT_FALSE(Exists(path));
    PortSetFileAttributes(folder.c_str(), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(Events().empty()) << Describe(Events());
}
#endif

// The list itself is never appended to itself.
TEST_F(GutilTemp, TheListItselfIsNotListed)
{
    GFIO holder;
    GCreatePath(GGetWebExtrasFolder(false, "Orbelund"));
    ASSERT_TRUE(holder.OpenForReadWrite(G(m_list), true));
    ASSERT_TRUE(holder.OpenForRead(G(m_list)));
    EXPECT_EQ(GDeleteFileEx(G(m_list), true), REBOOT_DELETION);
    holder.Close();
    const std::vector<CAPTURED_EVENT> reports = Reports("DEL");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().code, TRACE_ERROR);
    EXPECT_EQ(reports.back().message, "Can't delete file '" + FullPath(m_list) + "'");
    EXPECT_EQ(Appended(), "");
}

// The list is opened without sharing: while another holder has it, the
// path is reported instead of waiting, and nothing is written.
TEST_F(GutilTemp, BusyListIsReportedNotAwaited)
{
    const std::string path = Path("held.txt");
    WriteBytes(path, "x");
    GFIO holder, list;
    ASSERT_TRUE(holder.OpenForRead(G(path)));
    GCreatePath(GGetWebExtrasFolder(false, "Orbelund"));
    ASSERT_TRUE(list.OpenForReadWriteExclusive(G(m_list), true));
    EXPECT_EQ(GDeleteFileEx(G(path), true), REBOOT_DELETION);
    list.Close();
    holder.Close();
    const std::vector<CAPTURED_EVENT> reports = Reports("DEL");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().code, TRACE_ERROR);
    EXPECT_EQ(reports.back().message, "Can't delete file '" + FullPath(path) + "'");
    EXPECT_EQ(Appended(), "");
}
