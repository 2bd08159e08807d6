// The port layer: the same error codes and texts on both targets, file
// times, attributes, temporary names, processes and the fault seam.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

#include "port/gport.h"
#include "port_check.h"
#include "scratch.h"
#include "test_text.h"

namespace {

// Clears every injected fault on teardown, so a fault a test arms but never uses up cannot fail a
// call in a later test. It runs before the base teardown so the scratch cleanup's own port calls
// are not faulted.
class Port : public ScratchFolder {
protected:
    void TearDown() override
    {
        PortClearFaults();
        ScratchFolder::TearDown();
    }
};

}  // namespace

// Each row is a port call that must fail by returning false and must leave the Windows code as the
// last error on both targets. A missing final name gives ERROR_FILE_NOT_FOUND, while a missing
// parent folder (nowhere/x) gives ERROR_PATH_NOT_FOUND.
TEST_F(Port, FailuresCarryTheWindowsErrorCodes)
{
    WriteBytes(Path("file.txt"), "x");
    std::filesystem::create_directory(Path("full"));
    WriteBytes(Path("full/inside.txt"), "x");
    WriteBytes(Path("readonly.txt"), "x");
    // This attribute alone must make both the write and the delete of readonly.txt fail with
    // ERROR_ACCESS_DENIED; it is cleared before the file is deleted at the end.
    ASSERT_PORT_OK(PortSetFileAttributes(Path("readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY));

    struct ROW {
        const char* label;
        std::function<bool()> call;
        DWORD code;
    };
    const ROW rows[] = {
        {"open a missing file",
         [&] {
             return PortCreateFile(Path("missing").c_str(), GENERIC_READ, 0, OPEN_EXISTING, 0) != INVALID_HANDLE_VALUE;
         },
         ERROR_FILE_NOT_FOUND},
        {"open in a missing folder",
         [&] {
             return PortCreateFile(Path("nowhere/x").c_str(), GENERIC_READ, 0, OPEN_EXISTING, 0) !=
                    INVALID_HANDLE_VALUE;
         },
         ERROR_PATH_NOT_FOUND},
        {"create a new file that exists",
         [&] {
             return PortCreateFile(Path("file.txt").c_str(), GENERIC_WRITE, 0, CREATE_NEW, 0) != INVALID_HANDLE_VALUE;
         },
         ERROR_FILE_EXISTS},
        {"write a read-only file",
         [&] {
             return PortCreateFile(Path("readonly.txt").c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, 0) !=
                    INVALID_HANDLE_VALUE;
         },
         ERROR_ACCESS_DENIED},
        {"delete a read-only file", [&] { return PortDeleteFile(Path("readonly.txt").c_str()); }, ERROR_ACCESS_DENIED},
        {"delete a missing file", [&] { return PortDeleteFile(Path("missing").c_str()); }, ERROR_FILE_NOT_FOUND},
        {"delete a folder as a file", [&] { return PortDeleteFile(Path("full").c_str()); }, ERROR_ACCESS_DENIED},
        {"create an existing folder", [&] { return PortCreateDirectory(Path("full").c_str()); }, ERROR_ALREADY_EXISTS},
        {"remove a folder with files", [&] { return PortRemoveDirectory(Path("full").c_str()); }, ERROR_DIR_NOT_EMPTY},
        {"enter a missing folder", [&] { return PortSetCurrentDirectory(Path("missing").c_str()); },
         ERROR_FILE_NOT_FOUND},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        // The skip finds the row by its label text, so renaming that label would run the row under
        // Wine again.
        if (RunningUnderWine() && strstr(row.label, "write a read-only"))
            continue;  // Wine run as root opens read-only files for writing
        // Reset first so that a code left by setup or by an earlier row cannot pass for a call
        // that set nothing.
        PortSetLastError(0);
        EXPECT_FALSE(row.call());
        DWORD code = PortGetLastError();
        EXPECT_EQ(code, row.code) << ErrorText(code);
    }
    EXPECT_EQ(PortGetFileAttributes(Path("readonly.txt").c_str()) & FILE_ATTRIBUTE_READONLY,
              DWORD(FILE_ATTRIBUTE_READONLY));
    // With the attribute cleared, the same delete that the row saw refused must now succeed.
    EXPECT_PORT_OK(PortSetFileAttributes(Path("readonly.txt").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_PORT_OK(PortDeleteFile(Path("readonly.txt").c_str()));
}

// Reports on POSIX give the system's own words: the errno behind a failure
// (the one the call met, or the one a code set by the caller stands for).
TEST_F(Port, LastErrnoAndItsText)
{
    // A build without PORT_LONG_PATHS counts as POSIX; on the other target every errno reads 0 and
    // the errno text is empty.
    const bool posix = !PORT_LONG_PATHS;
    struct ROW {
        const char* label;
        std::function<void()> fail;
        int expected;  // on POSIX
    };
    // A failed call leaves the errno it met, and a Windows code set by the caller maps back to an
    // errno (ERROR_ACCESS_DENIED to EPERM). PORT_ERRNO_BASE or'd with an errno carries that errno
    // through unchanged, and 0 stays 0.
    const ROW rows[] = {
        {"missing file", [&] { PortCreateFile(Path("missing").c_str(), GENERIC_READ, 0, OPEN_EXISTING, 0); },
         2 /* ENOENT */},
        {"code set for a full disk", [] { PortSetLastError(ERROR_DISK_FULL); }, 28 /* ENOSPC */},
        {"code set for access", [] { PortSetLastError(ERROR_ACCESS_DENIED); }, 1 /* EPERM, the first */},
        {"no error", [] { PortSetLastError(0); }, 0},
        {"unmapped errno", [] { PortSetLastError(PORT_ERRNO_BASE | 77); }, 77},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        row.fail();
        EXPECT_EQ(PortGetLastErrno(), posix ? row.expected : 0);
    }
    // Prefilled so that the empty expectation proves an empty string was actually written.
    char text[128] = "x";
    PortFormatErrno(28, text, sizeof text);
    EXPECT_STREQ(text, posix ? "No space left on device (ENOSPC)" : "");
    if (posix) {
        PortFormatErrno(4000, text, sizeof text);
        EXPECT_NE(strstr(text, "(errno 4000)"), nullptr) << text;
        // Six bytes hold five characters and the NUL, so the text stops at "No sp" and the call
        // returns 5, the count stored.
        char small[6];
        EXPECT_EQ(PortFormatErrno(28, small, sizeof small), 5u);
        EXPECT_STREQ(small, "No sp");
    }
}

TEST_F(Port, FreeSpaceOfAFolder)
{
    uint64_t bytes = 0;
    ASSERT_PORT_OK(PortGetDiskFreeSpace(Path("").c_str(), &bytes));
    EXPECT_GT(bytes, 0u) << "the scratch folder's file system has room for the tests";
    PortSetLastError(0);
    // The parent folder is missing, and either not-found code is accepted.
    EXPECT_FALSE(PortGetDiskFreeSpace(Path("missing/below").c_str(), &bytes));
    const DWORD code = PortGetLastError();
    EXPECT_TRUE(code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND) << code << " " << ErrorText(code);
}

TEST(PortMessages, TextsAreTheSystemTexts)
{
#if !defined(_WIN32)
    // Windows' own words, so messages read the same as on Windows.
    EXPECT_EQ(ErrorText(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.\r\n");
    EXPECT_EQ(ErrorText(ERROR_ACCESS_DENIED), "Access is denied.\r\n");
    EXPECT_EQ(ErrorText(ERROR_DIR_NOT_EMPTY), "The directory is not empty.\r\n");
#endif
    // System texts end with CR LF on both targets.
    for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_DIR_NOT_EMPTY}) {
        const std::string text = ErrorText(code);
        ASSERT_GE(text.size(), 3u);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    }
    // Unlike PortFormatErrno, which truncates, a message that does not fit in four bytes comes
    // back empty.
    char small[4] = "xyz";
    PortFormatMessage(ERROR_ACCESS_DENIED, small, sizeof small);
    EXPECT_STREQ(small, "") << "a text that does not fit is empty";
    EXPECT_EQ(ErrorText(0x2000FFFF), "");
}

// Times set through a handle must read back through a directory search to the exact 100-nanosecond
// tick.
TEST_F(Port, FileTimesRoundTrip)
{
    struct {
        const char* label;
        FILETIME access, write;
    } rows[] = {
        {"2001 and 1999, to the tick", {0x3B9AC9FF + 0u, 0x01D0000Au}, {0x12345670u, 0x01C0000Bu}},
        // Half a second before 1970: the Unix seconds round toward the past.
        {"before the Unix epoch", {0xD4F234C0u, 0x019DB1DEu}, {0xD4F234C0u, 0x019DB1DEu}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        HANDLE file = PortCreateFile(Path("times.txt").c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        // The write time fills the first and third places and the access time the second; only the
        // access and write times are checked.
        EXPECT_PORT_OK(PortSetFileTime(file, &row.write, &row.access, &row.write));
        EXPECT_PORT_OK(PortCloseHandle(file));
        PORT_FIND_DATA found;
        HANDLE search = PortFindFirstFile(Path("times.txt").c_str(), &found);
        ASSERT_NE(search, INVALID_HANDLE_VALUE);
        PortFindClose(search);
        EXPECT_EQ(found.lastAccessTime.dwLowDateTime, row.access.dwLowDateTime);
        EXPECT_EQ(found.lastAccessTime.dwHighDateTime, row.access.dwHighDateTime);
        EXPECT_EQ(found.lastWriteTime.dwLowDateTime, row.write.dwLowDateTime);
        EXPECT_EQ(found.lastWriteTime.dwHighDateTime, row.write.dwHighDateTime);
    }
}

// An empty file cannot be mapped and reports ERROR_FILE_INVALID. A view of a file with data must
// stay readable after both handles close, until it is unmapped.
TEST_F(Port, MappingOfEmptyAndFullFiles)
{
    WriteBytes(Path("empty"), "");
    WriteBytes(Path("data"), "mapped bytes");
    HANDLE file = PortCreateFile(Path("empty").c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(PortCreateFileMapping(file, PAGE_READONLY, 0), nullptr) << "an empty file cannot be mapped";
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_FILE_INVALID));
    PortCloseHandle(file);

    file = PortCreateFile(Path("data").c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE mapping = PortCreateFileMapping(file, PAGE_READONLY, 0);
    ASSERT_NE(mapping, nullptr);
    const void* view = PortMapViewOfFile(mapping, FILE_MAP_READ, 0, 0);
    ASSERT_NE(view, nullptr);
    PortCloseHandle(mapping);
    PortCloseHandle(file);  // the view outlives the handles
    EXPECT_EQ(std::string(static_cast<const char*>(view), 12), "mapped bytes");
    EXPECT_PORT_OK(PortUnmapViewOfFile(view, 12));
}

TEST_F(Port, TemporaryNamesAreUniqueAndTaken)
{
    // The name is checked as the folder followed directly by the prefix, so the folder must end in
    // exactly one separator. A slash is added unless one is already there, and on Windows a
    // backslash is always added instead.
    std::string dir = m_root.string() + (m_root.string().back() == '/' ? "" : "/");
#if defined(_WIN32)
    dir = m_root.string() + "\\";
#endif
    char first[MAX_PATH + 16], second[MAX_PATH + 16];
    ASSERT_PORT_OK(PortGetTempFileName(dir.c_str(), "GTF", first));
    ASSERT_PORT_OK(PortGetTempFileName(dir.c_str(), "GTF", second));
    EXPECT_STRNE(first, second);
    // rfind at position 0 is a starts-with test; each name must also end in .tmp and already exist
    // as a file.
    for (const char* name : {first, second}) {
        const std::string text(name);
        EXPECT_EQ(text.rfind(dir + "GTF", 0), 0u) << text;
        EXPECT_EQ(text.substr(text.size() - 4), ".tmp");
        EXPECT_TRUE(Exists(text)) << "the name is taken by an empty file";
    }
}

// Count 2 lets the first write through, fails the second with ERROR_DISK_FULL, and lets later
// writes through. Writing a, b and c leaves ac, so the failed write stored nothing.
TEST_F(Port, FaultSeamFailsTheNthCall)
{
    PortInjectFault(PORT_FAULT::WRITE_FILE, 2, ERROR_DISK_FULL);
    HANDLE file = PortCreateFile(Path("f").c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    EXPECT_PORT_OK(PortWriteFile(file, "a", 1, &done));
    EXPECT_FALSE(PortWriteFile(file, "b", 1, &done));
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_DISK_FULL));
    EXPECT_PORT_OK(PortWriteFile(file, "c", 1, &done)) << "one failure only";
    PortCloseHandle(file);
    EXPECT_EQ(ReadBytes(Path("f")), "ac");
}

TEST_F(Port, ProcessesStartWaitAndReturnTheirCode)
{
    PORT_STARTUP startup = {STARTF_USESHOWWINDOW, SW_HIDE, 0, 0, 0};
    PORT_PROCESS process;
#if defined(_WIN32)
    const char* command = "cmd /c exit 7";
#else
    // The Windows rules split the line: the quotes keep the script one word.
    const char* command = "sh -c \"exit 7\"";
#endif
    // The shell's exit code 7 must come back unchanged after the wait.
    ASSERT_PORT_OK(PortCreateProcess(command, m_root.string().c_str(), &startup, &process));
    EXPECT_PORT_OK(PortWaitForProcess(process.process, INFINITE));
    DWORD code = 0;
    EXPECT_PORT_OK(PortGetExitCodeProcess(process.process, &code));
    EXPECT_EQ(code, 7u);
    PortCloseProcess(&process);

    PortSetLastError(0);
    // A program that cannot be found makes the start itself fail with ERROR_FILE_NOT_FOUND, rather
    // than starting a child.
    EXPECT_FALSE(PortCreateProcess("no-such-program-anywhere --x", nullptr, &startup, &process));
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

#if !defined(_WIN32)
TEST_F(Port, CommandWordsFollowTheWindowsRules)
{
    // The child writes each argument it received between brackets.
    const std::string out = Path("args.txt");
    // Split by the Windows rules, the line gives sh the script and then x, which sh takes as $0
    // and the loop skips. Next come plain, then "two words" as one word, and a\"b as a"b, since a
    // backslash before a quote makes it literal. The word "c\\" becomes c\, since two backslashes
    // before a closing quote give one. The "" gives an empty word, and end follows. The escaped
    // quotes around $a arrive in the script as plain quotes.
    const std::string command = "sh -c \"for a; do printf '[%s]' \\\"$a\\\"; done > " + out +
                                "\" x plain \"two words\" a\\\"b \"c\\\\\" \"\" end";
    PORT_STARTUP startup = {0, 0, 0, 0, 0};
    PORT_PROCESS process;
    ASSERT_PORT_OK(PortCreateProcess(command.c_str(), nullptr, &startup, &process));
    PortWaitForProcess(process.process, INFINITE);
    PortCloseProcess(&process);
    EXPECT_EQ(ReadBytes(out), "[plain][two words][a\"b][c\\][][end]");
}

TEST(PortPaths, DrivesAndSeparatorsMapToThePosixTree)
{
    struct ROW {
        const char* in;
        const char* out;
    };
    const ROW rows[] = {{"c:\\gdebug", "/gdebug"}, {".\\data\\a.txt", "./data/a.txt"},
                        {"/tmp/x", "/tmp/x"},      {"D:relative", "relative"},
                        {"plain", "plain"},        {"\\\\?\\c:\\long\\name", "/long/name"}};
    for (const ROW& row : rows) {
        char out[64];
        ASSERT_PORT_OK(PortNativePath(row.in, out, sizeof out));
        EXPECT_STREQ(out, row.out);
    }
    char tiny[4];
    // "longer" needs seven bytes with its NUL, more than the four given, so the call fails.
    EXPECT_FALSE(PortNativePath("longer", tiny, sizeof tiny));
}
#endif
