// The walk of a tree as people have it: symbolic links (kept, followed or
// refused), modes kept for Linux whatever the content, names for Windows
// only as UTF-8, and times clamped for reproducible builds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <string>

#include "payload_writer.h"
#include "port/gport_filetime.h"
#include "scratch.h"

namespace {

class TreeScan : public ScratchFolder {
protected:
    std::string Tree() const { return Path("tree"); }
    void File(const std::string& relative, const std::string& content, mode_t mode)
    {
        std::filesystem::create_directories(std::filesystem::path(Path("tree/" + relative)).parent_path());
        WriteBytes(Path("tree/" + relative), content);
        ASSERT_EQ(chmod(Path("tree/" + relative).c_str(), mode), 0);
    }
    void Link(const std::string& relative, const std::string& target)
    {
        std::filesystem::create_directories(std::filesystem::path(Path("tree/" + relative)).parent_path());
        ASSERT_EQ(symlink(target.c_str(), Path("tree/" + relative).c_str()), 0);
    }
    // The tree's files by their path below it ('/'), or the scan's error.
    std::map<std::string, PACK_FILE> Scan(const PACK_OPTIONS& options, std::string* error)
    {
        PACK_TREE tree;
        std::map<std::string, PACK_FILE> files;
        error->clear();
        if (!ScanTree(Tree(), options, &tree, error))
            return files;
        for (const PACK_FILE& file : tree.files)
            files[file.relative] = file;
        return files;
    }
    // The people's tree: a program without "#!", a text file with it, a
    // folder, and links of every kind but those leaving the tree.
    void PeoplesTree()
    {
        File("bin/tool", std::string("\x01\x02 no shebang", 13), 0755);
        File("share/notes.sh", "#!/bin/sh\nnot meant to run\n", 0644);
        File("share/private", "secret", 0600);
        Link("bin/notes", "../share/notes.sh");
        Link("dangling", "no/such/file");
        Link("shared", "share");
    }
};

TEST_F(TreeScan, LinuxKeepsLinksAndModesAsTheyAre)
{
    PeoplesTree();
    PACK_OPTIONS options;
    std::string error;
    std::map<std::string, PACK_FILE> files = Scan(options, &error);
    ASSERT_EQ(error, "");
    struct ROW {
        const char* path;
        uint32_t mode;
        const char* target;  // null for a regular file
    } rows[] = {
        {"bin/tool", 0100755, nullptr},
        {"share/notes.sh", 0100644, nullptr},
        {"share/private", 0100600, nullptr},
        {"bin/notes", 0120777, "../share/notes.sh"},
        {"dangling", 0120777, "no/such/file"},
        {"shared", 0120777, "share"},  // a link to a folder stays a link: nothing below it is walked
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.path);
        ASSERT_EQ(files.count(row.path), 1u);
        const PACK_FILE& file = files[row.path];
        EXPECT_EQ(file.unixMode, row.mode);
        if (row.target) {
            EXPECT_EQ(file.content, row.target);
            EXPECT_EQ(file.sourcePath, "");
            EXPECT_EQ(file.size, strlen(row.target));
        } else
            EXPECT_EQ(file.sourcePath, Path("tree/" + std::string(row.path)));
    }
    EXPECT_EQ(files.size(), std::size(rows));
}

TEST_F(TreeScan, LinksLeavingTheTreeNeedTheirOption)
{
    File("a/file", "x", 0644);
    PACK_OPTIONS options;
    struct ROW {
        const char* target;
        bool leaves;
    } rows[] = {
        {"/etc/passwd", true},    {"../../outside", true}, {"../file", false},  // a/ then up to the root: still inside
        {"x/../../../up", true},                                                // climbs above the root on the way
        {"./../a/./file", false},
    };
    int n = 0;
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.target);
        const std::string name = "a/link" + std::to_string(n++);
        Link(name, row.target);
        std::string error;
        options.allowOutsideLinks = false;
        Scan(options, &error);
        if (row.leaves) {
            EXPECT_EQ(error, "link leads outside the tree: " + Tree() + "/" + name + " -> " + row.target +
                                 " (--allow-outside-links keeps it, --dereference packs what it points to)");
            options.allowOutsideLinks = true;
            std::map<std::string, PACK_FILE> files = Scan(options, &error);
            EXPECT_EQ(error, "");
            EXPECT_EQ(files[name].content, row.target);
        } else
            EXPECT_EQ(error, "");
        ASSERT_EQ(unlink(Path("tree/" + name).c_str()), 0);
    }
}

TEST_F(TreeScan, WindowsRefusesLinksUnlessTheyAreFollowed)
{
    PeoplesTree();
    PACK_OPTIONS options;
    options.windowsTarget = true;
    std::string error;
    Scan(options, &error);
    // The root's own entries come first in the walk.
    EXPECT_EQ(error, "symbolic link, which a Windows installer cannot hold: " + Tree() +
                         "/dangling (--dereference packs what it points to)");

    // Followed, a link is what it points to; a dangling one is refused.
    options.dereference = true;
    Scan(options, &error);
    EXPECT_EQ(error.rfind("cannot follow link '" + Tree() + "/dangling': ", 0), 0u) << error;
    ASSERT_EQ(unlink(Path("tree/dangling").c_str()), 0);
    std::map<std::string, PACK_FILE> files = Scan(options, &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(files["bin/notes"].sourcePath, Path("tree/share/notes.sh"));  // its real path, opened without links
    EXPECT_EQ(files["bin/notes"].unixMode, 0u);                             // no modes for Windows
    EXPECT_EQ(files.count("shared/notes.sh"), 1u);                          // a folder is walked through the link
    EXPECT_EQ(files.count("shared"), 0u);
}

TEST_F(TreeScan, FollowedLinksThatLoopAreRefused)
{
    File("a/file", "x", 0644);
    Link("a/back", "..");
    PACK_OPTIONS options;
    options.dereference = true;
    std::string error;
    Scan(options, &error);
    EXPECT_EQ(error, "link leads back to a folder that holds it: " + Tree() + "/a/back");
}

TEST_F(TreeScan, WindowsNamesMustBeUtf8Text)
{
    struct ROW {
        const char* name;
        bool windows;  // accepted for Windows
    } rows[] = {
        {"r\xC3\xA9sum\xC3\xA9.txt", true},  // résumé
        {"\xE6\x97\xA5\xE6\x9C\xAC", true},  // 日本
        {"\xF0\x9F\x93\xA6.bin", true},      // an emoji, four bytes
        {"latin1-r\xE9sum\xE9.txt", false},  // Latin-1, not UTF-8
        {"overlong-\xC0\xAF", false},        // an overlong '/'
        {"surrogate-\xED\xA0\x80", false},   // UTF-16 surrogates are no characters
        {"cut-\xE6\x97", false},             // a sequence cut short
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(Tree());
        File(row.name, "x", 0644);
        PACK_OPTIONS options;
        std::string error;
        EXPECT_EQ(Scan(options, &error).count(row.name), 1u) << error;  // Linux names are bytes
        options.windowsTarget = true;
        Scan(options, &error);
        if (row.windows)
            EXPECT_EQ(error, "");
        else
            EXPECT_EQ(error,
                      "name is not UTF-8 text, which a Windows installer cannot carry: " + Tree() + "/" + row.name);
    }
}

TEST_F(TreeScan, TimesAreClampedAndAccessIsTheWriteTime)
{
    File("old", "x", 0644);
    File("new", "y", 0644);
    Link("link", "new");
    const struct timespec oldTimes[2] = {{1700000500, 0}, {1500000000, 250}};  // access, write
    const struct timespec newTimes[2] = {{1900000000, 0}, {1800000000, 999}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path("tree/old").c_str(), oldTimes, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, Path("tree/new").c_str(), newTimes, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, Path("tree/link").c_str(), newTimes, AT_SYMLINK_NOFOLLOW), 0);
    auto ticks = [](int64_t seconds, long nanoseconds) {
        const int64_t value = PortFileTimeFromUnix(seconds, nanoseconds);
        return ARC_TIME{uint32_t(uint64_t(value)), uint32_t(uint64_t(value) >> 32)};
    };
    auto same = [](const ARC_TIME& a, const ARC_TIME& b) { return a.low == b.low && a.high == b.high; };
    PACK_OPTIONS options;
    std::string error;
    std::map<std::string, PACK_FILE> files = Scan(options, &error);
    ASSERT_EQ(error, "");
    EXPECT_TRUE(same(files["old"].write, ticks(1500000000, 250)));
    EXPECT_TRUE(same(files["old"].access, files["old"].write));  // never the time it was last read
    EXPECT_TRUE(same(files["old"].creation, files["old"].write));

    options.clampTimes = true;
    options.clampSeconds = 1600000000;
    files = Scan(options, &error);
    ASSERT_EQ(error, "");
    EXPECT_TRUE(same(files["old"].write, ticks(1500000000, 250)));  // earlier times stay
    for (const char* name : {"new", "link"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(same(files[name].write, ticks(1600000000, 0)));
        EXPECT_TRUE(same(files[name].access, ticks(1600000000, 0)));
        EXPECT_TRUE(same(files[name].creation, ticks(1600000000, 0)));
    }
}

}  // namespace
