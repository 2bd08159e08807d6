// GFIO: open modes and their sharing, the long-path retry, positioning,
// reading and writing exactly, lines forwards and backwards, and the
// reports of each failure.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "gfio.h"
#include "gstring.h"
#include "port/gport.h"
#include "port_check.h"
#include "scratch.h"
#include "test_text.h"
#include "trace_capture.h"

namespace {

class Gfio : public ScratchEvents {
protected:
    void SetUp() override
    {
        ScratchEvents::SetUp();
        DebugSetTraceText(TRACE_CAPTURE::Text);
    }
    GSTRING Name(const std::string& name) const { return GSTRING(Path(name).c_str()); }
    GSTRING Name(const std::string& folder, const std::string& name) const
    {
        // Joined with native separators, like Path.
        return GSTRING((m_root / folder / name).string().c_str());
    }

    // One assertion report of the expression, with its module.
    static void ExpectOneAssert(const char* module, const char* expression)
    {
        // An ASSERT failure returns from this helper only, not from the calling test. The Clear at
        // the end lets the caller expect a fresh empty event list.
        ASSERT_EQ(Events().size(), 1u);
        EXPECT_EQ(Events()[0].code, TRACE_ASSERT);
        EXPECT_EQ(Events()[0].module, module);
        // The message must start with TEXT:'expression'. Anything after that is not checked.
        EXPECT_EQ(Events()[0].message.rfind(std::string("TEXT:'") + expression + "'", 0), 0u) << Events()[0].message;
        TRACE_CAPTURE::Clear();
    }

    std::vector<std::string> LinesBackwards(const std::string& bytes)
    {
        WriteBytes(Path("back.txt"), bytes);
        GFIO file;
        std::vector<std::string> lines;
        // An open or seek failure gives no lines, which matches the "empty file" expectation only
        // if the open succeeded.
        if (!file.OpenForRead(Name("back.txt")) || !file.GotoFromEnd(0))
            return lines;
        GSTRING line;
        // Lines come from the end towards the start until ReadLineBackwards fails.
        while (file.ReadLineBackwards(line))
            lines.push_back(Text(line));
        return lines;
    }
};

// The open modes, by the name the table below uses.
struct MODE {
    const char* name;
    std::function<bool(GFIO&, const GSTRING&)> open;
};
// The order matters. The grid in SharingBetweenOpenModes and the mode numbers in
// DeletionAndRenameWhileOpen index this array, with Write at 3 and ReadWrite at 4.
const MODE MODES[] = {
    {"Read", [](GFIO& f, const GSTRING& n) { return f.OpenForRead(n); }},
    {"ReadAllowRename", [](GFIO& f, const GSTRING& n) { return f.OpenForReadAllowRename(n); }},
    {"ReadAllowWrite", [](GFIO& f, const GSTRING& n) { return f.OpenForReadAllowWrite(n); }},
    {"Write", [](GFIO& f, const GSTRING& n) { return f.OpenForWrite(n); }},
    {"ReadWrite", [](GFIO& f, const GSTRING& n) { return f.OpenForReadWrite(n, false); }},
    {"ReadWriteExclusive", [](GFIO& f, const GSTRING& n) { return f.OpenForReadWriteExclusive(n, false); }},
};

}  // namespace

// Whether a second open succeeds while the first is open: a row per first
// mode, a column per second mode, in the order of MODES.
TEST_F(Gfio, SharingBetweenOpenModes)
{
    // Each character is the expected result of the second open. For example, grid[3][0] is '0':
    // Read after Write is refused.
    const char* const grid[] = {
        "111000",  // Read shares reading only
        "111000",  // ReadAllowRename shares reading (and deletion)
        "111110",  // ReadAllowWrite shares reading and writing
        "001110",  // Write: others must share its writing
        "001110",  // ReadWrite likewise
        "000000",  // ReadWriteExclusive shares nothing
    };
    for (int first = 0; first < 6; ++first) {
        for (int second = 0; second < 6; ++second) {
            SCOPED_TRACE(std::string(MODES[first].name) + " then " + MODES[second].name);
            // Rewritten for each pair, because a Write open empties the file.
            WriteBytes(Path("shared.txt"), "content");
            GFIO one, two;
            ASSERT_TRUE(MODES[first].open(one, Name("shared.txt")));
            // '1' means the second open must succeed.
            const bool expected = grid[first][second] == '1';
            PortSetLastError(0);
            EXPECT_EQ(MODES[second].open(two, Name("shared.txt")), expected);
            if (!expected) {
                EXPECT_EQ(PortGetLastError(), DWORD(ERROR_SHARING_VIOLATION)) << ErrorText(PortGetLastError());
                // A refused open leaves the GFIO with no handle.
                EXPECT_EQ(two.GetHandle(), nullptr);
                one.Close();
                // Only a first Write open (index 3) emptied the file. A refused second Write must
                // not have truncated it as well.
                EXPECT_EQ(ReadBytes(Path("shared.txt")), first == 3 ? "" : "content")
                    << "a refused open truncates nothing";
                // Once the first holder is closed, every mode succeeds, so the refusal came from
                // sharing alone.
                EXPECT_TRUE(MODES[second].open(two, Name("shared.txt"))) << "free once the first is closed";
            }
        }
    }
}

// The child of ExclusiveOpenExcludesAnotherProcess (args: the file): holds
// the file open exclusively, tells so with "<file>.held", and lets go when
// "<file>.release" appears.
TEST_CHILD_MODE(hold_exclusively)
{
    // Exit codes 2, 3 and 4 tell the parent which step failed. The code 0 is returned only after
    // the release marker appears.
    if (args.size() != 1)
        return 2;
    const std::string& path = args[0];
    GFIO file;
    // The true argument creates the file when missing. The child appends its line at the end
    // before announcing that it holds the file.
    if (!file.OpenForReadWriteExclusive(GSTRING(path.c_str()), true) || !file.GotoFromEnd(0) || !file.Write("child\n"))
        return 3;
    // The marker is written only after the file is held, so the parent's refusals cannot come
    // before the lock.
    std::ofstream(path + ".held").put('1');
    return WaitForFile(path + ".release") ? 0 : 4;
}

// The deletion list is appended to under an exclusive open: a second
// process is refused while the first holds it, not kept waiting.
TEST_F(Gfio, ExclusiveOpenExcludesAnotherProcess)
{
    const std::string path = Path("list.dat");
    CHILD_PROCESS child("hold_exclusively", {path});
    ASSERT_TRUE(child.Start());
    // If the child never signals, the checks are skipped, but the release marker is still written
    // so that the child can finish.
    const bool held = WaitForFile(path + ".held");
    EXPECT_TRUE(held);
    GFIO file;
    if (held) {
        for (const MODE& mode : MODES) {
            SCOPED_TRACE(mode.name);
            PortSetLastError(0);
            // One GFIO is reused. Each mode must be refused with a sharing violation, none made to
            // wait.
            EXPECT_FALSE(mode.open(file, Name("list.dat")));
            EXPECT_EQ(PortGetLastError(), DWORD(ERROR_SHARING_VIOLATION)) << ErrorText(PortGetLastError());
        }
        // Deleting the file is refused as well while the child holds it.
        EXPECT_FALSE(PortDeleteFile(path.c_str()));
    }
    // Released before Wait, since the child waits for this marker and would otherwise never end.
    std::ofstream(path + ".release").put('1');
    const CHILD_RESULT result = child.Wait();
    ASSERT_TRUE(result.ended);
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    // Free once the child has ended: append after its line.
    ASSERT_TRUE(file.OpenForReadWriteExclusive(Name("list.dat"), true));
    ASSERT_TRUE(file.GotoFromEnd(0));
    EXPECT_TRUE(file.Write("parent\n"));
    file.Close();
    // The parent's line follows the child's, which proves the child's write reached the file
    // before it let go.
    EXPECT_EQ(ReadBytes(path), "child\nparent\n");
}

// Opens racing for one file never both get it exclusively.
TEST_F(Gfio, RacingExclusiveOpensNeverBothSucceed)
{
    WriteBytes(Path("race.dat"), "");
    // holders counts threads holding the file right now, most is the highest count seen, and wins
    // counts successful opens.
    std::atomic<int> holders{0}, most{0}, wins{0};
    auto racer = [&] {
        for (int round = 0; round < 300; ++round) {
            GFIO file;
            if (!file.OpenForReadWriteExclusive(Name("race.dat"), true))
                continue;
            // The count after this thread's increment. It exceeds 1 only if another thread holds
            // the file at the same time.
            const int now = ++holders;
            int seen = most.load();
            // Raises most to now unless it is already higher. On failure, compare_exchange_weak
            // reloads seen and the loop checks again.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            ++wins;
            // Yielding while holding widens the window for another thread to try.
            std::this_thread::yield();
            // The count drops before the file closes at the end of the iteration, so a new holder
            // can only appear after the count is already down.
            --holders;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(racer);
    for (std::thread& thread : threads)
        thread.join();
    // A peak of 1 means no two threads ever held the file at once.
    EXPECT_EQ(most.load(), 1);
    EXPECT_GT(wins.load(), 0);
}

TEST_F(Gfio, DeletionAndRenameWhileOpen)
{
    struct ROW {
        int mode;
        bool othersMayDelete;
    };
    // The numbers index MODES. ReadWrite (4) has no row, and only ReadAllowRename (1) lets another
    // caller move or delete the open file.
    const ROW rows[] = {{0, false}, {1, true}, {2, false}, {3, false}, {5, false}};
    for (const ROW& row : rows) {
        SCOPED_TRACE(MODES[row.mode].name);
        WriteBytes(Path("open.txt"), "x");
        GFIO file;
        ASSERT_TRUE(MODES[row.mode].open(file, Name("open.txt")));
        PortSetLastError(0);
        // A rename through the port layer while this GFIO holds the file.
        EXPECT_EQ(PortMoveFile(Path("open.txt").c_str(), Path("moved.txt").c_str(), 0), row.othersMayDelete);
        if (!row.othersMayDelete) {
            EXPECT_EQ(PortGetLastError(), DWORD(ERROR_SHARING_VIOLATION)) << ErrorText(PortGetLastError());
            EXPECT_FALSE(PortDeleteFile(Path("open.txt").c_str()));
            EXPECT_EQ(PortGetLastError(), DWORD(ERROR_SHARING_VIOLATION)) << ErrorText(PortGetLastError());
        }
        file.Close();
        // Both names are deleted, because the file sits under whichever name the row left. A
        // failure to delete a missing name is ignored.
        PortDeleteFile(Path("open.txt").c_str());
        PortDeleteFile(Path("moved.txt").c_str());
    }
}

TEST_F(Gfio, OpenFailuresLeaveNoHandleAndReportNothing)
{
    WriteBytes(Path("file.txt"), "x");
    WriteBytes(Path("readonly.txt"), "x");
    ASSERT_PORT_OK(PortSetFileAttributes(Path("readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    std::filesystem::create_directory(Path("folder"));
    struct ROW {
        const char* label;
        std::function<bool(GFIO&)> open;
        DWORD code;
    };
    const ROW rows[] = {
        {"read a missing file", [&](GFIO& f) { return f.OpenForRead(Name("missing")); }, ERROR_FILE_NOT_FOUND},
        {"read in a missing folder", [&](GFIO& f) { return f.OpenForRead(Name("nowhere", "x")); },
         ERROR_PATH_NOT_FOUND},
        {"relative name in a missing folder",
         [&](GFIO& f) { return f.OpenForRead(GSTRING("arcexe-no-such-folder\\x")); }, ERROR_PATH_NOT_FOUND},
        {"read a folder", [&](GFIO& f) { return f.OpenForRead(Name("folder")); }, ERROR_ACCESS_DENIED},
        {"existing only", [&](GFIO& f) { return f.OpenForReadWrite(Name("missing"), false); }, ERROR_FILE_NOT_FOUND},
        {"exclusive, existing only", [&](GFIO& f) { return f.OpenForReadWriteExclusive(Name("missing"), false); },
         ERROR_FILE_NOT_FOUND},
        {"write below a file", [&](GFIO& f) { return f.OpenForWrite(Name("file.txt", "x")); }, ERROR_PATH_NOT_FOUND},
        {"write a read-only file", [&](GFIO& f) { return f.OpenForWrite(Name("readonly.txt")); }, ERROR_ACCESS_DENIED},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        if (RunningUnderWine() && strstr(row.label, "read-only"))
            continue;  // Wine run as root writes read-only files
        GFIO file;
        ASSERT_TRUE(file.OpenForRead(Name("file.txt")));
        PortSetLastError(0);
        EXPECT_FALSE(row.open(file));
        // The failing open leaves the system's code in place.
        EXPECT_EQ(PortGetLastError(), row.code) << ErrorText(PortGetLastError());
        EXPECT_FALSE(file.Opened()) << "the previous file is closed even so";
        EXPECT_EQ(file.GetHandle(), nullptr);
    }
    // Open failures return false without any trace event.
    EXPECT_TRUE(Events().empty());
    // The file that each row had open is free again.
    GFIO exclusive;
    // An exclusive open succeeds only because no row left file.txt open.
    EXPECT_TRUE(exclusive.OpenForReadWriteExclusive(Name("file.txt"), false));
    // The refused write open did not truncate the read-only file.
    EXPECT_EQ(ReadBytes(Path("readonly.txt")), "x");
}

TEST_F(Gfio, OpenCreatesAndTruncatesAsEachModeSays)
{
    GFIO file;
    // The true argument creates a missing file.
    EXPECT_TRUE(file.OpenForReadWrite(Name("created.txt"), true));
    EXPECT_TRUE(file.Write("abc"));
    // Reopening the same GFIO with create allowed keeps the 3 bytes already written.
    EXPECT_TRUE(file.OpenForReadWrite(Name("created.txt"), true)) << "opened, not truncated";
    uint32_t size = 0;
    EXPECT_TRUE(file.Size(size));
    EXPECT_EQ(size, 3u);
    EXPECT_TRUE(file.OpenForReadWriteExclusive(Name("created.txt"), true));
    EXPECT_TRUE(file.Size(size));
    EXPECT_EQ(size, 3u);
    EXPECT_TRUE(file.OpenForWrite(Name("created.txt")));
    EXPECT_TRUE(file.Size(size));
    EXPECT_EQ(size, 0u) << "written anew";
    EXPECT_TRUE(file.OpenForReadWriteExclusive(Name("exclusive.txt"), true));
    EXPECT_TRUE(Exists(Path("exclusive.txt")));
    file.Close();
    EXPECT_FALSE(file.Opened());
    // Close on a closed file still returns true.
    EXPECT_TRUE(file.Close()) << "closing a closed file is no failure";
}

TEST_F(Gfio, ReadAndWriteExactly)
{
    GFIO file;
    ASSERT_TRUE(file.OpenForWrite(Name("data.bin")));
    const char bytes[] = {'0', '1', '\0', '3', '4', '5', '6', '7', '8', '9'};
    // The length is given, so the embedded NUL and everything after it are written, 10 bytes in
    // all.
    EXPECT_TRUE(file.Write(bytes, sizeof bytes));
    GSTRING view;
    view.Attach("viewXXX", 4);
    EXPECT_TRUE(file.Write(view)) << "a view writes its own length";
    EXPECT_TRUE(file.Write("text"));
    // A null pointer writes nothing and still succeeds. The expected content has no bytes for it.
    EXPECT_TRUE(file.Write(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(file.Printf("%d-%s", 42, "end"));
    // 10 + 4 + 4 + 6 bytes gives a 24-byte file.
    EXPECT_EQ(ReadBytes(Path("data.bin")), std::string(bytes, sizeof bytes) + "viewtext42-end");

    ASSERT_TRUE(file.OpenForRead(Name("data.bin")));
    char buffer[16] = {0};
    EXPECT_TRUE(file.Read(buffer, 10));
    EXPECT_EQ(std::string(buffer, 10), std::string(bytes, sizeof bytes));
    uint32_t position = 0;
    // From the end at 24, -4 gives position 20.
    ASSERT_TRUE(file.GotoFromEnd(-4));
    // The short read fails but still delivers the 4 bytes that were left, and the position ends at
    // 24.
    EXPECT_FALSE(file.Read(buffer, 10)) << "only 4 left";
    EXPECT_EQ(std::string(buffer, 4), "-end");
    EXPECT_TRUE(file.Tell(position));
    EXPECT_EQ(position, 24u);
    EXPECT_FALSE(file.Read(buffer, 1)) << "at the end";
    // Reaching the end of the file produces no trace event.
    EXPECT_TRUE(Events().empty()) << "the end of the file is not reported";
}

TEST_F(Gfio, Positioning)
{
    WriteBytes(Path("pos.txt"), "0123456789");
    GFIO file;
    ASSERT_TRUE(file.OpenForRead(Name("pos.txt")));
    uint32_t position = 99;
    struct STEP {
        const char* label;
        std::function<bool()> move;
        uint32_t position;
    };
    // Steps run in order from the current position. For example, Skip 3 from 4 gives 7, then Skip
    // -5 from 7 gives 2. Goto past the end succeeds and returns 25.
    const STEP steps[] = {
        {"Goto 4", [&] { return file.Goto(4); }, 4},
        {"Skip 3", [&] { return file.Skip(3); }, 7},
        {"Skip -5", [&] { return file.Skip(-5); }, 2},
        {"GotoFromEnd 0", [&] { return file.GotoFromEnd(0); }, 10},
        {"GotoFromEnd -10", [&] { return file.GotoFromEnd(-10); }, 0},
        {"Goto past the end", [&] { return file.Goto(25); }, 25},
    };
    for (const STEP& step : steps) {
        SCOPED_TRACE(step.label);
        EXPECT_TRUE(step.move());
        EXPECT_TRUE(file.Tell(position));
        EXPECT_EQ(position, step.position);
    }
    EXPECT_TRUE(Events().empty());

    // Before the start: each move fails and reports, the position stays.
    ASSERT_TRUE(file.Goto(2));
    // From position 2, a skip of -3 would reach -1. The move is refused with an assert in
    // GFIO::Skip.
    EXPECT_FALSE(file.Skip(-3));
    ExpectOneAssert("GFIO::Skip", "0");
    EXPECT_FALSE(file.Goto(-1));
    ExpectOneAssert("GFIO::Goto", "0");
    // From the end at 10, -11 would reach -1. GotoFromEnd gives no event, only the warning text
    // checked next.
    EXPECT_FALSE(file.GotoFromEnd(-11));
    EXPECT_TRUE(Events().empty());
    EXPECT_NE(TRACE_CAPTURE::Joined().find("Warning in GFIO::GotoFromEnd: Unable to comply with request\r\n"),
              std::string::npos)
        << TRACE_CAPTURE::Joined();
    EXPECT_TRUE(file.Tell(position));
    // None of the refused moves changed the position.
    EXPECT_EQ(position, 2u);

    // A failing position query still yields 0.
    TRACE_CAPTURE::Clear();
    // The port's SetFilePointer stands behind Tell. Its failure must zero the output value and
    // produce one assert.
    PortInjectFault(PORT_FAULT::SET_FILE_POINTER, 1, ERROR_INVALID_HANDLE);
    position = 77;
    EXPECT_FALSE(file.Tell(position));
    EXPECT_EQ(position, 0u);
    ExpectOneAssert("GFIO::Tell", "0");
}

TEST_F(Gfio, SetFileSize)
{
    WriteBytes(Path("size.txt"), "0123456789");
    GFIO file;
    ASSERT_TRUE(file.OpenForReadWrite(Name("size.txt"), false));
    uint32_t size = 0, position = 0;
    // Shrinking to 4 leaves the position at 4.
    EXPECT_TRUE(file.SetFileSize(4));
    EXPECT_TRUE(file.Tell(position));
    EXPECT_EQ(position, 4u) << "the position stays at the new end";
    // Growing to 12 works as well as shrinking.
    EXPECT_TRUE(file.SetFileSize(12));
    EXPECT_TRUE(file.Size(size));
    EXPECT_EQ(size, 12u);
    EXPECT_TRUE(file.SetFileSize(0));
    EXPECT_TRUE(file.Size(size));
    EXPECT_EQ(size, 0u);
    file.Close();
    EXPECT_EQ(ReadBytes(Path("size.txt")), "");
    // A file opened for reading cannot be sized.
    ASSERT_TRUE(file.OpenForRead(Name("size.txt")));
    // The file is open for reading only, so its size cannot be changed.
    EXPECT_FALSE(file.SetFileSize(3));
}

TEST_F(Gfio, SizesAndTheirFailures)
{
    WriteBytes(Path("size.txt"), "12345");
    GFIO file;
    ASSERT_TRUE(file.OpenForRead(Name("size.txt")));
    uint32_t size = 0;
    uint64_t wide = 0;
    EXPECT_TRUE(file.Size(size));
    EXPECT_EQ(size, 5u);
    EXPECT_TRUE(file.SizeEx(wide));
    EXPECT_EQ(wide, 5u);
    // Size passes the system's failure value on; SizeEx reports.
    PortInjectFault(PORT_FAULT::GET_FILE_SIZE, 1, ERROR_INVALID_HANDLE);
    // Size still returns true and passes the system's failure value on unchanged, with no event.
    EXPECT_TRUE(file.Size(size));
    EXPECT_EQ(size, 0xFFFFFFFFu);
    EXPECT_TRUE(Events().empty());
    PortInjectFault(PORT_FAULT::GET_FILE_SIZE, 1, ERROR_INVALID_HANDLE);
    // SizeEx returns false and reports one GFIO error whose message starts with the failed call
    // and its code.
    EXPECT_FALSE(file.SizeEx(wide));
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].code, TRACE_ERROR);
    EXPECT_EQ(Events()[0].module, "GFIO");
    EXPECT_EQ(Events()[0].message.rfind("'GetFileSizeEx()' returned 0x80070006", 0), 0u) << Events()[0].message;
}

TEST_F(Gfio, ReadAndWriteFailures)
{
    GFIO file;
    ASSERT_TRUE(file.OpenForWrite(Name("fail.txt")));
    // A full disk: false with the system's code, and no report.
    PortInjectFault(PORT_FAULT::WRITE_FILE, 1, ERROR_DISK_FULL);
    // A system write failure returns false with the system's code and no event.
    EXPECT_FALSE(file.Write("abcd"));
    EXPECT_EQ(PortGetLastError(), DWORD(ERROR_DISK_FULL)) << ErrorText(PortGetLastError());
    EXPECT_TRUE(Events().empty());
    // A write that stops short is reported.
    PortInjectFault(PORT_FAULT::SHORT_WRITE, 1, 0);
    // The short write asserts in GFIO::Write.
    EXPECT_FALSE(file.Write("abcd"));
    ExpectOneAssert("GFIO::Write", "0");
    EXPECT_TRUE(file.Write("ef"));
    // The disk-full write left nothing and the short one left "ab", so "ef" follows directly.
    EXPECT_EQ(ReadBytes(Path("fail.txt")), "abef");
    // A failing system read is reported (unlike the end of the file).
    ASSERT_TRUE(file.OpenForRead(Name("fail.txt")));
    char buffer[4];
    PortInjectFault(PORT_FAULT::READ_FILE, 1, ERROR_ACCESS_DENIED);
    // A failing system read asserts in GFIO::Read.
    EXPECT_FALSE(file.Read(buffer, 2));
    ExpectOneAssert("GFIO::Read", "0");
}

// Every operation that needs a file asserts "m_handle" and fails.
TEST_F(Gfio, OperationsWithoutAFile)
{
    GFIO file;
    uint32_t value = 5;
    uint64_t wide = 0;
    char buffer[4];
    GSTRING line;
    struct ROW {
        const char* label;
        std::function<bool()> call;
    };
    // Each call is made on a GFIO that was never opened.
    const ROW rows[] = {
        {"Goto", [&] { return file.Goto(0); }},
        {"Skip", [&] { return file.Skip(1); }},
        {"Tell", [&] { return file.Tell(value); }},
        {"GotoFromEnd", [&] { return file.GotoFromEnd(0); }},
        {"Read", [&] { return file.Read(buffer, 1); }},
        {"Write", [&] { return file.Write(buffer, 1); }},
        {"Size", [&] { return file.Size(value); }},
        {"SizeEx", [&] { return file.SizeEx(wide); }},
        {"SetFileSize", [&] { return file.SetFileSize(0); }},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_FALSE(row.call());
        ExpectOneAssert("GFIO", "m_handle");
    }
    // Tell zeroed the value that started at 5.
    EXPECT_EQ(value, 0u) << "Tell stores 0";
    // A line read fails through Read.
    EXPECT_FALSE(file.ReadLine(line));
    ExpectOneAssert("GFIO", "m_handle");
}

TEST_F(Gfio, ReadLine)
{
    struct ROW {
        const char* label;
        std::string bytes;
        std::vector<std::string> lines;
    };
    // A CR alone, an LF alone and CR LF each end one line. "a\n\rb" holds two line ends and so an
    // empty line between. A final line end adds no empty line.
    const ROW rows[] = {
        {"CR LF", "a\r\nb", {"a", "b"}},
        {"lone CR", "a\rb", {"a", "b"}},
        {"LF", "a\nb\n", {"a", "b"}},
        {"LF CR is two line ends", "a\n\rb", {"a", "", "b"}},
        {"CR at the very end", "a\r", {"a"}},
        {"empty lines", "\n\n", {"", ""}},
        {"empty file", "", {}},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        WriteBytes(Path("lines.txt"), row.bytes);
        GFIO file;
        ASSERT_TRUE(file.OpenForRead(Name("lines.txt")));
        std::vector<std::string> lines;
        GSTRING line("stale");
        while (file.ReadLine(line))
            lines.push_back(Text(line));
        EXPECT_EQ(lines, row.lines);
        EXPECT_TRUE(line.IsEmpty()) << "the failing call leaves an empty line";
    }
    EXPECT_TRUE(Events().empty());
}

TEST_F(Gfio, ReadLineBackwards)
{
    struct ROW {
        const char* label;
        std::string bytes;
        std::vector<std::string> lines;
    };
    // Read backwards, LF CR counts as one line end, unlike reading forwards. A final line end
    // yields an empty line first.
    const ROW rows[] = {
        {"LF", "ab\ncd", {"cd", "ab"}},
        {"CR LF", "a\r\nb", {"b", "a"}},
        {"LF CR is one end backwards", "a\n\rb", {"b", "a"}},
        {"final line end gives an empty line first", "ab\n", {"", "ab"}},
        {"two line ends", "a\n\nb", {"b", "", "a"}},
        {"one line", "abc", {"abc"}},
        {"empty file", "", {}},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(LinesBackwards(row.bytes), row.lines);
        EXPECT_TRUE(Events().empty());
    }
    // A leading line end: stepping back over the first byte fails once and
    // is reported by Skip; the empty first line is never delivered.
    EXPECT_EQ(LinesBackwards("\nab"), std::vector<std::string>{"ab"});
    ExpectOneAssert("GFIO::Skip", "0");
}

TEST_F(Gfio, TheInterfaceCannotReadBackwards)
{
    struct PLAIN : GFIO {
        // Calls the base GIO version directly, skipping GFIO's own backwards reader.
        bool Backwards(GSTRING& line) { return GIO::ReadLineBackwards(line); }
    } file;
    GSTRING line;
    EXPECT_FALSE(file.Backwards(line));
    // The base version only asserts and fails.
    ExpectOneAssert("GIO::ReadLineBackwards", "0");
    // Flush on a never-opened GFIO still returns true.
    EXPECT_TRUE(file.Flush());
}

// A name past the narrow calls' 260 characters opens through "\\?\".
TEST_F(Gfio, LongNameOpensThroughTheRetry)
{
    const std::string folder = Path(std::string(120, 'd'));
    const std::string name = (m_root / std::string(120, 'd') / (std::string(150, 'f') + ".txt")).string();
    ASSERT_GT(name.size(), 260u);
    ASSERT_PORT_OK(PortCreateDirectory(folder.c_str()));
    GFIO file;
    ASSERT_TRUE(file.OpenForWrite(GSTRING(name.c_str())));
    EXPECT_TRUE(file.Write("long"));
    ASSERT_TRUE(file.OpenForRead(GSTRING(name.c_str())));
    char buffer[4];
    EXPECT_TRUE(file.Read(buffer, 4));
    EXPECT_EQ(std::string(buffer, 4), "long");
    file.Close();
    // The narrow call alone cannot (Windows), so the retry did it.
    HANDLE narrow = PortCreateFile(name.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    if (PORT_LONG_PATHS) {
        EXPECT_EQ(narrow, INVALID_HANDLE_VALUE);
        // On Windows the narrow call fails with ERROR_FILENAME_EXCED_RANGE, so the successful
        // opens above went through the retry.
        EXPECT_EQ(PortGetLastError(), DWORD(ERROR_FILENAME_EXCED_RANGE)) << ErrorText(PortGetLastError());
    } else {
        EXPECT_NE(narrow, INVALID_HANDLE_VALUE);
        PortCloseHandle(narrow);
    }
    // Deleted with the long-capable call, since the name is beyond the narrow limit on Windows.
    EXPECT_PORT_OK(PortDeleteFileLong(name.c_str()));
    EXPECT_TRUE(Events().empty());
}
