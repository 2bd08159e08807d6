// Paths and directories: whole-path creation, existence tests, deletion and
// moves with the long-path retry and its error codes, full path names,
// special folders, the web-extras folder and the reserved-character filter;
// a path beyond 260 characters created, written, mapped, moved and deleted.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <functional>
#include <string>
#include <vector>

#include "gdir.h"
#include "gfio.h"
#include "gfm.h"
#include "gstring.h"
#include "gutil.h"
#include "port/gport.h"
#include "port_check.h"
#include "scratch.h"
#include "test_text.h"
#include "trace_capture.h"

namespace {

#if defined(_WIN32)
// The separator the library writes into the full path names it returns. Inputs below use
// backslashes or mixed separators, but expected results are built with this character.
const char SEP = '\\';
#else
const char SEP = '/';
#endif

// Fixture over the scratch folder m_root and the trace events captured by ScratchEvents. It adds
// helpers to build scratch paths and to turn them into GSTRING values.
class Gdir : public ScratchEvents {
protected:
    // A path below the scratch folder, components joined by the system's
    // separator (the "\\?\" form takes backslashes only).
    std::string Below(std::initializer_list<std::string> parts) const
    {
        // std::filesystem::path joins with the native separator. For a root R, Below({"a", "b"})
        // gives R/a/b on POSIX and R\a\b on Windows.
        std::filesystem::path path = m_root;
        for (const std::string& part : parts)
            path /= part;
        return path.string();
    }
    // Builds the GSTRING from the C string, so any text after an embedded NUL is lost.
    static GSTRING G(const std::string& text) { return GSTRING(text.c_str()); }
    // Checks through the standard library rather than GIsDirectory, so the check is independent of
    // the code under test.
    static bool IsFolder(const std::string& path) { return std::filesystem::is_directory(path); }
};

}  // namespace

TEST_F(Gdir, CreatePathMakesEveryMissingFolder)
{
    // Each pass gets its own top folder: top1 with no trailing character, top2 with a trailing
    // backslash. The second pass therefore really creates its folders instead of finding the ones
    // the first pass made.
    for (const char* trailing : {"", "\\"}) {
        SCOPED_TRACE(std::string("trailing '") + trailing + "'");
        const std::string top = Below({std::string("top") + (*trailing ? "2" : "1")});
        const std::string deep = Below({std::string("top") + (*trailing ? "2" : "1"), "b", "c"});
        EXPECT_TRUE(GCreatePath(G(deep + trailing)));
        EXPECT_TRUE(IsFolder(top));
        EXPECT_TRUE(IsFolder(deep));
    }
    // Library paths mix separators on POSIX (the system hands out slashes).
    EXPECT_TRUE(GCreatePath(G(m_root.string() + "\\mixed/one\\two")));
    // The mixed input must land as three nested folders below the scratch root.
    EXPECT_TRUE(IsFolder(Below({"mixed", "one", "two"})));
    EXPECT_TRUE(GCreatePath(G("c:\\"))) << "a drive root exists";
}

TEST_F(Gdir, CreatePathOfAnExistingFolderCreatesNothing)
{
    std::filesystem::create_directory(Below({"empty"}));
    // Any creation attempt would meet this fault and fail.
    PortInjectFault(PORT_FAULT::CREATE_DIRECTORY, 1, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(GCreatePath(G(Below({"empty"}))));
    // This direct call consumes the armed fault and fails with its code.
    EXPECT_FALSE(PortCreateDirectory(Below({"other"}).c_str())) << "the fault was still armed";
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

TEST_F(Gdir, CreatePathRefusesFiles)
{
    WriteBytes(Path("file.txt"), "x");
    // A file in the middle of the path must stop creation, whether one or two folders would follow
    // it.
    EXPECT_FALSE(GCreatePath(G(Below({"file.txt", "sub"})))) << "parent is a file";
    EXPECT_FALSE(GCreatePath(G(Below({"file.txt", "sub", "deeper"}))));
    EXPECT_FALSE(GCreatePath(G(Below({"file.txt"})))) << "the path itself is a file";
    EXPECT_FALSE(IsFolder(Below({"file.txt"})));
    // A folder that cannot be made fails the whole path.
    PortInjectFault(PORT_FAULT::CREATE_DIRECTORY, 1, ERROR_ACCESS_DENIED);
    // The first two creation calls are both made to fail, so neither "denied" nor anything below
    // it can be made.
    PortInjectFault(PORT_FAULT::CREATE_DIRECTORY, 2, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(GCreatePath(G(Below({"denied", "x"}))));
}

TEST_F(Gdir, CreateDirectoryAndItsRetry)
{
    std::filesystem::create_directory(Below({"exists"}));
    struct ROW {
        const char* label;
        std::string path;
        PORT_FAULT fault;
        DWORD faultCode;  // error of the narrow call, or 0 for none
        // Two expected results, because the outcome differs where the long-path retry exists.
        bool windowsResult, posixResult;
        DWORD code;  // last error on failure
    };
    // Rows run in order against one scratch folder. Only the first two depend on folders made
    // before the loop.
    const ROW rows[] = {
        {"new folder", Below({"new"}), PORT_FAULT::CREATE_DIRECTORY, 0, true, true, 0},
        {"existing folder", Below({"exists"}), PORT_FAULT::CREATE_DIRECTORY, 0, false, false, ERROR_ALREADY_EXISTS},
        {"missing parent", Below({"none", "x"}), PORT_FAULT::CREATE_DIRECTORY, 0, false, false, ERROR_PATH_NOT_FOUND},
        // The wide call gets its chance after "path not found" (absolute
        // names only) but not after "access denied".
        {"retried after path not found", Below({"retried"}), PORT_FAULT::CREATE_DIRECTORY, ERROR_PATH_NOT_FOUND, true,
         false, ERROR_PATH_NOT_FOUND},
        {"not retried after access denied", Below({"denied"}), PORT_FAULT::CREATE_DIRECTORY, ERROR_ACCESS_DENIED, false,
         false, ERROR_ACCESS_DENIED},
        {"relative retry keeps the narrow code", "arcexe-no-such-folder\\x", PORT_FAULT::CREATE_DIRECTORY,
         ERROR_PATH_NOT_FOUND, false, false, ERROR_PATH_NOT_FOUND},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        // A faultCode of 0 injects nothing. Otherwise the first call of that kind fails with the
        // row's code.
        if (row.faultCode)
            PortInjectFault(row.fault, 1, row.faultCode);
        PortSetLastError(0);
        // PORT_LONG_PATHS selects the Windows column. For example, "retried after path not found"
        // expects true there, through the wide retry, but false with ERROR_PATH_NOT_FOUND on
        // POSIX.
        const bool expected = PORT_LONG_PATHS ? row.windowsResult : row.posixResult;
        EXPECT_EQ(GCreateDirectory(G(row.path)), expected);
        if (expected) {
            EXPECT_TRUE(IsFolder(row.path));
        } else {
            EXPECT_EQ(PortGetLastError(), row.code) << ErrorText(PortGetLastError());
        }
        // Drops a fault the call never consumed, so it cannot leak into the next row.
        PortClearFaults();
    }
}

TEST_F(Gdir, ExistenceAndFolders)
{
    std::filesystem::create_directory(Below({"empty"}));
    // "x" is a file without an extension. The "x.*" and "x\*.*" rows rely on it.
    WriteBytes(Path("x"), "");
    WriteBytes(Path("notes.txt"), "");
    struct ROW {
        std::string path;
        bool exists, folder;
    };
    const ROW rows[] = {
        {Below({"empty"}), true, true},
        {Below({"empty", "*.*"}), true, false},  // an empty folder lists "."
        {Below({"empty", "*.txt"}), false, false},
        {Below({"missing"}), false, false},
        {Below({"missing", "*.*"}), false, false},
        {Below({"notes.txt"}), true, false},
        {Below({"*.txt"}), true, false},
        {Below({"n?tes.*"}), true, false},
        {Below({"x.*"}), true, false},  // "x.*" also names "x"
        {Below({"x", "*.*"}), false, false},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.path);
        // DoesFileExist accepts wildcard patterns and is true when anything matches. GIsDirectory
        // is true only for the plain folder name.
        EXPECT_EQ(DoesFileExist(G(row.path)), row.exists);
        EXPECT_EQ(GIsDirectory(G(row.path)), row.folder);
    }
    // The search hands out what it found and goes on to the next match.
    PORT_FIND_DATA data;
    HANDLE search = GFindFirstFile(G(Below({"*.txt"})), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(data.name, "notes.txt");
    EXPECT_EQ(data.attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // *.txt matches only notes.txt in the root, so the next step finds nothing.
    EXPECT_FALSE(PortFindNextFile(search, &data));
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_PORT_OK(PortFindClose(search));
    // Reset so that each failed search below is judged by its own code.
    PortSetLastError(0);
    EXPECT_EQ(GFindFirstFile(G(Below({"missing", "*"})), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_PATH_NOT_FOUND)) << ErrorText(PortGetLastError());
    EXPECT_EQ(GFindFirstFile(G(Below({"*.none"})), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_FILE_NOT_FOUND)) << ErrorText(PortGetLastError());
}

TEST_F(Gdir, DeleteFileAndItsErrorCodes)
{
    WriteBytes(Path("file.txt"), "x");
    WriteBytes(Path("readonly.txt"), "x");
    // A read-only file cannot be deleted. The row with it expects ERROR_ACCESS_DENIED, the same
    // code as a folder.
    ASSERT_PORT_OK(PortSetFileAttributes(Path("readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    std::filesystem::create_directory(Below({"folder"}));
    struct ROW {
        const char* label;
        std::string path;
        bool result;
        DWORD code;
    };
    const ROW rows[] = {
        {"a file", Below({"file.txt"}), true, 0},
        {"a missing file", Below({"missing"}), false, ERROR_FILE_NOT_FOUND},
        {"in a missing folder", Below({"missing", "x"}), false, ERROR_PATH_NOT_FOUND},
        {"a folder", Below({"folder"}), false, ERROR_ACCESS_DENIED},
        {"a read-only file", Below({"readonly.txt"}), false, ERROR_ACCESS_DENIED},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        // Cleared so that a failing row is judged by the code this call leaves.
        PortSetLastError(0);
        EXPECT_EQ(GDeleteFile(G(row.path)), row.result);
        if (row.result) {
            EXPECT_FALSE(Exists(row.path));
        } else {
            EXPECT_EQ(PortGetLastError(), row.code) << ErrorText(PortGetLastError());
        }
    }
    // When the retry fails too, the narrow call's code is what remains.
    PortInjectFault(PORT_FAULT::DELETE_FILE, 1, ERROR_LOCK_VIOLATION);
    // The narrow call fails with the injected code. Where a retry follows, it fails too because
    // the file is missing.
    EXPECT_FALSE(GDeleteFile(G(Below({"missing"}))));
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_LOCK_VIOLATION)) << ErrorText(PortGetLastError());
    // Windows retries any failure on the prefixed name, which succeeds here.
    WriteBytes(Path("retry.txt"), "x");
    PortInjectFault(PORT_FAULT::DELETE_FILE, 1, ERROR_LOCK_VIOLATION);
    EXPECT_EQ(GDeleteFile(G(Below({"retry.txt"}))), PORT_LONG_PATHS);
    // On POSIX the injected fault alone fails the call, so the file stays.
    EXPECT_EQ(Exists(Path("retry.txt")), !PORT_LONG_PATHS);
}

TEST_F(Gdir, MoveFile)
{
    WriteBytes(Path("a.txt"), "a");
    WriteBytes(Path("b.txt"), "b");
    struct ROW {
        const char* label;
        std::string from, to;
        DWORD flags;
        bool result;
        DWORD code;
    };
    // Rows depend on each other in order. a.txt becomes c.txt; c.txt cannot go onto b.txt without
    // the flag; with the flag it replaces b.txt; after that, c.txt is gone for the "missing" row.
    const ROW rows[] = {
        {"rename", Below({"a.txt"}), Below({"c.txt"}), 0, true, 0},
        {"onto an existing file", Below({"c.txt"}), Below({"b.txt"}), 0, false, ERROR_ALREADY_EXISTS},
        {"replacing it", Below({"c.txt"}), Below({"b.txt"}), MOVEFILE_REPLACE_EXISTING, true, 0},
        {"a missing file", Below({"c.txt"}), Below({"d.txt"}), 0, false, ERROR_FILE_NOT_FOUND},
        {"into a missing folder", Below({"b.txt"}), Below({"none", "b.txt"}), 0, false, ERROR_PATH_NOT_FOUND},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        PortSetLastError(0);
        EXPECT_EQ(GMoveFile(G(row.from), G(row.to), row.flags), row.result);
        if (!row.result) {
            EXPECT_EQ(PortGetLastError(), row.code) << ErrorText(PortGetLastError());
        }
    }
    // b.txt now holds the "a" that began in a.txt, which proves the replacing move.
    EXPECT_EQ(ReadBytes(Path("b.txt")), "a");
    // A failing retry leaves the narrow call's code.
    PortInjectFault(PORT_FAULT::MOVE_FILE, 1, ERROR_LOCK_VIOLATION);
    // The narrow call fails with the injected code. A retry on the missing source cannot succeed,
    // so the injected code is what remains.
    EXPECT_FALSE(GMoveFile(G(Below({"missing"})), G(Below({"x"})), 0));
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_LOCK_VIOLATION)) << ErrorText(PortGetLastError());
}

TEST_F(Gdir, DeletionAtTheNextRestart)
{
    WriteBytes(Path("later.txt"), "x");
    PortSetLastError(0);
    // Windows records it (the empty destination passed as none); POSIX has
    // nothing that runs at start-up.
    const bool scheduled = GDeleteFileAtReboot(G(Path("later.txt")));
    EXPECT_EQ(scheduled, PORT_LONG_PATHS) << ErrorText(PortGetLastError());
    if (!scheduled) {
        EXPECT_EQ(PortGetLastError(), DWORD(ERROR_NOT_SUPPORTED));
    }
    // A move with an empty destination and the reboot flag must give the same result as
    // GDeleteFileAtReboot on each system.
    EXPECT_EQ(GMoveFile(G(Path("later.txt")), GSTRING(), MOVEFILE_DELAY_UNTIL_REBOOT), scheduled);
    EXPECT_TRUE(Exists(Path("later.txt"))) << "nothing happens before the restart";
}

TEST_F(Gdir, FullPathNames)
{
    char current[4096];
    ASSERT_GT(PortGetCurrentDirectory(current, sizeof current), 0u);
    std::string cwd = current;
    // A trailing separator is added only when missing, so the relative row's expectation is joined
    // the same way whatever the current directory is.
    if (cwd.back() != SEP)
        cwd += SEP;
    const std::string root = m_root.string();
    // 300 characters push root + name past 260, which is where the Windows result takes the "\\?\"
    // prefix.
    const std::string longName(300, 'n');
    struct ROW {
        const char* label;
        std::string path;
        // Whether a trailing backslash is wanted. The "backslash wanted" row shows it is appended
        // as a backslash even on POSIX, while one already present becomes SEP.
        bool trailing;
        std::string full;
    };
    std::vector<ROW> rows = {
        {"absolute", root + "\\a", false, root + SEP + "a"},
        {"dot and dot-dot", root + "\\a\\.\\b\\..\\c", false, root + SEP + "a" + SEP + "c"},
        {"backslash wanted", root + "\\x", true, root + SEP + "x\\"},
        {"backslash already there", root + "\\x\\", true, root + SEP + "x" + SEP},
        {"relative", "rel\\x", false, cwd + "rel" + SEP + "x"},
        {"beyond 260 characters", root + "\\" + longName, false,
         (PORT_LONG_PATHS ? "\\\\?\\" : "") + root + SEP + longName},
    };
    // Inputs already carrying the "\\?\" prefix are run only where PORT_LONG_PATHS holds. They
    // keep backslashes, gain the trailing one and still resolve "..".
    if (PORT_LONG_PATHS) {
        rows.push_back({"already in the long form", "\\\\?\\" + root + "\\y", true, "\\\\?\\" + root + "\\y\\"});
        rows.push_back({"long form with dot-dot", "\\\\?\\" + root + "\\y\\..\\z", false, "\\\\?\\" + root + "\\z"});
    }
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(Text(GGetFullPathName(G(row.path), row.trailing)), row.full);
    }
    // None of the valid names may produce a trace event.
    EXPECT_TRUE(Events().empty());
}

TEST_F(Gdir, FullPathNameOfAnInvalidName)
{
    // 40000 characters, so the system call fails outright.
    std::vector<std::string> names = {"\\" + std::string(40000, 'x')};  // beyond any system limit
    if (!PORT_LONG_PATHS)
        names.push_back("");  // Windows makes "\\?\" of it
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        TRACE_CAPTURE::Clear();
        // Failure gives an empty result and exactly two GUTIL events: an error carrying the failed
        // call and its code, then a warning quoting the input.
        EXPECT_TRUE(GGetFullPathName(G(name), true).IsEmpty());
        ASSERT_EQ(Events().size(), 2u);
        EXPECT_EQ(Events()[0].code, TRACE_ERROR);
        EXPECT_EQ(Events()[0].module, "GUTIL");
        // rfind(text, 0) == 0 is a starts-with test. Only the leading part of the code is fixed.
        EXPECT_EQ(Events()[0].message.rfind("'GetFullPathName()' returned 0x8007", 0), 0u) << Events()[0].message;
        EXPECT_EQ(Events()[1].code, TRACE_WARNING);
        EXPECT_EQ(Events()[1].module, "GUTIL");
        EXPECT_EQ(Events()[1].message, "Invalid filename: '" + name + "'");
    }
}

TEST_F(Gdir, ReservedCharactersAreRemoved)
{
    struct ROW {
        const char* text;
        const char* result;
    };
    const ROW rows[] = {
        {"a:b|c", "abc"}, {"\\/:*?\"<>|", ""},       {"plain name.txt", "plain name.txt"},
        {"", ""},         {"C:\\dir\\*.?", "Cdir."},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.text);
        // Each row runs with and without the warning flag. The result must not depend on the flag.
        for (bool warn : {false, true}) {
            TRACE_CAPTURE::Clear();
            EXPECT_EQ(Text(GRemoveReservedFilesystemCharsFromString(GSTRING(row.text), warn)), row.result);
            // Something was removed exactly when output differs from input. For example, "plain
            // name.txt" is unchanged and so gives no warning even with warn set.
            const bool removed = strcmp(row.text, row.result) != 0;
            ASSERT_EQ(Events().size(), warn && removed ? 1u : 0u) << "one warning per call at most";
            if (warn && removed) {
                EXPECT_EQ(Events()[0].code, TRACE_WARNING);
                EXPECT_EQ(Events()[0].module, "GREG");
                EXPECT_EQ(Events()[0].message, std::string("Illegal chars found in value name: ") + row.text);
            }
        }
    }
    // A view of a longer text is filtered within its own length.
    GSTRING view;
    // The view is three characters long, "a?b". The "|rest" after it is not filtered into the
    // result, which is "ab".
    view.Attach("a?b|rest", 3);
    EXPECT_EQ(Text(GRemoveReservedFilesystemCharsFromString(view, false)), "ab");
}

TEST_F(Gdir, CommonApplicationDataFolder)
{
    const GSTRING folder = GGetSpecialFolderLocation(0x23);
    ASSERT_FALSE(folder.IsEmpty());
    // The folder must end in a separator. Either kind is accepted because POSIX results end in a
    // backslash after slashes.
    const char last = folder.CharFromEnd(0);
    EXPECT_TRUE(last == '\\' || last == '/') << Text(folder);
    EXPECT_TRUE(GIsDirectory(folder)) << Text(folder);
    // A failing folder lookup gives an empty string rather than a partial path.
    PortInjectFault(PORT_FAULT::SPECIAL_FOLDER, 1, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(GGetSpecialFolderLocation(0x23).IsEmpty());
#if !defined(_WIN32)
    if (geteuid() == 0) {
        EXPECT_EQ(Text(folder), "/var/lib/arcexe\\") << "as root, the machine-wide folder";
    }
    // On POSIX only id 0x23 resolves. Any other id gives an empty string.
    EXPECT_TRUE(GGetSpecialFolderLocation(0x1A).IsEmpty()) << "no other folder is known";
    // Where the machine-wide folder is closed, the user's own.
    const char* saved = getenv("XDG_DATA_HOME");
    // The environment is saved here and restored at the end, since the variables are changed for
    // the rest of the process.
    const std::string savedValue = saved ? saved : "";
    const std::string savedHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("XDG_DATA_HOME", m_root.c_str(), 1);
    // With the machine-wide folder refused, the lookup falls back to the program's folder under
    // XDG_DATA_HOME.
    PortInjectFault(PORT_FAULT::MACHINE_DATA_FOLDER, 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Text(GGetSpecialFolderLocation(0x23)), m_root.string() + "/arcexe\\");
    // A relative XDG_DATA_HOME is ignored, so the fallback moves to HOME/.local/share.
    setenv("XDG_DATA_HOME", "relative/ignored", 1);
    setenv("HOME", m_root.c_str(), 1);
    PortInjectFault(PORT_FAULT::MACHINE_DATA_FOLDER, 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Text(GGetSpecialFolderLocation(0x23)), m_root.string() + "/.local/share/arcexe\\");
    setenv("HOME", savedHome.c_str(), 1);
    if (saved)
        setenv("XDG_DATA_HOME", savedValue.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
#endif
}

TEST_F(Gdir, WebExtrasFolder)
{
    if (DoesFileExist(GSTRING("c:\\TevraWebExtras")))
        GTEST_SKIP() << "c:\\TevraWebExtras exists on this machine";
    // The process id keeps concurrent test runs in separate sub-folders.
    const std::string sub = "arcexe-test-" + std::to_string(PortGetCurrentProcessId());
#if !defined(_WIN32)
    // The user's folder below the scratch folder instead of /var/lib.
    const char* saved = getenv("XDG_DATA_HOME");
    const std::string savedValue = saved ? saved : "";
    setenv("XDG_DATA_HOME", m_root.c_str(), 1);
    PortInjectFault(PORT_FAULT::MACHINE_DATA_FOLDER, 1, ERROR_ACCESS_DENIED);
#endif
    const GSTRING common = GGetSpecialFolderLocation(0x23);
#if !defined(_WIN32)
    PortInjectFault(PORT_FAULT::MACHINE_DATA_FOLDER, 1, ERROR_ACCESS_DENIED);
#endif
    const GSTRING folder = GGetWebExtrasFolder(true, G(sub));
    // The expected folder is the common folder plus the sub-folder plus "WebExtras", with a
    // trailing backslash because the first argument is true.
    EXPECT_EQ(Text(folder), Text(common) + sub + "\\WebExtras\\");
    EXPECT_TRUE(GIsDirectory(folder)) << "created on the way";
#if !defined(_WIN32)
    if (saved)
        setenv("XDG_DATA_HOME", savedValue.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
#else
    std::error_code ignored;
    // On Windows the folder lies outside the scratch folder, so it is removed here. Errors are
    // ignored.
    std::filesystem::remove_all(std::string(Text(common) + sub), ignored);
    // The override folder wins over everything, the sub-folder unused.
    ASSERT_PORT_OK(PortCreateDirectory("c:\\TevraWebExtras"));
    EXPECT_EQ(Text(GGetWebExtrasFolder(true, G(sub))), "c:\\TevraWebExtras\\");
    // With false, the same folder comes back without its trailing backslash.
    EXPECT_EQ(Text(GGetWebExtrasFolder(false, G(sub))), "c:\\TevraWebExtras");
    EXPECT_PORT_OK(PortRemoveDirectory("c:\\TevraWebExtras"));
#endif
}

// Beyond the narrow calls' 260 characters every step goes through the
// "\\?\" retries on Windows; natively the same steps just work.
TEST_F(Gdir, LongPathCreatedWrittenMappedMovedAndDeleted)
{
    const std::string first(120, 'a'), second(120, 'b');
    const std::string folder = Below({first, second});
    const std::string file = Below({first, second, "lines.txt"});
    const std::string moved = Below({first, second, "moved.txt"});
    ASSERT_GT(file.size(), 260u);
    ASSERT_TRUE(GCreatePath(G(folder)));
    // The new, empty folder matches "*.*" through its "." entry.
    EXPECT_TRUE(DoesFileExist(G(folder + SEP + "*.*")));

    GFIO out;
    ASSERT_TRUE(out.OpenForWrite(G(file)));
    EXPECT_TRUE(out.Write("one\r\ntwo\n"));
    out.Close();
    EXPECT_TRUE(DoesFileExist(G(file)));

    GFM map;
    ASSERT_TRUE(map.OpenForRead(G(file)));
    // The mapping is compared as raw bytes, so both the CR LF and the lone LF must survive.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.GetData()), size_t(map.GetSize())), "one\r\ntwo\n");
    map.Close();
    GTEXTFILEPARSER parser;
    ASSERT_TRUE(parser.Open(G(file)));
    GSTRING line;
    // The parser returns the first line without its CR LF.
    ASSERT_TRUE(parser.GetNextLine(line));
    EXPECT_EQ(Text(line), "one");
    parser.Close();

    const GSTRING full = GGetFullPathName(G(file), false);
    // The full name exceeds 260 characters, so on Windows it comes back with the "\\?\" prefix.
    EXPECT_EQ(Text(full), (PORT_LONG_PATHS ? "\\\\?\\" : "") + file);
    EXPECT_TRUE(GMoveFile(G(file), G(moved), 0));
    EXPECT_FALSE(DoesFileExist(G(file)));
    EXPECT_TRUE(GDeleteFile(G(moved)));
    EXPECT_FALSE(DoesFileExist(G(moved)));
    // None of the long-path steps may produce a trace event.
    EXPECT_TRUE(Events().empty());
#if defined(_WIN32)
    // The scratch clean-up cannot reach so deep a folder.
    EXPECT_TRUE(RemoveDirectoryW(std::wstring(L"\\\\?\\" + std::filesystem::path(folder).wstring()).c_str()));
#endif
}
