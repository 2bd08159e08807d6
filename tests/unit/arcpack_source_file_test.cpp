// arcpack's reading of the files it scanned: a file swapped after the scan
// for a FIFO, a link or another file is refused at once (never followed,
// never waited on), and exactly the scanned size is read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "payload_writer.h"
#include "scratch.h"
#include "source_file.h"

namespace {

// Adds nothing to ScratchFolder; it only gives these tests a fixture name of their own.
class SourceFile : public ScratchFolder {};

TEST_F(SourceFile, AFileSwappedAfterTheScanIsRefused)
{
    const std::string tree = Path("tree");
    struct ROW {
        const char* label;
        // Runs on b.bin after the scan and before the write, so the scanned record still describes
        // the old file.
        std::function<void(const std::string& path)> swap;
        // Null means the write must succeed; otherwise the error must contain this text.
        const char* message;
    } rows[] = {
        {"untouched", [](const std::string&) {}, nullptr},
        {"a FIFO", [](const std::string& path) { unlink(path.c_str()), mkfifo(path.c_str(), 0600); },
         "changed after it was scanned"},
        {"a link to an endless device",
         [](const std::string& path) { unlink(path.c_str()), symlink("/dev/zero", path.c_str()); },
         "became a link after it was scanned"},
        {"another file of the same size",
         [](const std::string& path) {
             // Made while the old one lives, so it cannot reuse its inode.
             WriteBytes(path + ".new", std::string(70000, 'z'));
             // The rename puts a different inode under the scanned name with the same 70000 bytes,
             // so the size alone cannot reveal the swap.
             rename((path + ".new").c_str(), path.c_str());
         },
         "changed after it was scanned"},
        {"grown", [](const std::string& path) { WriteBytes(path, std::string(90000, 'g')); },
         "changed after it was scanned"},
        {"gone", [](const std::string& path) { unlink(path.c_str()); }, "cannot open"},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        // Rebuilt for every row, so one row's swap never carries into the next.
        std::filesystem::remove_all(tree);
        std::filesystem::create_directories(tree);
        WriteBytes(tree + "/a.txt", "small");
        WriteBytes(tree + "/b.bin", std::string(70000, 'b'));
        // Each swap is tried at both levels, so the refusal must hold however the writer handles
        // the bytes.
        for (int level : {9, 0}) {
            SCOPED_TRACE(level);
            PACK_OPTIONS options;
            options.level = level;
            PACK_TREE scanned;
            std::string error;
            ASSERT_TRUE(ScanTree(tree, options, &scanned, &error)) << error;
            row.swap(tree + "/b.bin");
            FILE* out = tmpfile();
            ASSERT_NE(out, nullptr);
            PACK_STATS stats;
            const bool written = WritePayload(scanned, options, out, &stats, &error);
            fclose(out);
            // The untouched row only checks that the unchanged tree packs.
            if (!row.message) {
                EXPECT_TRUE(written) << error;
                continue;
            }
            EXPECT_FALSE(written);
            EXPECT_NE(error.find(row.message), std::string::npos) << error;
            // The error must also name the file, not just the kind of change.
            EXPECT_NE(error.find("b.bin"), std::string::npos) << error;
            // Back to the scanned file for the next level.
            unlink((tree + "/b.bin").c_str());
            // The unlink above comes first because writing to the path would block on the FIFO and
            // would go through the link to /dev/zero.
            WriteBytes(tree + "/b.bin", std::string(70000, 'b'));
        }
    }
}

TEST_F(SourceFile, ExactlyTheScannedSizeIsRead)
{
    WriteBytes(Path("f"), "0123456789");
    PACK_FILE file;
    file.sourcePath = Path("f");
    struct stat info;
    ASSERT_EQ(stat(file.sourcePath.c_str(), &info), 0);
    // Device and inode come from the real file, so the open sees the same file that was recorded.
    file.device = uint64_t(info.st_dev);
    file.inode = uint64_t(info.st_ino);
    file.size = 10;
    std::string error;
    const int fd = OpenScannedFile(file, &error);
    ASSERT_GE(fd, 0) << error;
    char bytes[16] = {0};
    // Offset 2 plus 8 bytes ends exactly at byte 10, the scanned size, so "23456789" is read.
    EXPECT_TRUE(SOURCE_FILES::ReadExactly(fd, file, 2, bytes, 8, &error)) << error;
    EXPECT_EQ(std::string(bytes, 8), "23456789");
    // Offset 5 plus 8 bytes needs 13 bytes, but only 10 exist, so the read comes up short.
    EXPECT_FALSE(SOURCE_FILES::ReadExactly(fd, file, 5, bytes, 8, &error));  // the file ends early
    EXPECT_NE(error.find("changed while it was packed"), std::string::npos) << error;
    close(fd);
}

}  // namespace
