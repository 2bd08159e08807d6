// GINI: the full-path rules, and attaching, finding and creating files.
#include <gtest/gtest.h>

#include <string>

#include "debug.h"
#include "gini.h"
#include "gstring.h"
#include "port/gport.h"
#include "port_check.h"
#include "scratch.h"
#include "test_text.h"
#include "trace_capture.h"

// Each row gives a path, the current directory it is resolved against, whether BuildFullPath
// accepts it, and the full path expected. A relative path is joined with a backslash even to a
// POSIX current directory ("/home/user\\a.ini"). A path starting with one backslash takes the
// drive of the current directory, or stays as it is when that directory has no drive. A UNC path
// or a drive with its backslash is kept. A drive without its backslash is refused.
TEST(GiniPath, FullPathRules)
{
    struct CASE {
        const char* path;
        const char* current;
        bool valid;
        const char* full;
    };
    const CASE cases[] = {
        {"a.ini", "D:\\work", true, "D:\\work\\a.ini"},
        {"sub\\a.ini", "D:\\work", true, "D:\\work\\sub\\a.ini"},
        {"\\x\\y", "D:\\work", true, "D:\\x\\y"},
        {"\\\\server\\share\\a.ini", "D:\\work", true, "\\\\server\\share\\a.ini"},
        {"c:\\dir\\a.ini", "D:\\work", true, "c:\\dir\\a.ini"},
        {"c:relative", "D:\\work", false, ""},
        {"c:", "D:\\work", false, ""},
        {"\\x\\y", "/home/user", true, "\\x\\y"},  // no drive: the root of the one tree
        {"a.ini", "/home/user", true, "/home/user\\a.ini"},
        {"", "D:\\work", true, "D:\\work\\"},
        {"\\", "D:\\work", true, "D:\\"},
        // Full on POSIX; on Windows a path of the current drive, as it was.
        {"/etc/a.ini", "/home/user", true, PORT_SLASH_IS_ROOT ? "/etc/a.ini" : "/home/user\\/etc/a.ini"},
    };
    for (const CASE& row : cases) {
        SCOPED_TRACE(row.path);
        // Seeded with a text so that an untouched result would show, though it is compared only
        // for rows that are accepted.
        GSTRING full("unchanged");
        // The current directory is passed per row, so these rules are checked without touching the
        // process's real working directory.
        EXPECT_EQ(GINI::BuildFullPath(GSTRING(row.path), row.current, full), row.valid);
        if (row.valid) {
            EXPECT_EQ(Text(full), row.full);
        }
    }
}

namespace {

class Gini : public ScratchFolder {
protected:
    // Saves the working directory, moves the process into the scratch root and reads the directory
    // back, so the expected paths use the spelling the system reports rather than m_root's own.
    void SetUp() override
    {
        ScratchFolder::SetUp();
        char current[MAX_PATH + 1];
        ASSERT_GT(PortGetCurrentDirectory(current, sizeof current), 0u);
        m_saved = current;
        ASSERT_PORT_OK(PortSetCurrentDirectory(m_root.string().c_str()));
        PortGetCurrentDirectory(current, sizeof current);
        m_current = current;
        // Cleared before the hook is installed, so the captured text holds only what the test
        // itself traced.
        TRACE_CAPTURE::Clear();
        DebugSetTraceText(TRACE_CAPTURE::Text);
    }
    void TearDown() override
    {
        // The hook comes off and the saved working directory is restored before the base class's
        // own tear-down runs.
        DebugSetTraceText(nullptr);
        PortSetCurrentDirectory(m_saved.c_str());
        ScratchFolder::TearDown();
    }
    std::string m_saved, m_current;
    int32_t m_size = 128;
};

}  // namespace

TEST_F(Gini, AttachesExistingFilesAndFoldersByTheirFullPath)
{
    WriteBytes(Path("a.ini"), "[x]\n");
    GINI ini(m_size);
    EXPECT_TRUE(ini.SetFile("a.ini", false));
    // The relative name is stored as a full path built from the current directory, which SetUp
    // made the scratch root.
    EXPECT_EQ(Text(ini.GetFile()), m_current + "\\a.ini");
    ASSERT_PORT_OK(PortCreateDirectory(Path("folder").c_str()));
    EXPECT_TRUE(ini.SetFile("folder", false)) << "a folder counts as the file";
    EXPECT_TRUE(TRACE_CAPTURE::Joined().empty());
}

TEST_F(Gini, AFullPathOfTheSystemIsTakenAsItIs)
{
    // The scratch folder's own full path: /tmp/... on Linux, X:\... on Windows.
    const std::string full = Path("full.ini");
    GINI ini(m_size);
    EXPECT_TRUE(ini.SetFile(GSTRING(full.c_str()), true));
    EXPECT_EQ(Text(ini.GetFile()), full);
    EXPECT_TRUE(Exists(full));
    EXPECT_TRUE(TRACE_CAPTURE::Joined().empty()) << TRACE_CAPTURE::Joined();
}

TEST_F(Gini, MissingFilesAreCreatedOnlyWhenAsked)
{
    // With creation off, a missing file makes SetFile return false, but the built name is still
    // stored.
    GINI ini(m_size);
    EXPECT_FALSE(ini.SetFile("new.ini", false));
    EXPECT_EQ(Text(ini.GetFile()), m_current + "\\new.ini") << "the name is kept";
    EXPECT_FALSE(Exists(Path("new.ini")));
    // The same name with creation on makes the file, and it starts empty.
    EXPECT_TRUE(ini.SetFile("new.ini", true));
    EXPECT_TRUE(Exists(Path("new.ini")));
    EXPECT_EQ(ReadBytes(Path("new.ini")), "");

    // This creation fails because the folder does not exist; unlike a refused path, the failure
    // empties the stored name and traces the message.
    EXPECT_FALSE(ini.SetFile("no-such-folder\\x.ini", true));
    EXPECT_TRUE(ini.GetFile().IsEmpty());
    EXPECT_EQ(TRACE_CAPTURE::Joined(), "[GINI] File does not exist and creation failed\r\n");
}

TEST_F(Gini, ADriveWithoutItsBackslashIsRefused)
{
    GINI ini(m_size);
    ASSERT_TRUE(ini.SetFile("kept.ini", true));
    // 'c:relative' is refused before any file work, so only "Invalid path" is traced and the name
    // from the previous call stays.
    EXPECT_FALSE(ini.SetFile("c:relative", true));
    EXPECT_EQ(TRACE_CAPTURE::Joined(), "Invalid path\r\n");
    EXPECT_EQ(Text(ini.GetFile()), m_current + "\\kept.ini") << "the file name as it was";
}
