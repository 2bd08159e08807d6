// Member inflation and the console progress bar.
#include <gtest/gtest.h>
#include <stdio.h>
#include <zlib.h>

#include <string>

#include "zlib_gzip.h"

#include "gfio.h"
#include "gstring.h"
#include "gzip.h"
#include "scratch.h"
#include "trace_capture.h"

namespace {

// Shorthand so every row below builds its gzip members through the same ZlibGzip helper.
std::string Gzip(const std::string& data) { return ZlibGzip(data); }

// The fixture supplies the scratch-folder helpers used unqualified below: Path, WriteBytes,
// ReadBytes and Exists.
class GzipDecompress : public ScratchFolder {};

}  // namespace

TEST_F(GzipDecompress, InflatesIntoTheNameWithoutObk)
{
    // Larger than one transfer buffer, so several reads are joined.
    std::string content;
    // Appends "line N\n" until the text reaches 350000 bytes, so the last line may carry it a few
    // bytes past that.
    for (int i = 0; content.size() < 350000; ++i)
        content += "line " + std::to_string(i) + "\n";
    struct ROW {
        const char* source;
        const char* target;
        bool deleteSource;
    };
    // The target is the source without its ".obk", and the extension is matched without regard to
    // case (".OBK"). The third row asks to keep its source.
    const ROW rows[] = {{"big.txt.obk", "big.txt", true}, {"upper.OBK", "upper", true}, {"kept.obk", "kept", false}};
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.source);
        WriteBytes(Path(row.source), Gzip(content));
        EXPECT_TRUE(GZIP_Decompress(Path(row.source).c_str(), row.deleteSource));
        EXPECT_EQ(ReadBytes(Path(row.target)), content);
        // The source disappears only when deleteSource is true; otherwise both files stay side by
        // side.
        EXPECT_EQ(Exists(Path(row.source)), !row.deleteSource);
    }
}

TEST_F(GzipDecompress, EmptyStreamAndPlainDataAreFine)
{
    // Even an empty input gives a complete gzip member; decompressing it must still create the
    // target, with zero bytes.
    WriteBytes(Path("empty.obk"), Gzip(""));
    EXPECT_TRUE(GZIP_Decompress(Path("empty.obk").c_str(), true));
    EXPECT_TRUE(Exists(Path("empty")));
    EXPECT_EQ(ReadBytes(Path("empty")), "");

    // Data that is not gzip passes through unchanged.
    const std::string plain("not gzip at all\x01\x02\x00 bytes", 24);
    WriteBytes(Path("plain.obk"), plain);
    EXPECT_TRUE(GZIP_Decompress(Path("plain.obk").c_str(), true));
    EXPECT_EQ(ReadBytes(Path("plain")), plain);
}

TEST_F(GzipDecompress, RefusesOtherExtensions)
{
    TRACE_CAPTURE trace;
    // The only dot sits before the final backslash, so the file's own name has no ".obk" extension
    // and must be refused.
    const std::string dotted = Path("a.b") + "\\file";
    // "x.obk.gz" has ".obk" but not as its last extension, and "x" has no dot at all; both must be
    // refused like the dotted path.
    for (const std::string& source : {Path("x.obk.gz"), Path("x"), dotted}) {
        SCOPED_TRACE(source);
        trace.Clear();
        WriteBytes(source, Gzip("data"));
        EXPECT_FALSE(GZIP_Decompress(source.c_str(), true));
        // The message quotes the source path exactly as it was passed in, and each refusal is also
        // tagged with "[DECOMPRESS]".
        EXPECT_NE(trace.Joined().find("Invalid filename, expecting '.obk' extention on file: " + source),
                  std::string::npos)
            << trace.Joined();
        EXPECT_NE(trace.Joined().find("[DECOMPRESS]"), std::string::npos);
    }
}

TEST_F(GzipDecompress, DamagedStreamDeletesTheTargetAndKeepsTheSource)
{
    std::string stream = Gzip(std::string(200000, 'z'));
    // A gzip member ends with a four-byte CRC-32 and then a four-byte length, so size - 6 falls
    // inside the CRC.
    stream[stream.size() - 6] ^= 0x55;  // the CRC no longer matches
    WriteBytes(Path("bad.obk"), stream);
    TRACE_CAPTURE trace;
    EXPECT_FALSE(GZIP_Decompress(Path("bad.obk").c_str(), true));
    // The partial target is removed on failure, and the source survives even though deletion was
    // requested.
    EXPECT_FALSE(Exists(Path("bad")));
    EXPECT_TRUE(Exists(Path("bad.obk")));
    // The reported count is what gzread returned, and the message names the target being written,
    // not the source.
    EXPECT_NE(trace.Joined().find("gzread return -1 for file: " + Path("bad")), std::string::npos) << trace.Joined();
}

TEST_F(GzipDecompress, StreamCutShortIsAFailedInflation)
{
    // The gzip reader answers a premature end with 0 and Z_BUF_ERROR, not
    // with a negative count: a member cut in half (or an .obk written
    // short on a full disk) must not pass for a whole file.
    const std::string whole = Gzip(std::string(300000, 'c') + "tail");
    // Three cut points: halfway through the deflate data, just before the four length bytes of the
    // trailer, and 12 bytes, which is only two bytes past the fixed ten-byte header.
    for (size_t keep : {whole.size() / 2, whole.size() - 4, size_t(12)}) {
        SCOPED_TRACE(keep);
        WriteBytes(Path("cut.obk"), whole.substr(0, keep));
        TRACE_CAPTURE trace;
        EXPECT_FALSE(GZIP_Decompress(Path("cut.obk").c_str(), true));
        EXPECT_FALSE(Exists(Path("cut")));
        EXPECT_TRUE(Exists(Path("cut.obk")));
        // -5 is zlib's Z_BUF_ERROR, so the truncation is logged as that code instead of being
        // taken for a normal end of data.
        EXPECT_NE(trace.Joined().find("gzread return -5 for file: " + Path("cut")), std::string::npos)
            << trace.Joined();
    }
}

namespace {

// Sink that appends each inflated chunk to the std::string passed as context; returning true lets
// inflation go on.
bool Collect(void* context, const void* data, size_t size)
{
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
    return true;
}

// Sink that refuses every chunk, so inflation must stop and report GZIP_SINK_FAILED.
bool Refuse(void*, const void*, size_t) { return false; }

}  // namespace

TEST(GzipInflater, ReadsMembersAsTheGzipReaderDoes)
{
    const std::string big(600000, 'b');  // more than one buffer
    const std::string one = Gzip("first"), two = Gzip("second");
    std::string damaged = Gzip(big);
    // Flipping the lowest bit of a CRC byte is enough for the check after the data to fail.
    damaged[damaged.size() - 6] ^= 1;
    struct ROW {
        const char* label;
        std::string member;
        int result;
        std::string out;
    };
    // "plain\x1F" and "\x1F" show that a lone magic byte, with no second magic byte after it, is
    // still plain data. In "bad header" the two magic bytes are followed by method 9, which is not
    // deflate (8), so the header itself is refused.
    const ROW rows[] = {
        {"one stream", Gzip(big), GZIP_OK, big},
        {"empty member", "", GZIP_OK, ""},
        {"empty stream", Gzip(""), GZIP_OK, ""},
        {"plain bytes pass", "plain\x1F", GZIP_OK, "plain\x1F"},
        {"one magic byte passes", "\x1F", GZIP_OK, "\x1F"},
        {"streams back to back", one + two, GZIP_OK, "firstsecond"},
        {"junk after a stream is ignored", one + "junk", GZIP_OK, "first"},
        {"cut short", one.substr(0, one.size() - 3), GZIP_TRUNCATED, ""},
        {"second stream cut short", one + two.substr(0, 5), GZIP_TRUNCATED, ""},
        {"bad CRC", damaged, GZIP_DAMAGED, ""},
        {"bad header", std::string("\x1F\x8B\x09\x01", 4) + "xxxxxxxxxxxx", GZIP_DAMAGED, ""},
    };
    GZIP_INFLATER inflater;  // one inflater for all rows: its state is reset between members
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        std::string out;
        EXPECT_EQ(inflater.Inflate(row.member.data(), row.member.size(), Collect, &out), row.result);
        // Output is compared only for successful rows; after a failure nothing is claimed about
        // what already reached the sink.
        if (row.result == GZIP_OK) {
            EXPECT_EQ(out, row.out);
        }
    }
}

TEST(GzipInflater, LimitAndRefusingSink)
{
    GZIP_INFLATER inflater;
    const std::string member = Gzip(std::string(1000000, 'x'));
    std::string out;
    // The limit is inclusive: one byte below the inflated size gives GZIP_TOO_LARGE, and exactly
    // 1000000 passes.
    EXPECT_EQ(inflater.Inflate(member.data(), member.size(), Collect, &out, 999999), GZIP_TOO_LARGE);
    out.clear();
    EXPECT_EQ(inflater.Inflate(member.data(), member.size(), Collect, &out, 1000000), GZIP_OK);
    EXPECT_EQ(out.size(), 1000000u);
    // Plain data that passes through counts against the limit too: 5 bytes against a limit of 4.
    EXPECT_EQ(inflater.Inflate("plain", 5, Collect, &out, 4), GZIP_TOO_LARGE);
    // A null context is fine here because Refuse never reads it.
    EXPECT_EQ(inflater.Inflate(member.data(), member.size(), Refuse, nullptr), GZIP_SINK_FAILED);
}

TEST_F(GzipDecompress, MissingSourceAndUnwritableTarget)
{
    TRACE_CAPTURE trace;
    // A source that cannot be opened is logged under its own name, and the call fails.
    EXPECT_FALSE(GZIP_Decompress(Path("missing.obk").c_str(), true));
    EXPECT_NE(trace.Joined().find("gzopen failed to open: " + Path("missing.obk")), std::string::npos)
        << trace.Joined();

    // The target name is taken by a folder.
    std::filesystem::create_directory(Path("folder"));
    // A folder already holds the target name, so opening the target fails before anything is
    // inflated, and the source stays.
    WriteBytes(Path("folder.obk"), Gzip("data"));
    trace.Clear();
    EXPECT_FALSE(GZIP_Decompress(Path("folder.obk").c_str(), true));
    EXPECT_TRUE(Exists(Path("folder.obk")));
    EXPECT_NE(trace.Joined().find("Unable to open: " + Path("folder")), std::string::npos) << trace.Joined();
}

TEST_F(GzipDecompress, FailedWriteIsReported)
{
#if defined(_WIN32)
    GTEST_SKIP() << "no full device to write to";
#else
    // /dev/full refuses every write with "no space left".
    const std::string link = Path("full");
    // The link to /dev/full lets the target open normally, so the failure comes from the write
    // itself.
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
    WriteBytes(link + ".obk", Gzip(std::string(300000, 'q')));
    TRACE_CAPTURE trace;
    EXPECT_FALSE(GZIP_Decompress((link + ".obk").c_str(), true));
    // A failed write keeps the source, as a damaged stream does.
    EXPECT_TRUE(Exists(link + ".obk"));
    EXPECT_NE(trace.Joined().find("failed to write to file: " + link), std::string::npos) << trace.Joined();
#endif
}

namespace {

// The bar's output, read back from a temporary stream.
// (Not tmpfile(): the Windows runtime makes it in the drive's root folder,
// which may not be writable.)
class BarOutput {
public:
    // The name joins the process id and a counter for each process, so BarOutput objects in one
    // run, or tests in parallel processes, never share a file. "w+b" allows both writing and
    // reading back.
    BarOutput()
    {
        static int s_count = 0;
        m_path = (std::filesystem::temp_directory_path() /
                  ("arcexe-bar-" + std::to_string(PortGetCurrentProcessId()) + "-" + std::to_string(s_count++)))
                     .string();
        m_file = fopen(m_path.c_str(), "w+b");
        EXPECT_NE(m_file, nullptr);
    }
    // Closes the stream before removing its file, so the bar must not use File() after this.
    ~BarOutput()
    {
        fclose(m_file);
        std::remove(m_path.c_str());
    }
    FILE* File() const { return m_file; }
    // Reads back everything written so far: the size comes from the current position, which writes
    // leave at the end.
    std::string Text() const
    {
        fflush(m_file);
        long size = ftell(m_file);
        std::string text(size_t(size), '\0');
        rewind(m_file);
        size_t n = fread(&text[0], 1, text.size(), m_file);
        text.resize(n);
        // Going back to the end puts later writes by the bar after the text just read. It also
        // gives the positioning call that C requires between a read and a following write on one
        // stream.
        fseek(m_file, 0, SEEK_END);
        return text;
    }

private:
    std::string m_path;
    FILE* m_file;
};

// What the bar prints when it starts: 50 blanks in brackets, then a carriage return and a new
// opening bracket, so the marks overwrite the blanks. 50 marks mean 100 %, so one mark is 2 %.
const std::string FRAME = "[" + std::string(50, ' ') + "]\r[";

}  // namespace

TEST(ConsoleProgressBar, ZeroTotalDrawsNothingAtAll)
{
    BarOutput out;
    {
        // With a total of 0, neither the constructor, Step, Redraw nor the destructor writes a
        // single byte.
        CONSOLE_PROGRESS_BAR bar(0, out.File());
        bar.Step(5);
        bar.Redraw();
    }
    EXPECT_EQ(out.Text(), "");
}

TEST(ConsoleProgressBar, MarksFollowTheRoundedPercentage)
{
    struct ROW {
        int64_t total;
        std::vector<int32_t> marksAfterEachStep;
    };
    // The percentage is rounded and then halved with truncation. For a total of 3: one step gives
    // 33.3 % → 33 → 16 marks, two steps give 66.7 % → 67 → 33, and three give 100 % → 50.
    const ROW rows[] = {
        {3, {16, 33, 50}},
        {200, {0, 0, 1, 1, 1, 1, 2}},  // 0.5 % rounds to 1, half of it is 0
        {1, {50}},
        {2, {25, 50, 50}},  // past the total stays at 50 marks
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.total);
        BarOutput out;
        CONSOLE_PROGRESS_BAR bar(row.total, out.File());
        for (int32_t expected : row.marksAfterEachStep) {
            bar.Step(1);
            // Marks() is read after every single step, so each intermediate count is checked, not
            // only the final one.
            EXPECT_EQ(bar.Marks(), expected);
        }
    }
}

TEST(ConsoleProgressBar, FrameMarksAndEnding)
{
    BarOutput out;
    std::string mark;
    {
        CONSOLE_PROGRESS_BAR bar(20, out.File());
        EXPECT_EQ(out.Text(), FRAME);
        bar.Step(1);
        const std::string afterOne = out.Text();
        ASSERT_GT(afterOne.size(), FRAME.size());
        // At 1 of 20 the bar is at 5 %, which gives 2 marks, so this string holds the bytes of two
        // marks.
        mark = afterOne.substr(FRAME.size());  // one mark at 5 %... 2 marks: 5 % / 2
        for (int i = 0; i < 9; ++i)
            bar.Step(1);
        const size_t before = out.Text().size();
        bar.Redraw();  // 10 of 20: a new frame and 25 marks at once
        EXPECT_EQ(bar.Marks(), 25);
        const std::string redrawn = out.Text().substr(before);
        ASSERT_EQ(redrawn.substr(0, FRAME.size()), FRAME);
        // Redraw repeats the whole frame and then draws all 25 marks; one mark is half of the
        // two-mark string captured above.
        EXPECT_EQ(redrawn.size(), FRAME.size() + 25 * (mark.size() / 2));
    }
    const std::string text = out.Text();
    // Destroying the bar ends its line with "\r\n".
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
#if defined(_WIN32)
    // The exact mark bytes are checked only on Windows; elsewhere only their count and length are
    // tested.
    EXPECT_EQ(mark, std::string("\xFE\xFE"));
#endif
}

// Sources and partial targets go through the library's deletion: a source
// that cannot go is reported there (module "DEL"), and the inflation still
// counts as done.
TEST_F(GzipDecompress, SourceThatCannotGoIsReportedByTheDeletion)
{
    WriteBytes(Path("held.txt.obk"), Gzip("content"));
    GFIO holder;
    // The holder keeps the source open, so the deletion after inflation cannot remove it.
    ASSERT_TRUE(holder.OpenForRead(GSTRING(Path("held.txt.obk").c_str())));  // shares no deletion
    TRACE_CAPTURE::Clear();
    // Routes trace events into TRACE_CAPTURE only while the decompression runs. The hook is
    // cleared right after, so later tests collect nothing.
    DebugSetTraceEvent(TRACE_CAPTURE::Event);
    EXPECT_TRUE(GZIP_Decompress(Path("held.txt.obk").c_str(), true));
    DebugSetTraceEvent(nullptr);
    holder.Close();
    // The call still returns true and the target is complete; only the deletion failed.
    EXPECT_EQ(ReadBytes(Path("held.txt")), "content");
    EXPECT_TRUE(Exists(Path("held.txt.obk")));
    const std::vector<CAPTURED_EVENT> reports = TRACE_CAPTURE::EventsOf("DEL");
    // Exactly one report comes from module "DEL", at error level, and it quotes the source path.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, TRACE_ERROR);
    EXPECT_EQ(reports[0].message, "Can't delete file (le=32): " + Path("held.txt.obk"));
}
