// Directory handles and names below them: nothing is reached through a
// link, nothing but a regular file is opened, folders are removed only when
// they are still the ones made; interrupts run their cleanup.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "port/gport.h"
#include "port/gport_dir.h"
#include "port/gport_interrupt.h"
#include "port_check.h"
#include "scratch.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

class PortDir : public ScratchFolder {
protected:
    void SetUp() override
    {
        ScratchFolder::SetUp();
        // The current directory is saved here so TearDown can restore it; the buffer is 4096
        // bytes, and a zero length counts as failure.
        char previous[4096];
        ASSERT_GT(PortGetCurrentDirectory(previous, sizeof previous), 0u);
        m_previous = previous;
        // The scratch root must be the current directory before PortOpenCurrentDirectory runs, so
        // that m_dir is a handle to the root and every test names its files relative to it.
        ASSERT_PORT_OK(PortSetCurrentDirectory(m_root.string().c_str()));
        m_dir = PortOpenCurrentDirectory();
        ASSERT_NE(m_dir, nullptr);
    }
    void TearDown() override
    {
        // TearDown undoes SetUp in reverse: it closes the handle, returns to the saved directory,
        // and only then lets the base class tear down the scratch folder.
        PortCloseDirectory(m_dir);
        PortSetCurrentDirectory(m_previous.c_str());
        ScratchFolder::TearDown();
    }

    // Creates name below the scratch folder and writes text into it.
    bool Create(const char* name, const std::string& text, bool exclusive = false)
    {
        // Create returns false as soon as the open fails, which leaves the port's last error for
        // the test to check.
        HANDLE file = PortCreateFileAt(m_dir, name, exclusive);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        DWORD done = 0;
        // A write counts only when every byte went out; for "second" that means done must equal 6.
        bool ok = PortWriteFile(file, text.data(), DWORD(text.size()), &done) && done == text.size();
        // The handle is closed even when the write failed, and the result needs both the write and
        // the close to succeed.
        return PortCloseHandle(file) && ok;
    }

    // m_previous is the directory that was current before SetUp, restored in TearDown.
    std::string m_previous;
    // m_dir is the handle to the scratch root, opened in SetUp and closed in TearDown.
    PORT_DIR* m_dir = nullptr;
};

}  // namespace

TEST_F(PortDir, CreatesFilesAndEmptiesExistingOnes)
{
    ASSERT_TRUE(Create("a.txt", "first version"));
    // The second create must empty the file first: without truncation, "second" would overwrite
    // only the first 6 of the 13 bytes of "first version" and leave "secondversion".
    ASSERT_TRUE(Create("a.txt", "second"));
    EXPECT_EQ(ReadBytes(Path("a.txt")), "second");
    // An exclusive create on a name that exists fails with ERROR_FILE_EXISTS, while a new name is
    // accepted.
    EXPECT_FALSE(Create("a.txt", "x", true)) << "an exclusive create needs a new name";
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_FILE_EXISTS));
    EXPECT_TRUE(Create("b.txt", "new", true));
}

TEST_F(PortDir, RefusesWhatIsNotARegularFile)
{
    std::filesystem::create_directory(Path("folder"));
    // A folder at the name is refused with ERROR_ACCESS_DENIED instead of being opened.
    EXPECT_FALSE(Create("folder", "x"));
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_ACCESS_DENIED));
#if !defined(_WIN32)
    // A FIFO would block the open forever; a read-only file refuses writing
    // even to root, as the attribute does on Windows.
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(Create("fifo", "x"));
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_ACCESS_DENIED));
    WriteBytes(Path("ro.txt"), "read only");
    chmod(Path("ro.txt").c_str(), 0444);
    EXPECT_FALSE(Create("ro.txt", "x"));
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // The content is unchanged, so the refusal came before any truncation.
    EXPECT_EQ(ReadBytes(Path("ro.txt")), "read only");
#endif
}

#if !defined(_WIN32)
TEST_F(PortDir, NeverFollowsALink)
{
    // The folder named outside is the place every link points into; after the loop, its contents
    // show whether anything was written or created through a link.
    const std::string outside = Path("outside");
    std::filesystem::create_directory(outside);
    WriteBytes(outside + "/target.txt", "outside");
    struct ROW {
        const char* label;
        const char* name;
        std::string target;
    };
    // The three rows cover a link whose target exists, a link whose missing target a create would
    // make, and a link to a folder.
    const ROW rows[] = {
        {"link to a file", "to_file", outside + "/target.txt"},
        {"dangling link", "dangling", outside + "/made.txt"},
        {"link to a folder", "to_folder", outside},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_EQ(symlink(row.target.c_str(), Path(row.name).c_str()), 0);
        EXPECT_FALSE(Create(row.name, "written through"));
        // A link is refused with ERROR_CANT_RESOLVE_FILENAME, which is distinct from the
        // ERROR_ACCESS_DENIED given for non-regular files.
        EXPECT_EQ(PortGetLastError(), DWORD(ERROR_CANT_RESOLVE_FILENAME));
        EXPECT_EQ(PortOpenDirectoryAt(m_dir, row.name), nullptr);
        EXPECT_EQ(PortGetLastError(), DWORD(ERROR_CANT_RESOLVE_FILENAME));
        // Deleting the link removes the link alone.
        EXPECT_PORT_OK(PortDeleteFileAt(m_dir, row.name, false));
        // Only the link is gone; the checks after the loop confirm the target kept its bytes and
        // the dangling target was never made.
        EXPECT_FALSE(std::filesystem::is_symlink(Path(row.name)));
    }
    EXPECT_EQ(ReadBytes(outside + "/target.txt"), "outside");
    EXPECT_FALSE(Exists(outside + "/made.txt"));
}
#endif

// Member files: the exclusive first try must refuse and empty exactly as
// the checked create does, whatever stands at the name.
TEST_F(PortDir, MemberFilesAreCreatedAsCheckedFilesAre)
{
    // The lambda repeats Create, but through PortCreateMemberFileAt, which takes no exclusive
    // flag.
    auto create = [this](const char* name, const std::string& text) {
        HANDLE file = PortCreateMemberFileAt(m_dir, name);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        DWORD done = 0;
        bool ok = PortWriteFile(file, text.data(), DWORD(text.size()), &done) && done == text.size();
        return PortCloseHandle(file) && ok;
    };
    ASSERT_TRUE(create("m.txt", "first version"));
    // On an existing name, the exclusive first try fails, so the fallback must both accept the
    // name and truncate the file.
    ASSERT_TRUE(create("m.txt", "second"));
    EXPECT_EQ(ReadBytes(Path("m.txt")), "second") << "an existing file is emptied";
    std::filesystem::create_directory(Path("folder"));
    EXPECT_FALSE(create("folder", "x"));
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_ACCESS_DENIED));
#if !defined(_WIN32)
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(create("fifo", "x"));
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_ACCESS_DENIED));
    WriteBytes(Path("ro.txt"), "read only");
    chmod(Path("ro.txt").c_str(), 0444);
    EXPECT_FALSE(create("ro.txt", "x"));
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ReadBytes(Path("ro.txt")), "read only");
    const std::string outside = Path("outside.txt");
    WriteBytes(outside, "outside");
    // The same name "link" is reused for each target; deleting it at the end of each pass lets the
    // next symlink call succeed.
    for (const std::string& target : {outside, Path("made.txt")}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(symlink(target.c_str(), Path("link").c_str()), 0);
        EXPECT_FALSE(create("link", "written through"));
        EXPECT_EQ(PortGetLastError(), DWORD(ERROR_CANT_RESOLVE_FILENAME));
        ASSERT_TRUE(PortDeleteFileAt(m_dir, "link", false));
    }
    EXPECT_EQ(ReadBytes(outside), "outside");
    EXPECT_FALSE(Exists(Path("made.txt")));
#endif
}

// Attributes and times in one call, as PortSetFileAttributesOfHandle and
// PortSetFileTime set them one after the other.
TEST_F(PortDir, MemberFilesGetAttributesThenTimes)
{
    struct ROW {
        const char* name;
        std::string bytes;
        DWORD attributes;
        bool executable;  // POSIX: the execute bits follow the first bytes
    };
    // A lone "#" is expected to leave the execute bits clear, and the empty row also passes
    // attributes of 0.
    const ROW rows[] = {
        {"plain.txt", "plain", FILE_ATTRIBUTE_ARCHIVE, false},
        {"ro.txt", "read only", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, false},
        {"script.sh", "#!/bin/sh\n", FILE_ATTRIBUTE_ARCHIVE, true},
        {"program",
         std::string("\x7F"
                     "ELF",
                     4) +
             "rest",
         FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, true},
        {"short", "#", FILE_ATTRIBUTE_ARCHIVE, false},
        {"empty", "", 0, false},
    };
    // The three times are all different, so swapping access and write would show in the
    // comparisons; the creation time is passed but never read back.
    const FILETIME creation = {0x12345600u, 0x01D00000u}, access = {0x22222200u, 0x01D10000u},
                   write = {0x33333300u, 0x01D20000u};
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.name);
        HANDLE file = PortCreateMemberFileAt(m_dir, row.name);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD done = 0;
        ASSERT_TRUE(PortWriteFile(file, row.bytes.data(), DWORD(row.bytes.size()), &done));
        // The written bytes are passed along so the POSIX build can set the execute bits from
        // them.
        EXPECT_TRUE(
            PortFinishMemberFile(file, row.attributes, &creation, &access, &write, row.bytes.data(), row.bytes.size()));
        ASSERT_TRUE(PortCloseHandle(file));
        PORT_FIND_DATA found;
        // Times are read back through the find data of the file's path, not through the handle
        // that set them.
        HANDLE search = PortFindFirstFile(Path(row.name).c_str(), &found);
        ASSERT_NE(search, INVALID_HANDLE_VALUE);
        PortFindClose(search);
        const FILETIME gotAccess = found.lastAccessTime, gotWrite = found.lastWriteTime;
        EXPECT_EQ(gotWrite.dwLowDateTime, write.dwLowDateTime);
        EXPECT_EQ(gotWrite.dwHighDateTime, write.dwHighDateTime);
        EXPECT_EQ(gotAccess.dwLowDateTime, access.dwLowDateTime);
        EXPECT_EQ(gotAccess.dwHighDateTime, access.dwHighDateTime);
        const DWORD attributes = PortGetFileAttributes(Path(row.name).c_str());
        // Only the read-only bit is compared; the archive bit is not checked.
        EXPECT_EQ(bool(attributes & FILE_ATTRIBUTE_READONLY), bool(row.attributes & FILE_ATTRIBUTE_READONLY));
#if !defined(_WIN32)
        struct stat info;
        ASSERT_EQ(stat(Path(row.name).c_str(), &info), 0);
        EXPECT_EQ(bool(info.st_mode & S_IXUSR), row.executable);
        // On POSIX, the owner write bit must be exactly the opposite of the read-only attribute.
        EXPECT_EQ(bool(info.st_mode & S_IWUSR), !(row.attributes & FILE_ATTRIBUTE_READONLY));
#endif
        // The delete passes true because some rows are read-only.
        EXPECT_TRUE(PortDeleteFileAt(m_dir, row.name, true));
    }
}

TEST_F(PortDir, DeletesReadOnlyFilesOnlyWhenAsked)
{
    ASSERT_TRUE(Create("ro.txt", "x"));
    // The file is reopened without the exclusive flag only to get a handle for setting its
    // attributes.
    HANDLE file = PortCreateFileAt(m_dir, "ro.txt", false);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_PORT_OK(PortSetFileAttributesOfHandle(file, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    PortCloseHandle(file);
    EXPECT_NE(PortGetFileAttributes(Path("ro.txt").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

    // Without the flag, a read-only file is refused with ERROR_ACCESS_DENIED and stays in place.
    EXPECT_FALSE(PortDeleteFileAt(m_dir, "ro.txt", false));
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_PORT_OK(PortDeleteFileAt(m_dir, "ro.txt", true));
    EXPECT_FALSE(Exists(Path("ro.txt")));

    // Even with the flag, a missing name fails with ERROR_FILE_NOT_FOUND, and a folder is refused
    // with ERROR_ACCESS_DENIED.
    EXPECT_FALSE(PortDeleteFileAt(m_dir, "ro.txt", true));
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    std::filesystem::create_directory(Path("folder"));
    EXPECT_FALSE(PortDeleteFileAt(m_dir, "folder", true));
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

TEST_F(PortDir, FoldersAreMadeEnteredAndRemovedByIdentity)
{
    ASSERT_PORT_OK(PortCreateDirectoryAt(m_dir, "sub"));
    EXPECT_FALSE(PortCreateDirectoryAt(m_dir, "sub"));
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    PORT_DIR* sub = PortOpenDirectoryAt(m_dir, "sub");
    ASSERT_NE(sub, nullptr);
    // made comes from the open handle and seen from a lookup by name; equal values show that the
    // handle is the folder now at that name.
    PORT_FILE_ID made, seen;
    ASSERT_PORT_OK(PortGetDirectoryId(sub, &made));
    ASSERT_PORT_OK(PortGetFileIdAt(m_dir, "sub", &seen));
    EXPECT_EQ(made, seen);

    // Names below the handle, not below the current directory.
    ASSERT_PORT_OK(PortCreateDirectoryAt(sub, "deeper"));
    EXPECT_TRUE(std::filesystem::is_directory(Path("sub/deeper")));
    HANDLE file = PortCreateFileAt(sub, "inside.txt", true);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    PortCloseHandle(file);
    EXPECT_TRUE(Exists(Path("sub/inside.txt")));

    // The identity matches here, so the refusal comes only from the folder's contents.
    EXPECT_FALSE(PortRemoveDirectoryAt(m_dir, "sub", made));
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_DIR_NOT_EMPTY));
    EXPECT_PORT_OK(PortDeleteFileAt(sub, "inside.txt", false));
    PORT_FILE_ID deeper;
    // Removing a folder needs its expected identity, so deeper's identity is read by name first.
    ASSERT_PORT_OK(PortGetFileIdAt(sub, "deeper", &deeper));
    EXPECT_PORT_OK(PortRemoveDirectoryAt(sub, "deeper", deeper));
    PortCloseDirectory(sub);

    // Another folder put in its place is not the one made: it stays (the
    // one made is kept elsewhere meanwhile, so its number is not reused).
    std::filesystem::rename(Path("sub"), Path("moved"));
    std::filesystem::create_directory(Path("sub"));
    EXPECT_FALSE(PortRemoveDirectoryAt(m_dir, "sub", made));
    // An identity mismatch is reported as ERROR_PATH_NOT_FOUND, and neither folder is touched.
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    EXPECT_TRUE(std::filesystem::is_directory(Path("sub")));
    EXPECT_TRUE(std::filesystem::is_directory(Path("moved")));

    WriteBytes(Path("file"), "x");
    // Opening a regular file as a directory fails with ERROR_DIRECTORY.
    EXPECT_EQ(PortOpenDirectoryAt(m_dir, "file"), nullptr);
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_DIRECTORY));
}

#if !defined(_WIN32)
namespace {

// g_folder is a global because the cleanup callback takes no arguments.
PORT_DIR* g_folder = nullptr;

// The cleanup deletes below the handle the child opened, forcing the delete even if the file is
// read-only.
void RemovePartial() { PortDeleteFileAt(g_folder, "partial.bin", true); }

}  // namespace

// The child of InterruptRunsTheCleanupThenEndsBySignal (args: INT or TERM),
// run in the test's scratch folder: a file being written, then the signal.
TEST_CHILD_MODE(interrupted_write)
{
    // Each early stage has its own exit code (2, 3, 4, or 5 after the signal), which the parent
    // prints when no signal ended the child.
    if (args.size() != 1)
        return 2;
    g_folder = PortOpenCurrentDirectory();
    if (!g_folder)
        return 3;
    // The cleanup is registered before the file is created, so it is in place from the moment the
    // file exists.
    PortOnInterrupt(RemovePartial);
    HANDLE file = PortCreateFileAt(g_folder, "partial.bin", false);
    DWORD done = 0;
    if (file == INVALID_HANDLE_VALUE || !PortWriteFile(file, "half", 4, &done))
        return 4;
    // The marker is written relative to the current directory, which is the scratch folder passed
    // to RunChild.
    std::ofstream("written").put('1');  // the file was there to clean up
    // The signal is raised while partial.bin is still open and half written.
    raise(args[0] == "TERM" ? SIGTERM : SIGINT);
    return 5;  // not reached: the signal ends the process
}

TEST_F(PortDir, InterruptRunsTheCleanupThenEndsBySignal)
{
    for (const char* mode : {"INT", "TERM"}) {
        SCOPED_TRACE(mode);
        // The marker is removed first, so a leftover from the INT pass cannot satisfy the TERM
        // pass.
        std::filesystem::remove(Path("written"));
        const CHILD_RESULT child = RunChild("interrupted_write", {mode}, m_root.string());
        ASSERT_TRUE(child.ended);
        // A signal of 0 would mean the child exited normally, so the exit code and output are
        // printed to show which stage failed.
        ASSERT_NE(child.signal, 0) << "exit code " << child.exitCode << "\n" << child.output;
        EXPECT_EQ(child.signal, std::string(mode) == "TERM" ? SIGTERM : SIGINT);
        EXPECT_TRUE(Exists(Path("written"))) << "the child got as far as the signal";
        // The file is gone only if the registered cleanup ran before the signal ended the child.
        EXPECT_FALSE(Exists(Path("partial.bin")));
    }
}
#endif
