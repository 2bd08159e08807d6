// GFM and GTEXTFILEPARSER: whole-file mappings, what an open leaves behind
// when it fails, sharing while mapped, and lines as views into the mapping.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "gfio.h"
#include "gfm.h"
#include "gstring.h"
#include "gstrlst.h"
#include "port/gport.h"
#include "port_check.h"
#include "scratch.h"
#include "test_text.h"
#include "trace_capture.h"

namespace {

// The tests take Path, WriteBytes and Events from ScratchEvents; Name passes the scratch path
// through unchanged.
class Gfm : public ScratchEvents {
protected:
    // A long name of the library's own form (backslashes on Windows).
    std::string Name(const std::string& name) const { return Path(name); }

    // Checks the state that a Close or a failed open must leave: a null data pointer, size 0 and
    // Opened false. It is static because it only inspects the map it is given.
    static void ExpectClosed(GFM& map)
    {
        EXPECT_EQ(map.GetData(), nullptr);
        EXPECT_EQ(map.GetSize(), 0);
        EXPECT_FALSE(map.Opened());
    }
};

// Calls GetNextLine until it returns false and copies each line through Text into an owned
// std::string, so the result stays readable after the parser closes or reuses the line.
std::vector<std::string> AllLines(GTEXTFILEPARSER& parser)
{
    std::vector<std::string> lines;
    GSTRING line;
    while (parser.GetNextLine(line))
        lines.push_back(Text(line));
    return lines;
}

}  // namespace

TEST_F(Gfm, MapsTheWholeFile)
{
    // The explicit length 19 (5 + 1 + 6 + 2 + 5) keeps the embedded NUL and the CR LF, so the
    // comparison below proves the mapping is byte-exact rather than stopping at the first zero.
    const std::string bytes("first\0second\r\nthird", 19);
    WriteBytes(Path("data.bin"), bytes);
    GFM map;
    ASSERT_TRUE(map.OpenForRead(GSTRING(Path("data.bin").c_str())));
    EXPECT_TRUE(map.Opened());
    // GetSize returns int32_t, hence the cast of the byte count.
    ASSERT_EQ(map.GetSize(), int32_t(bytes.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.GetData()), bytes.size()), bytes);
    map.Close();
    ExpectClosed(map);
    // A successful map followed by Close must leave no trace events.
    EXPECT_TRUE(Events().empty());
}

TEST_F(Gfm, EmptyOrMissingFileLeavesEverythingClosed)
{
    WriteBytes(Path("empty"), "");
    // An empty file and a missing file go through the same checks. GFM refuses both, and so does
    // the parser, whose failed Open then makes GetNextLine return false.
    for (const char* name : {"empty", "missing"}) {
        SCOPED_TRACE(name);
        GFM map;
        EXPECT_FALSE(map.OpenForRead(GSTRING(Path(name).c_str())));
        ExpectClosed(map);
        GTEXTFILEPARSER parser;
        EXPECT_FALSE(parser.Open(GSTRING(Path(name).c_str())));
        // Pre-filling the line shows that a failed GetNextLine does not write its argument.
        GSTRING line("untouched");
        EXPECT_FALSE(parser.GetNextLine(line));
        EXPECT_EQ(Text(line), "untouched");
    }
    EXPECT_TRUE(Events().empty()) << "neither an empty nor a missing file is reported";
}

TEST_F(Gfm, MappingAFileThatBecameEmptyMapsNothing)
{
    WriteBytes(Path("shrinks"), "bytes");
    GFM map;
    ASSERT_TRUE(map.OpenForReadAllowWrite(GSTRING(Path("shrinks").c_str())));
    map.CloseView();  // no mapping object left to protect the bytes
    GFIO writer;
    // The second handle can open for read and write because the map was opened with
    // OpenForReadAllowWrite.
    ASSERT_TRUE(writer.OpenForReadWrite(GSTRING(Path("shrinks").c_str()), false));
    // Truncating to zero succeeds here only because no view is mapped; SharingWhileMapped shows
    // shrinking failing while one is.
    ASSERT_TRUE(writer.SetFileSize(0));
    // On a zero-length file, CreateMap with no extra bytes returns true but maps nothing, and the
    // file itself stays open.
    EXPECT_TRUE(map.CreateMap(0, false)) << "an empty file with no extra bytes is no failure";
    EXPECT_EQ(map.GetData(), nullptr);
    EXPECT_EQ(map.GetSize(), 0);
    EXPECT_TRUE(map.Opened());
    EXPECT_TRUE(Events().empty());
}

TEST_F(Gfm, SecondOpenReleasesTheFirstMapping)
{
    WriteBytes(Path("one"), "one");
    WriteBytes(Path("two"), "second");
    GFM map;
    ASSERT_TRUE(map.OpenForRead(GSTRING(Path("one").c_str())));
    // Mapped by a plain open, the file cannot be deleted.
    EXPECT_FALSE(PortDeleteFile(Path("one").c_str()));
    // Opening a second file on the same GFM must release the first mapping, which the delete of
    // "one" below then proves.
    ASSERT_TRUE(map.OpenForRead(GSTRING(Path("two").c_str())));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.GetData()), size_t(map.GetSize())), "second");
    EXPECT_PORT_OK(PortDeleteFile(Path("one").c_str()));
    // A failing open releases the mapping it had as well.
    EXPECT_FALSE(map.OpenForRead(GSTRING(Path("missing").c_str())));
    ExpectClosed(map);
    // This delete succeeds only if the failed open also released "two".
    EXPECT_PORT_OK(PortDeleteFile(Path("two").c_str()));
}

TEST_F(Gfm, CloseViewKeepsTheFileOpen)
{
    WriteBytes(Path("data"), "0123456789");
    GFM map;
    ASSERT_TRUE(map.OpenForRead(GSTRING(Path("data").c_str())));
    // Unlike Close, CloseView clears the data and size but keeps Opened true, so CreateMap can map
    // the same file again.
    map.CloseView();
    EXPECT_EQ(map.GetData(), nullptr);
    EXPECT_EQ(map.GetSize(), 0);
    EXPECT_TRUE(map.Opened());
    // Mapping again, with extra bytes the read-only protection cannot give.
    EXPECT_TRUE(map.CreateMap(0, false));
    EXPECT_EQ(map.GetSize(), 10);
    map.CloseView();
    // The refused request for extra bytes leaves no view behind.
    EXPECT_FALSE(map.CreateMap(16, true));
    EXPECT_EQ(map.GetData(), nullptr);
}

// Each failing step of the mapping: its report and nothing left open.
TEST_F(Gfm, FailuresAreReportedAndCloseEverything)
{
    WriteBytes(Path("data"), "some bytes");
    struct ROW {
        const char* label;
        PORT_FAULT fault;
        const char* module;
        const char* report;
    };
    // Each row fails a successive step of the open: size query, mapping object, view. The module
    // column shows that GFIO reports the size query and GFM the other two.
    const ROW rows[] = {
        {"size query", PORT_FAULT::GET_FILE_SIZE, "GFIO", "'GetFileSizeEx()' returned 0x80070005"},
        {"mapping object", PORT_FAULT::CREATE_FILE_MAPPING, "GFM", "'CreateFileMapping()' returned 0x80070005"},
        {"view", PORT_FAULT::MAP_VIEW_OF_FILE, "GFM", "'MapViewOfFileEx()' returned 0x80070005"},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        TRACE_CAPTURE::Clear();
        // Each row gets a fresh GFM and a cleared capture, so the single event counted below
        // belongs to this row's fault.
        GFM map;
        PortInjectFault(row.fault, 1, ERROR_ACCESS_DENIED);
        EXPECT_FALSE(map.OpenForRead(GSTRING(Path("data").c_str())));
        ExpectClosed(map);
        ASSERT_EQ(Events().size(), 1u);
        EXPECT_EQ(Events()[0].code, TRACE_ERROR);
        EXPECT_EQ(Events()[0].module, row.module);
        // rfind with position 0 returns 0 only when the message starts with the expected report;
        // whatever follows is left unchecked.
        EXPECT_EQ(Events()[0].message.rfind(row.report, 0), 0u) << Events()[0].message;
        // Nothing stays open: the file can go.
        GFIO exclusive;
        // An exclusive open cannot succeed while another handle still holds the file, so its
        // success shows that the failed open released the file as well as any mapping or view.
        EXPECT_TRUE(exclusive.OpenForReadWriteExclusive(GSTRING(Path("data").c_str()), false));
    }
}

TEST_F(Gfm, FileOf4GiBOrMoreIsRefused)
{
    // CREATE_ALWAYS with share mode 0 makes a fresh file that no other handle shares.
    HANDLE file = PortCreateFile(Path("huge").c_str(), GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Moving the pointer to 0x100000001 and setting the end there gives a file of 4 GiB + 1 bytes
    // without writing any data.
    const bool sized = PortSetFilePointer(file, 0x100000001ll, FILE_BEGIN, nullptr) && PortSetEndOfFile(file);
    PortCloseHandle(file);
    // Skips on file systems that cannot extend a file that far.
    if (!sized)
        GTEST_SKIP() << "no sparse file of 4 GiB here: " << ErrorText(PortGetLastError());
    GFM map;
    EXPECT_FALSE(map.OpenForRead(GSTRING(Path("huge").c_str())));
    ExpectClosed(map);
    ASSERT_EQ(Events().size(), 1u);
    // The refusal surfaces as a TRACE_ASSERT from GFM whose text names the failed size comparison,
    // not as a TRACE_ERROR.
    EXPECT_EQ(Events()[0].code, TRACE_ASSERT);
    EXPECT_EQ(Events()[0].module, "GFM");
    EXPECT_NE(Events()[0].message.find("TEXT:'vwSize == qwSize'"), std::string::npos) << Events()[0].message;
}

// What others may do with a file while it is mapped, per open mode.
TEST_F(Gfm, SharingWhileMapped)
{
    struct ROW {
        const char* label;
        // A pointer to member lets each row run its own open mode through the same steps.
        bool (GFM::*open)(const GSTRING&);
        bool othersWrite, othersRename;
    };
    const ROW rows[] = {
        {"OpenForRead", &GFM::OpenForRead, false, false},
        {"OpenForReadAllowRename", &GFM::OpenForReadAllowRename, false, true},
        {"OpenForReadAllowWrite", &GFM::OpenForReadAllowWrite, true, false},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        // The file is rewritten for each row because an earlier row may have renamed or deleted
        // it.
        WriteBytes(Path("shared"), "abcdef");
        GFM map;
        ASSERT_TRUE((map.*row.open)(GSTRING(Path("shared").c_str())));
        GFIO reader, writer;
        EXPECT_TRUE(reader.OpenForRead(GSTRING(Path("shared").c_str()))) << "others may always read";
        reader.Close();
        // Clearing the last error first ensures that the sharing-violation check below reflects
        // this open and not an earlier failure.
        PortSetLastError(0);
        EXPECT_EQ(writer.OpenForReadWrite(GSTRING(Path("shared").c_str()), false), row.othersWrite);
        if (!row.othersWrite) {
            EXPECT_EQ(PortGetLastError(), DWORD(ERROR_SHARING_VIOLATION)) << ErrorText(PortGetLastError());
        } else {
            // The view shows what another handle writes.
            ASSERT_TRUE(writer.Write("XY"));
            // The view is read without remapping, so the two bytes written at offset 0 through the
            // other handle appear in the mapping directly.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.GetData()), 6), "XYcdef");
            // Nobody cuts the mapped bytes away, neither by sizing nor by
            // an open that truncates; growing is fine.
            PortSetLastError(0);
            EXPECT_FALSE(writer.SetFileSize(2));
            EXPECT_EQ(PortGetLastError(), DWORD(ERROR_USER_MAPPED_FILE)) << ErrorText(PortGetLastError());
            // Growing to 8 bytes leaves the first six mapped bytes as they were, as the check
            // below confirms.
            EXPECT_TRUE(writer.SetFileSize(8));
            GFIO truncating;
            EXPECT_FALSE(truncating.OpenForWrite(GSTRING(Path("shared").c_str())));
            EXPECT_EQ(PortGetLastError(), DWORD(ERROR_USER_MAPPED_FILE)) << ErrorText(PortGetLastError());
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.GetData()), 6), "XYcdef");
        }
        writer.Close();
        PortSetLastError(0);
        // The writer is already closed, so only the mapping's share mode decides whether the
        // rename is allowed.
        const bool renamed = PortMoveFile(Path("shared").c_str(), Path("renamed").c_str(), 0);
        EXPECT_EQ(renamed, row.othersRename);
        if (!row.othersRename) {
            EXPECT_EQ(PortGetLastError(), DWORD(ERROR_SHARING_VIOLATION)) << ErrorText(PortGetLastError());
        }
        map.Close();
        if (row.othersWrite) {
            // After Close, the write open that truncation refused while the file was mapped now
            // succeeds.
            ASSERT_TRUE(writer.OpenForWrite(GSTRING(Path("shared").c_str()))) << "free once unmapped";
            writer.Close();
        }
        // Both names are deleted without checking the result, because which one exists depends on
        // whether the rename went through.
        PortDeleteFile(Path("shared").c_str());
        PortDeleteFile(Path("renamed").c_str());
    }
}

// --------------------------------------------------------- line reader

TEST_F(Gfm, LineEnds)
{
    struct ROW {
        const char* label;
        std::string bytes;
        std::vector<std::string> lines;
    };
    // Together the rows show that CR LF is a single line end, while LF, CR, LF CR and CR CR each
    // end a line on their own. A final line end adds no empty line, and NUL is ordinary data.
    const ROW rows[] = {
        {"CR LF, LF and CR", "a\r\nb\rc", {"a", "b", "c"}},
        {"empty line between two LF", "a\n\nb", {"a", "", "b"}},
        {"LF CR is two line ends", "a\n\rb", {"a", "", "b"}},
        {"CR CR LF", "a\r\r\nb", {"a", "", "b"}},
        {"final line end adds no line", "a\r\nb\r\n", {"a", "b"}},
        {"final lone CR", "a\r", {"a"}},
        {"only a line end", "\n", {""}},
        {"no line end at all", "single", {"single"}},
        {"blank lines at the start", "\n\r\nx", {"", "", "x"}},
        {"inner NUL stays in the line", std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        WriteBytes(Path("lines.txt"), row.bytes);
        GTEXTFILEPARSER parser;
        ASSERT_TRUE(parser.Open(GSTRING(Path("lines.txt").c_str())));
        EXPECT_EQ(AllLines(parser), row.lines);
        GSTRING line;
        // Once the last line has been read, further calls keep returning false.
        EXPECT_FALSE(parser.GetNextLine(line)) << "stays at the end";
    }
}

TEST_F(Gfm, LinesAreViewsIntoTheMappingUntilClosed)
{
    WriteBytes(Path("lines.txt"), "alpha\r\nbeta\n\ngamma");
    GTEXTFILEPARSER parser;
    ASSERT_TRUE(parser.Open(GSTRING(Path("lines.txt").c_str())));
    GSTRING view, empty;
    ASSERT_TRUE(parser.GetNextLine(view));
    const char* data = nullptr;
    int length = 0;
    view.GetData(data, length);
    // A negative GetBlocks marks a string that points into the mapping instead of owning a buffer.
    EXPECT_LT(view.GetBlocks(), 0) << "borrowed, not copied";
    EXPECT_EQ(std::string(data, size_t(length)), "alpha");
    GSTRING copy;
    copy = view;  // an owned copy outlives the mapping
    ASSERT_TRUE(parser.GetNextLine(view));
    ASSERT_TRUE(parser.GetNextLine(empty));
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.GetBlocks(), 0) << "an empty line is the empty text, not a view";
    const char* second = nullptr;
    view.GetData(second, length);
    // "alpha" plus CR LF is 7 bytes, so the second line's view begins at data + 7.
    EXPECT_EQ(second, data + 7) << "the next line's view starts past CR LF in the same mapping";
    parser.Close();
    EXPECT_EQ(Text(copy), "alpha");
    // After Close the parser has no mapping left, so it returns no more lines.
    EXPECT_FALSE(parser.GetNextLine(view));
}

TEST_F(Gfm, LoadToStringList)
{
    WriteBytes(Path("list.txt"), "one\ntwo\r\n\r\nfour");
    STRING_LIST list;
    list.Add("kept");
    GTEXTFILEPARSER parser;
    // A parser that was never opened fails and leaves the list's existing item in place.
    EXPECT_FALSE(parser.LoadToStringList(list)) << "closed parser";
    EXPECT_EQ(list.Items(), 1);
    ASSERT_TRUE(parser.Open(GSTRING(Path("list.txt").c_str())));
    GSTRING first;
    ASSERT_TRUE(parser.GetNextLine(first));
    // Lines already taken by GetNextLine are not loaded again, so only "two", the empty line and
    // "four" are appended after "kept".
    ASSERT_TRUE(parser.LoadToStringList(list)) << "the remaining lines";
    parser.Close();  // the list holds copies
    ASSERT_EQ(list.Items(), 4);
    const char* expected[] = {"kept", "two", "", "four"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Text(list.GetString(i)), expected[i]) << i;
    // Reopening starts again from the first line, so all four lines are appended: 4 + 4 = 8.
    EXPECT_TRUE(parser.Open(GSTRING(Path("list.txt").c_str())));
    EXPECT_TRUE(parser.LoadToStringList(list));
    EXPECT_EQ(list.Items(), 8);
    EXPECT_TRUE(parser.LoadToStringList(list)) << "open at its end: nothing more, still true";
    EXPECT_EQ(list.Items(), 8);
}
