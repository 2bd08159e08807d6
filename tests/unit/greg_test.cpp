// The registry family: the value text (writer and reader byte for byte),
// the file store and its locking between processes, GREG over the store and
// over the system registry, the redirection modes and GRegGetValue.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "gfio.h"
#include "greg.h"
#include "port/gport.h"
#include "port/gport_registry.h"
#include "scratch.h"
#include "test_text.h"
#include "trace_capture.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Waits (generously: only a hang fails) until condition holds.
bool WaitFor(const std::function<bool()>& condition, uint64_t milliseconds = 60000)
{
    // The same polling as in the remote test: one check a millisecond until the condition holds or
    // the port's tick count passes the deadline.
    const uint64_t end = PortGetTickCount64() + milliseconds;
    while (!condition()) {
        if (PortGetTickCount64() > end)
            return false;
        PortSleep(1);
    }
    return true;
}

// The key line the writer puts before each value of Software\Orbelund\T under HKEY_LOCAL_MACHINE.
// The export and round-trip rows expect this followed by their own value line.
const char KEY_LINE[] = "[HKEY_LOCAL_MACHINE\\Software\\Orbelund\\T]\n";

// An empty value removes the variable on both platforms, so a variable can never be set to the
// empty string here.
void SetVariable(const char* name, const std::string& value)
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

// Creates the folder a file goes into.
bool MakeParent(const std::string& file)
{
    // Errors are ignored; the result is whether the folder exists afterwards, so a folder that was
    // already there counts as success.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ignored);
    return std::filesystem::is_directory(std::filesystem::path(file).parent_path());
}

// Every file and folder below a folder, relative and with '/'.
std::set<std::string> FilesBelow(const std::string& folder)
{
    // Errors are ignored, so a missing folder gives an empty set. Entries are relative to folder
    // and use '/' on every platform, for example "Software/Orbelund".
    std::set<std::string> found;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        found.insert(std::filesystem::relative(it->path(), folder).generic_string());
    return found;
}

// Takes DataLength bytes, so NULs inside the data are kept.
std::string Data(const GREG_ITEM& item) { return std::string((const char*)item.Data(), item.DataLength()); }

// Builds a value or key record field by field. The data goes in with its length, so embedded NULs
// count.
GREG_ITEM Record(HKEY root, const char* key, const char* name, DWORD type, const std::string& data,
                 bool deleted = false)
{
    GREG_ITEM item;
    item.SetRoot(root);
    item.SetKeyPath(key);
    item.SetName(name);
    item.SetType(type);
    item.SetData(data.data(), DWORD(data.size()));
    item.SetDeleted(deleted);
    return item;
}

// The defaults give the file form: the key line first and a line feed after each line.
std::string Exported(const GREG_ITEM& item, bool withKey = true, bool lineFeeds = true)
{
    GSTRING text;
    item.Export(text, withKey, lineFeeds);
    return Text(text);
}

// Messages of one level and module, in order.
std::vector<std::string> Messages(long code, const char* module)
{
    // Filters the captured events of one module by level, keeping their order.
    std::vector<std::string> found;
    for (const CAPTURED_EVENT& event : TRACE_CAPTURE::EventsOf(module))
        if (event.code == code)
            found.push_back(event.message);
    return found;
}

// ------------------------------------------------------------ value text

struct TEXT_ROW {
    // Shown by SCOPED_TRACE when a row fails.
    const char* label;
    const char* name;
    DWORD type;
    // The raw bytes as stored, built with explicit lengths so NULs count; a string value ends in
    // its NUL.
    std::string data;
    bool deleted;
    std::string valueLine;  // what follows the key line
};

const std::vector<TEXT_ROW>& TextRows()
{
    // Each row pins one writer rule. A dword is eight lower-case hex digits of its little-endian
    // bytes, padded when shorter (34 12 gives 00001234). A string escapes quote, backslash, tab,
    // CR and LF, keeps bytes above 127 raw and drops its final NUL. The empty name is written as
    // "@". Other types go out as hex or hex(n), wrapped with a backslash, a line feed and two
    // blanks. A deleted value is written "=-".
    static const std::vector<TEXT_ROW> rows = {
        {"dword", "FastLoopback", REG_DWORD, std::string("\x01\0\0\0", 4), false, "\"FastLoopback\"=dword:00000001\n"},
        {"dword, lower-case hex", "Big", REG_DWORD, std::string("\xef\xbe\xad\xde", 4), false,
         "\"Big\"=dword:deadbeef\n"},
        {"dword of two bytes", "Short", REG_DWORD, std::string("\x34\x12", 2), false, "\"Short\"=dword:00001234\n"},
        {"string with the five escapes and bytes above 127", "Text", REG_SZ,
         std::string("a\"b\\c\td\r\ne\xe9\xff\0", 13), false, "\"Text\"=\"a\\\"b\\\\c\\td\\r\\ne\xe9\xff\"\n"},
        {"empty string as the default value", "", REG_SZ, std::string("\0", 1), false, "@=\"\"\n"},
        {"binary", "Bin", REG_BINARY, std::string("\x01\x02\xff", 3), false, "\"Bin\"=hex:01,02,ff\n"},
        {"expandable string is hex(2)", "Path", REG_EXPAND_SZ, std::string("%A%\0", 4), false,
         "\"Path\"=hex(2):25,41,25,00\n"},
        {"other type", "Q", 11, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), false,
         "\"Q\"=hex(11):01,02,03,04,05,06,07,08\n"},
        // c = (4 + 3 + 5) / 3 = 4: the break comes before byte 21.
        {"string list wraps before byte 21", "List", REG_MULTI_SZ, std::string("alpha\0beta\0gamma\0delta\0\0", 24),
         false, "\"List\"=hex(7):61,6c,70,68,61,00,62,65,74,61,00,67,61,6d,6d,61,00,64,65,6c,74,\\\n  61,00,00\n"},
        // c = (0 + 0 + 5) / 3 = 1: the break comes before byte 24.
        {"long binary default value wraps before byte 24", "", REG_BINARY,
         std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
                     "\x17\x18\x19\x1a\x1b\x1c\x1d",
                     30),
         false,
         "@=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,\\\n  "
         "18,19,1a,1b,1c,1d\n"},
        {"deleted value", "Gone", REG_DWORD, std::string(), true, "\"Gone\"=-\n"},
    };
    return rows;
}

TEST(GregValueText, ExportWritesTheExactBytes)
{
    // Each row is written with its key line and compared byte for byte.
    for (const TEXT_ROW& row : TextRows()) {
        SCOPED_TRACE(row.label);
        const GREG_ITEM item =
            Record(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\T", row.name, row.type, row.data, row.deleted);
        EXPECT_EQ(Exported(item), std::string(KEY_LINE) + row.valueLine);
    }
}

TEST(GregValueText, BareLineAndKeyRecords)
{
    const GREG_ITEM dword =
        Record(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\T", "FastLoopback", REG_DWORD, std::string("\x01\0\0\0", 4));
    // Without the key line and line feeds only the value text remains, with no line end.
    EXPECT_EQ(Exported(dword, false, false), "\"FastLoopback\"=dword:00000001");
    // Without line feeds nothing wraps.
    const GREG_ITEM list = Record(HKEY_LOCAL_MACHINE, "K", "List", REG_BINARY, std::string(40, '\x11'));
    // Forty bytes would wrap with line feeds on; without them the text stays on one line.
    EXPECT_EQ(Exported(list, false, false).find('\n'), std::string::npos);

    // A key record, marked by GREG_KEY_TYPE, exports its key line alone.
    GREG_ITEM key = Record(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\T\\\\", "T", GREG_KEY_TYPE, "");
    EXPECT_EQ(Exported(key), KEY_LINE) << "trailing backslashes of the key path are dropped";
    key.SetDeleted(true);
    // A deleted key gets a '-' right after the bracket.
    EXPECT_EQ(Exported(key), "[-HKEY_LOCAL_MACHINE\\Software\\Orbelund\\T]\n");
    // Roots that the reader does not know are written without a name.
    key.SetRoot(HKEY_CURRENT_CONFIG);
    key.SetDeleted(false);
    EXPECT_EQ(Exported(key), "[Software\\Orbelund\\T]\n");
}

class GregImport : public TraceSinks {
protected:
    void SetUp() override
    {
        TraceSinks::SetUp();
        // Captured so ValueLines can require that none of its lines reports anything.
        CaptureEvents();
    }
};

TEST_F(GregImport, ValueLines)
{
    // Each row pins one lenient reading. A trailing comma in hex adds a zero byte. A byte may have
    // three digits (0ff) or one (A). Blanks around bytes, around '=' and around dword digits are
    // skipped. Type words match in any case, and an empty dword is 0. \x takes at most two hex
    // digits (\x4a2 is J then 2), an unknown escape keeps its backslash, and a string gains a
    // final NUL.
    struct ROW {
        const char* line;
        const char* name;
        DWORD type;
        std::string data;
        bool deleted;
    } rows[] = {
        {"\"N\"=hex:01,02,", "N", REG_BINARY, std::string("\x01\x02\x00", 3), false},
        {"\"N\"=hex:0ff, 1 ,A", "N", REG_BINARY, std::string("\xff\x01\x0a", 3), false},
        {"\"N\"=HEX(7):", "N", REG_MULTI_SZ, "", false},
        {"\"N\"=dword:", "N", REG_DWORD, std::string("\0\0\0\0", 4), false},
        {"\"N\"=DWORD: 1a ", "N", REG_DWORD, std::string("\x1a\0\0\0", 4), false},
        {"\"N\"\t =  \"x\"", "N", REG_SZ, std::string("x\0", 2), false},
        {"@=\"\\x41\\x4a2\\q\\\"\"", "", REG_SZ, std::string("AJ2\\q\"\0", 7), false},
        {"\"N\"=-", "N", 0, "", true},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.line);
        GREG_ITEM item;
        // Import reads a single line, and every row here must succeed.
        ASSERT_TRUE(item.Import(row.line));
        EXPECT_EQ(Text(item.Name()), row.name);
        EXPECT_EQ(item.Type(), row.type);
        EXPECT_EQ(Data(item), row.data);
        EXPECT_EQ(item.Deleted(), row.deleted);
        // A value line names no key, so the root stays null.
        EXPECT_EQ(item.Root(), (HKEY) nullptr);
    }
    EXPECT_TRUE(Events().empty());
}

TEST_F(GregImport, KeyLines)
{
    GREG_ITEM item;
    // A trailing backslash is dropped from the key path, and the last piece becomes the name.
    ASSERT_TRUE(item.Import("[HKEY_CURRENT_USER\\Software\\A\\B\\]"));
    EXPECT_EQ(item.Type(), GREG_KEY_TYPE);
    EXPECT_EQ(item.Root(), HKEY_CURRENT_USER);
    EXPECT_EQ(Text(item.KeyPath()), "Software\\A\\B");
    EXPECT_EQ(Text(item.Name()), "B");
    EXPECT_FALSE(item.Deleted());
    // A deleted key of a bare root has no path at all.
    ASSERT_TRUE(item.Import("[-HKEY_USERS]"));
    EXPECT_TRUE(item.Deleted());
    EXPECT_EQ(item.Root(), HKEY_USERS);
    EXPECT_EQ(Text(item.KeyPath()), "");
}

TEST_F(GregImport, EveryErrorHasItsMessage)
{
    // Each malformed line must fail with exactly one error of its own. Root names are matched with
    // their case, and a dword of nine digits or a hex(n) type past 32 bits is refused.
    const struct {
        const char* line;
        const char* message;
    } rows[] = {
        {"[HKEY_LOCAL_MACHINE\\X", "key line does not end with ']' on import"},
        {"[HKEY_CURRENT_CONFIG\\X]", "Unknown root key on import"},
        {"[hkey_local_machine\\X]", "Unknown root key on import"},
        {"Name=dword:1", "Expected value name on import"},
        {"\"Name\"", "Malformed value assignment on import"},
        {"\"Name=dword:1", "Malformed value name on import"},
        {"\"N\"=\"abc", "Malformed string value on import"},
        {"\"N\"=dword:123456789", "Malformed dword value on import"},
        {"\"N\"=dword:12g", "Malformed dword value on import"},
        {"\"N\"=hex(7:00", "Malformed data type on import"},
        {"\"N\"=hex(x):00", "Malformed data type on import"},
        {"\"N\"=hex(4294967296):00", "Malformed data type on import"},
        {"\"N\"=hex 00", "Expected binary data on import"},
        {"\"N\"=hex:1ff", "Malformed binary data on import"},
        {"\"N\"=hex:0g", "Malformed binary data on import"},
        {"\"N\"=42", "Malformed value data on import"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // Cleared for each row so the single message checked belongs to this line.
        TRACE_CAPTURE::Clear();
        GREG_ITEM item;
        EXPECT_FALSE(item.Import(row.line));
        EXPECT_EQ(Messages(TRACE_ERROR, "GREG_ITEM"), std::vector<std::string>{row.message});
    }
}

// ------------------------------------------------------------ the store

// A scratch store: the store's home (and on POSIX the system registry)
// in the scratch folder, the default redirection loaded anew.
class GregStore : public ScratchEvents {
protected:
    // The home variable points into the scratch folder and both cached settings are reset, so
    // nothing worked out in an earlier test is used here.
    void SetUp() override
    {
        ScratchEvents::SetUp();
        m_home = Path("home");
        SetVariable(PORT_REGISTRY_HOME_VARIABLE, m_home);
        GRegMrFsRedResetHome();
        GREG::MrResetDefaultRedirection();
    }
    void TearDown() override
    {
        // Reset again so later tests keep neither this scratch home nor this redirection.
        GRegMrFsRedResetHome();
        GREG::MrResetDefaultRedirection();
        ScratchEvents::TearDown();
    }
    // A store path below the home, written with '/'.
    std::string Store(const std::string& relative) const { return m_home + "/" + relative; }
    // Turns backslashes into '/' so paths built either way compare equal.
    static std::string Native(const std::string& path)
    {
        std::string out = path;
        for (char& c : out)
            if (c == '\\')
                c = '/';
        return out;
    }
    std::string m_home;
};

// Where the store keeps FastLoopback of Software\Orbelund\Perf\Gsock: the root folder, the key
// folders, then kv_ and the value name.
const char GSOCK_FILE[] = "HKLM/Software/Orbelund/Perf/Gsock/kv_FastLoopback";
const char GSOCK_BYTES[] = "[HKEY_LOCAL_MACHINE\\Software\\Orbelund\\Perf\\Gsock]\n\"FastLoopback\"=dword:00000001\n";

TEST_F(GregStore, EveryTypeRoundTripsThroughAValueFile)
{
    GSTRING home;
    // The home path comes back with a trailing separator, so key paths are appended to it
    // directly.
    ASSERT_TRUE(GRegMrFsRedHomePath(home, nullptr));
    EXPECT_EQ(Native(Text(home)), Native(m_home + "\\"));
    for (const TEXT_ROW& row : TextRows()) {
        SCOPED_TRACE(row.label);
        const GREG_ITEM item =
            Record(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\T", row.name, row.type, row.data, row.deleted);
        // Built with backslashes, which the writer and reader accept; the test itself reads the
        // file through Native.
        const std::string file = std::string(Text(home)) + "HKLM\\Software\\Orbelund\\T\\kv_" + row.name;
        ASSERT_TRUE(MakeParent(Native(file)));
        // The folder must exist before the writer runs.
        ASSERT_TRUE(GRegMrFsRedItemWrite(item, file.c_str()));
        EXPECT_EQ(ReadBytes(Native(file)), std::string(KEY_LINE) + row.valueLine);
        GREG_ITEM back;
        ASSERT_TRUE(GRegMrFsRedItemRead(back, file.c_str()));
        // A deleted value reads back with type 0 and no data.
        EXPECT_EQ(back.Type(), row.deleted ? 0u : row.type);
        // A DWORD is written as four bytes, whatever it held.
        const std::string data = row.type == REG_DWORD ? (row.data + std::string(4, '\0')).substr(0, 4) : row.data;
        // For example, 34 12 comes back as 34 12 00 00.
        EXPECT_EQ(Data(back), row.deleted ? "" : data);
        EXPECT_EQ(back.Deleted(), row.deleted);
        EXPECT_EQ(Text(back.Name()), row.name);
        EXPECT_EQ(back.Root(), HKEY_LOCAL_MACHINE);
        EXPECT_EQ(Text(back.KeyPath()), "Software\\Orbelund\\T");
    }
    // No assertion for any value below HKLM\Software\Orbelund.
    EXPECT_TRUE(Messages(TRACE_ASSERT, "GRegMrFsRedItemWrite").empty());
    // Outside HKLM\SOFTWARE\ORBELUND the writer complains but writes.
    const std::string outside = std::string(Text(home)) + "HKCU\\kv_x";
    ASSERT_TRUE(MakeParent(Native(outside)));
    // The data is a single byte, a dword shorter than four bytes.
    EXPECT_TRUE(GRegMrFsRedItemWrite(Record(HKEY_CURRENT_USER, "", "x", REG_DWORD, "\x01"), outside.c_str()));
    // Exactly one assertion, for the key outside HKLM\Software\Orbelund, and the write still
    // succeeds.
    EXPECT_EQ(Messages(TRACE_ASSERT, "GRegMrFsRedItemWrite").size(), 1u);
}

TEST_F(GregStore, ReaderSkipsCommentsBlankLinesAndCarriageReturns)
{
    const std::string file = Path("kv_A");
    // Comments, blank lines, leading blanks and CR LF line ends, plus trailing comments after both
    // lines, one of them with quotes in it. A ';' inside the quoted value is data.
    WriteBytes(file, "; made by hand\r\n\r\n  [HKEY_LOCAL_MACHINE\\Software\\Orbelund\\T]  ; the key\r\n"
                     "\t\"A\"=\"x;y\\\\\" ; a \"quoted\" comment\r\n\r\n");
    GREG_ITEM item;
    ASSERT_TRUE(GRegMrFsRedItemRead(item, file.c_str()));
    EXPECT_EQ(item.Type(), DWORD(REG_SZ));
    // The file's doubled backslash gives a single one, followed by the final NUL.
    EXPECT_EQ(Data(item), std::string("x;y\\\0", 5));
}

TEST_F(GregStore, MalformedFilesAreRefusedWithTheirMessages)
{
    // A value file must hold exactly one key line followed by one value line. Any other
    // arrangement fails with one error from GREG, while a line that does not parse fails in
    // GREG_ITEM.
    const struct {
        const char* label;
        const char* content;
        const char* module;
        long code;
        const char* message;
    } rows[] = {
        {"two pairs", "[HKEY_LOCAL_MACHINE\\A]\n\"a\"=dword:1\n[HKEY_LOCAL_MACHINE\\A]\n\"b\"=dword:2\n", "GREG",
         TRACE_ERROR, "CurItem and RetItem have -1 types"},
        {"two key lines", "[HKEY_LOCAL_MACHINE\\A]\n[HKEY_LOCAL_MACHINE\\B]\n\"b\"=dword:2\n", "GREG", TRACE_ERROR,
         "!bNeedKey"},
        {"value first", "\"b\"=dword:2\n[HKEY_LOCAL_MACHINE\\B]\n", "GREG", TRACE_ERROR, "bNeedKey"},
        {"two values", "[HKEY_LOCAL_MACHINE\\A]\n\"a\"=dword:1\n\"b\"=dword:2\n", "GREG", TRACE_ERROR, "bNeedKey"},
        {"unknown root", "[HKEY_CURRENT_CONFIG\\A]\n\"a\"=dword:1\n", "GREG_ITEM", TRACE_ERROR,
         "Unknown root key on import"},
        {"garbage", "\x7f\x45LF garbage", "GREG_ITEM", TRACE_ERROR, "Expected value name on import"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        TRACE_CAPTURE::Clear();
        // One file, rewritten for each row.
        const std::string file = Path("kv_bad");
        WriteBytes(file, row.content);
        GREG_ITEM item;
        EXPECT_FALSE(GRegMrFsRedItemRead(item, file.c_str()));
        EXPECT_EQ(Messages(row.code, row.module), std::vector<std::string>{row.message});
    }
    // An empty file and a key line alone read "successfully" after an
    // assertion, as records that hold no value.
    const struct {
        const char* content;
        const char* assertion;
        bool deleted;
    } partial[] = {{"", "lstLines.Items()", true}, {"[HKEY_LOCAL_MACHINE\\A]\n", "(dword)-1 != RetItem.Type()", false}};
    for (const auto& row : partial) {
        SCOPED_TRACE(row.assertion);
        TRACE_CAPTURE::Clear();
        const std::string file = Path("kv_partial");
        WriteBytes(file, row.content);
        GREG_ITEM item;
        EXPECT_TRUE(GRegMrFsRedItemRead(item, file.c_str()));
        EXPECT_EQ(item.Type(), GREG_KEY_TYPE);
        EXPECT_EQ(item.Deleted(), row.deleted);
        bool asserted = false;
        for (const std::string& message : Messages(TRACE_ASSERT, "GREG"))
            asserted = asserted || message.find(row.assertion) != std::string::npos;
        EXPECT_TRUE(asserted);
    }
}

TEST_F(GregStore, FirstReadCreatesTheSettingSecondReadsIt)
{
    // A missing value with create on: the default is written to the store and returned.
    EXPECT_EQ(GRegGetValue("Software\\Orbelund\\Perf\\Gsock", "FastLoopback", 1, true, false, false), 1u);
    EXPECT_EQ(ReadBytes(Store(GSOCK_FILE)), GSOCK_BYTES);
    // A stored value is read and never overwritten.
    const std::string zero = "[HKEY_LOCAL_MACHINE\\Software\\Orbelund\\Perf\\Gsock]\n\"FastLoopback\"=dword:00000000\n";
    // A stored zero is read back, and the file is left as it was.
    WriteBytes(Store(GSOCK_FILE), zero);
    EXPECT_EQ(GRegGetValue("Software\\Orbelund\\Perf\\Gsock", "FastLoopback", 1, true, false, false), 0u);
    EXPECT_EQ(ReadBytes(Store(GSOCK_FILE)), zero);
}

TEST_F(GregStore, DamagedValueFilesGiveTheDefaultAndAreRewritten)
{
    // Garbage fails to read; a key line alone holds no value (read as a key
    // record, which must not count as the value 0).
    for (const char* damage : {"garbage\n", "[HKEY_LOCAL_MACHINE\\Software\\Orbelund\\Perf\\Gsock]\n", "",
                               "[HKEY_LOCAL_MACHINE\\Software\\Orbelund\\Perf\\Gsock]\n\"FastLoopback\"=dword:"
                               "100000000\n"}) {
        // The damages are garbage, a key line alone, an empty file, and a dword of nine digits.
        SCOPED_TRACE(damage);
        // create_directories returns false for a folder that already exists, hence the second
        // test.
        ASSERT_TRUE(std::filesystem::create_directories(Store("HKLM/Software/Orbelund/Perf/Gsock")) ||
                    Exists(Store("HKLM/Software/Orbelund/Perf/Gsock")));
        WriteBytes(Store(GSOCK_FILE), damage);
        // With create on, each damaged file gives the default and is rewritten with it.
        EXPECT_EQ(GRegGetValue("Software\\Orbelund\\Perf\\Gsock", "FastLoopback", 1, true, false, false), 1u);
        EXPECT_EQ(ReadBytes(Store(GSOCK_FILE)), GSOCK_BYTES);
        // Without create the default comes back and nothing is written.
        WriteBytes(Store(GSOCK_FILE), damage);
        // With create off the default comes back and the damaged file stays byte for byte.
        EXPECT_EQ(GRegGetValue("Software\\Orbelund\\Perf\\Gsock", "FastLoopback", 7, false, false, false), 7u);
        EXPECT_EQ(ReadBytes(Store(GSOCK_FILE)), damage);
    }
}

TEST_F(GregStore, MissingKeyWithoutCreateWritesNothing)
{
    // Without create there is the default, no folder and no warning.
    EXPECT_EQ(GRegGetValue("Software\\Orbelund\\Nothing", "X", 9, false, false, false), 9u);
    EXPECT_FALSE(Exists(Store("HKLM/Software/Orbelund/Nothing")));
    EXPECT_TRUE(Messages(TRACE_WARNING, "GREG").empty()) << "no report without create";
}

TEST_F(GregStore, ConversionsOfStoredValues)
{
    GREG reg;
    ASSERT_TRUE(reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Conv", KEY_READ | KEY_WRITE));
    // A null handle: the store serves this key, not the system registry.
    EXPECT_EQ(reg.GetHandle(), (HKEY) nullptr) << "served by the store";
    ASSERT_TRUE(reg.SetValue("Sz", "42", REG_SZ));
    ASSERT_TRUE(reg.SetValue("Letters", "abc", REG_SZ));
    // The lines of a string list are given separated by CR LF and read back the same way.
    ASSERT_TRUE(reg.SetValue("List", "a\r\nb", REG_MULTI_SZ));
    // Binary text with blanks between the bytes.
    ASSERT_TRUE(reg.SetValue("Bin", "01, ff", REG_BINARY));
    // GREG_KEY_TYPE takes the type from the text; 0ff is read as the byte ff.
    ASSERT_TRUE(reg.SetValue("Other", "hex(11):01,0ff", GREG_KEY_TYPE));
    ASSERT_TRUE(reg.SetValue("Seven", "hex(7):61,00,62,00,00", GREG_KEY_TYPE));
    // A dword of two bytes, padded to four on its way to the file.
    GREG_ITEM two = Record(nullptr, "", "", REG_DWORD, "\x34\x12");
    ASSERT_TRUE(reg.SetValue(two, "Two"));

    // With GREG_KEY_TYPE the text must start with hex(n):, so a plain "hex:" is refused.
    EXPECT_FALSE(reg.SetValue("Bad", "hex:01", GREG_KEY_TYPE)) << "the prefix must be hex(n):";
    // Each byte must be hex and fit in two digits.
    EXPECT_FALSE(reg.SetValue("Bad", "01,1ff", REG_BINARY));
    EXPECT_FALSE(reg.SetValue("Bad", "01,0x", REG_BINARY));
    // Refused writes leave no file.
    EXPECT_FALSE(Exists(Store("HKLM/Software/Orbelund/Conv/kv_Bad")));

    DWORD number = 99;
    // A string of digits reads as its number; letters read as 0, and the call still succeeds.
    EXPECT_TRUE(reg.GetValue("Sz", number, true));
    EXPECT_EQ(number, 42u);
    EXPECT_TRUE(reg.GetValue("Letters", number, true));
    EXPECT_EQ(number, 0u);
    EXPECT_TRUE(reg.GetValue("Two", number, true));
    EXPECT_EQ(number, 0x1234u);

    GSTRING text;
    EXPECT_TRUE(reg.GetValue("List", text, true));
    EXPECT_EQ(Text(text), "a\r\nb");
    EXPECT_TRUE(reg.GetValue("Bin", text, true));
    EXPECT_EQ(Text(text), "hex:01,ff");
    EXPECT_TRUE(reg.GetValue("Other", text, true));
    EXPECT_EQ(Text(text), "hex(11):01,ff");
    EXPECT_TRUE(reg.GetValue("Two", text, true));
    // A dword read as text comes out in decimal: 0x1234 is 4660.
    EXPECT_EQ(Text(text), "4660");
    GREG_ITEM seven;
    EXPECT_TRUE(reg.GetValue(seven, "Seven", true));
    EXPECT_EQ(seven.Type(), DWORD(REG_MULTI_SZ));
    // The type given by hex(7) comes back as REG_MULTI_SZ with its raw bytes.
    EXPECT_EQ(Data(seven), std::string("a\0b\0\0", 5));

    // GRegGetValue converts the stored string "42" the same way.
    EXPECT_EQ(GRegGetValue("Software\\Orbelund\\Conv", "Sz", 5, true, false, false), 42u);
}

TEST_F(GregStore, ValueNamesLoseWhatFilesCannotHold)
{
    GREG reg;
    ASSERT_TRUE(reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Names", KEY_READ | KEY_WRITE));
    // '.' and ':' are dropped from the file name, so "a.b:c" gives kv_abc, and one warning is
    // issued.
    ASSERT_TRUE(reg.SetValue("a.b:c", 3));
    EXPECT_TRUE(Exists(Store("HKLM/Software/Orbelund/Names/kv_abc")));
    EXPECT_EQ(Messages(TRACE_WARNING, "GREG"), std::vector<std::string>{"Illegal chars found in value name: a.b:c"});
    // The file keeps the name as it was given.
    EXPECT_NE(ReadBytes(Store("HKLM/Software/Orbelund/Names/kv_abc")).find("\"a.b:c\"=dword:00000003"),
              std::string::npos);
}

TEST_F(GregStore, AnUnchangedValueIsNotWrittenAgain)
{
    GREG reg;
    ASSERT_TRUE(reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Same", KEY_READ | KEY_WRITE));
    ASSERT_TRUE(reg.SetValue("V", 5));
    // A handle that shares nothing would make any write fail.
    GFIO holder;
    ASSERT_TRUE(holder.OpenForRead(Store("HKLM/Software/Orbelund/Same/kv_V").c_str()));
    // The same text is not written at all, so the held file cannot make this call fail.
    EXPECT_TRUE(reg.SetValue("V", 5)) << "the same text: nothing to write";
    EXPECT_FALSE(reg.SetValue("V", 6)) << "another text cannot replace a file held without sharing";
    holder.Close();
    // Once the holder lets go, the write succeeds.
    EXPECT_TRUE(reg.SetValue("V", 6));
    DWORD value = 0;
    EXPECT_TRUE(reg.GetValue("V", value, true));
    EXPECT_EQ(value, 6u);
}

TEST_F(GregStore, WritersReplaceTheFileAndNeverWriteInPlace)
{
    GREG reg;
    ASSERT_TRUE(reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Held", KEY_READ | KEY_WRITE));
    // Longer than the later "short", so a write in place would have to cut the file.
    const std::string first = "a long first text that a write in place would have to cut";
    ASSERT_TRUE(reg.SetValue("V", first.c_str(), REG_SZ));
    const std::string file = Store("HKLM/Software/Orbelund/Held/kv_V");
    const std::string firstBytes = ReadBytes(file);
    {
        // A reader as the store opens one, sharing the file for deletion:
        // the rename goes ahead while it reads (or, where the system does
        // not replace an open file, as soon as it lets go), and the reader
        // reads the old text whole.
        HANDLE reader = PortCreateFile(file.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
        // Opened the way the store reads, sharing read, write and delete.
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        std::atomic<int> written{-1};
        // The write runs on a thread: where the system cannot replace an open file, it waits until
        // the reader closes.
        std::thread writer([&] { written = reg.SetValue("V", "short", REG_SZ) ? 1 : 0; });
        char bytes[256] = {};
        DWORD done = 0;
        // The 256-byte buffer holds the whole first file.
        EXPECT_TRUE(PortReadFile(reader, bytes, sizeof bytes, &done));
        EXPECT_EQ(std::string(bytes, done), firstBytes);
        // Closed before the join, which may wait on it.
        PortCloseHandle(reader);
        writer.join();
        EXPECT_EQ(written.load(), 1);
    }
    EXPECT_EQ(ReadBytes(file), "[HKEY_LOCAL_MACHINE\\Software\\Orbelund\\Held]\n\"V\"=\"short\"\n");
    {
        // A reader that shares less keeps the rename away: after retrying,
        // the write fails and the file keeps its whole old text.
        GFIO holder;
        // Allows writers but not deletion, so the rename cannot happen.
        ASSERT_TRUE(holder.OpenForReadAllowWrite(file.c_str()));
        TRACE_CAPTURE::Clear();
        EXPECT_FALSE(reg.SetValue("V", first.c_str(), REG_SZ));
        // The failure is reported as an error, and no warning about a fallback appears.
        EXPECT_FALSE(Messages(TRACE_ERROR, "GREG").empty());
        EXPECT_TRUE(Messages(TRACE_WARNING, "GREG").empty()) << "no fallback to a write in place";
    }
    EXPECT_EQ(ReadBytes(file), "[HKEY_LOCAL_MACHINE\\Software\\Orbelund\\Held]\n\"V\"=\"short\"\n");
    // Even the failed write leaves no temporary file behind.
    EXPECT_EQ(FilesBelow(Store("HKLM/Software/Orbelund/Held")), std::set<std::string>{"kv_V"})
        << "no temporary file is left";
}

TEST_F(GregStore, TemporaryFilesOfDeadWritersAreRemoved)
{
    GREG reg;
    ASSERT_TRUE(reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Stale", KEY_READ | KEY_WRITE));
    ASSERT_TRUE(reg.SetValue("V", 1));
    const std::string folder = Store("HKLM/Software/Orbelund/Stale/");
    // Temporary files are named kv_<value>.<number>.new; these three stand for writers that died
    // in the middle of a write.
    WriteBytes(folder + "kv_V.4242.new", "[HKEY_LOCAL_MACHINE\\Software\\Orbelund\\Stale]\n\"V\"=dwo");
    WriteBytes(folder + "kv_V.17.new", "");
    WriteBytes(folder + "kv_W.99.new", "another value's");
    // A writer that is alive holds its file without sharing its deletion.
    WriteBytes(folder + "kv_V.555.new", "being written");
    // Held open without sharing deletion, as a live writer holds its file.
    GFIO live;
    ASSERT_TRUE(live.OpenForRead((folder + "kv_V.555.new").c_str()));
    EXPECT_TRUE(reg.SetValue("V", 1)) << "unchanged: nothing to do";
    // This write removes the temporary files of V that it can delete: 4242 and 17 go, the held 555
    // stays, and the file of W is left alone.
    ASSERT_TRUE(reg.SetValue("V", 2));
    EXPECT_EQ(FilesBelow(folder), (std::set<std::string>{"kv_V", "kv_V.555.new", "kv_W.99.new"}));
    live.Close();
    // Once released, the held file goes with the next write of V.
    ASSERT_TRUE(reg.SetValue("V", 3));
    EXPECT_EQ(FilesBelow(folder), (std::set<std::string>{"kv_V", "kv_W.99.new"}));
}

TEST_F(GregStore, RedirectedKeysExistOnlyAsFolders)
{
    GREG reg;
    // The root opens with no folder behind it.
    EXPECT_TRUE(reg.Open(HKEY_LOCAL_MACHINE, "", KEY_READ, true)) << "the root always opens";
    EXPECT_FALSE(reg.Open(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\A\\B", KEY_READ, true));
    // A failed Open leaves no root behind.
    EXPECT_EQ(reg.GetRoot(), (HKEY) nullptr);
    // Doubled and trailing backslashes are dropped, so the folder is A/B.
    ASSERT_TRUE(reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\A\\\\B\\", KEY_READ | KEY_WRITE));
    EXPECT_TRUE(std::filesystem::is_directory(Store("HKLM/Software/Orbelund/A/B")));
    GREG again;
    EXPECT_TRUE(again.Open(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\A\\B", KEY_READ, true));
    GREG_ITEM key;
    // The arguments are the record to fill, the root, the key's name and the path of its parent.
    EXPECT_TRUE(GRegMrFsRedKey(key, HKEY_LOCAL_MACHINE, "B", "Software\\Orbelund\\A"));
    EXPECT_EQ(key.Type(), GREG_KEY_TYPE);
    EXPECT_EQ(Text(key.Name()), "B");
    // A missing value is reported with its file only when asked.
    DWORD value = 0;
    // Cleared so the warning counts below belong to these two reads.
    TRACE_CAPTURE::Clear();
    EXPECT_FALSE(again.GetValue("Missing", value, false));
    EXPECT_TRUE(Messages(TRACE_WARNING, "GREG").empty());
    // With true, the missing value's file is named in one warning.
    EXPECT_FALSE(again.GetValue("Missing", value, true));
    ASSERT_EQ(Messages(TRACE_WARNING, "GREG").size(), 1u);
    EXPECT_EQ(Messages(TRACE_WARNING, "GREG")[0].rfind("File does not exist: ", 0), 0u);
}

TEST_F(GregStore, AnUnusableHomeDisablesTheStoreButNotTheCaller)
{
    // The home names a file, so no folder can be made below it.
    WriteBytes(Path("file"), "not a folder");
    SetVariable(PORT_REGISTRY_HOME_VARIABLE, Path("file"));
    GRegMrFsRedResetHome();
    // The caller still gets its default, and the store reports one error.
    EXPECT_EQ(GRegGetValue("Software\\Orbelund\\Perf\\Gsock", "FastLoopback", 1, true, false, false), 1u);
    EXPECT_FALSE(Messages(TRACE_ERROR, "GREG").empty());
    EXPECT_EQ(Messages(TRACE_ERROR, "GREG")[0], "Registry path is empty!");
}

// ------------------------------------------------------- hostile input

TEST_F(GregStore, HostileKeyPathsAreRefusedAndWriteNothing)
{
    {
        // The default redirection and the home exist before the rows.
        GREG first;
        // Run before the rows so that the home folder and the default redirection already exist,
        // and making them does not count as a change in a row's listing.
        GSTRING home;
        ASSERT_TRUE(GRegMrFsRedHomePath(home, nullptr));
    }
    // One row per piece rule: parent and current pieces, '/' inside a piece, a colon, control
    // bytes and line breaks, device names with or without an extension and with a number, trailing
    // dots and blanks, ';', wildcards, and a piece of 256 bytes.
    const struct {
        const char* label;
        std::string key;
    } rows[] = {
        {"parent pieces", "Software\\Orbelund\\..\\..\\..\\..\\Escape"},
        {"parent piece at the end", "Software\\Orbelund\\X\\.."},
        {"current piece", "Software\\Orbelund\\.\\X"},
        {"slash separator", "Software\\Orbelund\\a/../../../x"},
        {"drive colon", "Software\\Orbelund\\c:x"},
        {"control byte", std::string("Software\\Orbelund\\a\x01z")},
        {"line break", "Software\\Orbelund\\a\nb"},
        {"device name", "Software\\Orbelund\\CON"},
        {"device name with extension", "Software\\Orbelund\\nul.txt"},
        {"numbered device", "Software\\Orbelund\\Com3"},
        {"trailing dot", "Software\\Orbelund\\x."},
        {"trailing blank", "Software\\Orbelund\\x "},
        {"comment character", "Software\\Orbelund\\a;b"},
        {"wildcard", "Software\\Orbelund\\a*"},
        {"piece too long", "Software\\Orbelund\\" + std::string(256, 'k')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A listing of the whole scratch folder, to show that no entry point creates anything
        // anywhere.
        const std::set<std::string> before = FilesBelow(Path(""));
        TRACE_CAPTURE::Clear();
        GREG reg;
        EXPECT_FALSE(reg.OpenOrCreate(HKEY_LOCAL_MACHINE, row.key.c_str(), KEY_READ | KEY_WRITE));
        EXPECT_FALSE(reg.Open(HKEY_LOCAL_MACHINE, row.key.c_str(), KEY_READ, true));
        GREG_ITEM item = Record(HKEY_LOCAL_MACHINE, row.key.c_str(), "V", REG_DWORD, std::string("\x01\0\0\0", 4));
        EXPECT_FALSE(GRegMrFsRedKeyValueCreate(item, HKEY_LOCAL_MACHINE, "V", row.key.c_str()));
        EXPECT_FALSE(GRegMrFsRedKeyCreate(HKEY_LOCAL_MACHINE, row.key.c_str(), ""));
        // The hostile path is refused as the parent of an ordinary key as well.
        EXPECT_FALSE(GRegMrFsRedKeyCreate(HKEY_LOCAL_MACHINE, "Escape", row.key.c_str()));
        EXPECT_FALSE(GRegMrFsRedKeyValue(item, HKEY_LOCAL_MACHINE, "V", row.key.c_str(), true));
        // Even with create on, GRegGetValue only returns the default.
        EXPECT_EQ(GRegGetValue(row.key.c_str(), "V", 5, true, false, false), 5u);
        EXPECT_EQ(FilesBelow(Path("")), before) << "nothing is created anywhere";
        bool reported = false;
        for (const std::string& message : Messages(TRACE_ERROR, "GREG")) {
            reported = reported || message.rfind("Illegal key path: ", 0) == 0;
            // Reports show the path without its raw control bytes, so a report line cannot be
            // split by it.
            EXPECT_EQ(message.find_first_of("\r\n\x01"), std::string::npos) << "no raw control byte in a report";
        }
        EXPECT_TRUE(reported);
    }
    // What stays allowed: empty pieces are dropped, dots and blanks inside.
    GSTRING cleaned;
    // Empty pieces are dropped; CONSOLE and COM10 do not count as device names, and dots and
    // blanks inside a piece stay.
    EXPECT_TRUE(GRegMrFsRedSafeKey("\\Software\\\\Orbelund\\a.b c\\CONSOLE\\COM10\\", cleaned));
    EXPECT_EQ(Text(cleaned), "Software\\Orbelund\\a.b c\\CONSOLE\\COM10");
    GREG reg;
    // A doubled and a trailing backslash are dropped here too, so the value lands in Orbelund/Two.
    ASSERT_TRUE(reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\\\Two\\", KEY_READ | KEY_WRITE));
    ASSERT_TRUE(reg.SetValue("V", 1));
    EXPECT_TRUE(Exists(Store("HKLM/Software/Orbelund/Two/kv_V")));
}

// A value either reads back exactly as it was written, or its write is
// refused and nothing is stored: never "true" and unreadable.
TEST_F(GregStore, ValuesThatWouldNotReadBackAreRefused)
{
    // Names with '=', a quote, a line feed, a carriage return or a tab are refused. A ';' is kept,
    // and so are types with the top bit and 0xFFFFFFFE. The key record's type cannot be stored as
    // a value.
    const struct {
        const char* label;
        std::string name;
        DWORD type;
        bool stored;
    } rows[] = {
        {"equals sign in the name", "a=b", REG_DWORD, false},
        {"quote in the name", "a\"=b", REG_DWORD, false},
        {"line feed in the name", "a\n\"x\"=dword:00000009", REG_DWORD, false},
        {"carriage return in the name", "a\rb", REG_DWORD, false},
        {"tab in the name (no file name holds one)", "a\tb", REG_DWORD, false},
        {"semicolon in the name", "a;b", REG_DWORD, true},
        {"type with the top bit", "Top", 0x80000000u, true},
        {"largest value type", "Big", 0xFFFFFFFEu, true},
        {"the key record's type", "Key", GREG_KEY_TYPE, false},
    };
    GREG reg;
    ASSERT_TRUE(reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Back", KEY_READ | KEY_WRITE));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::set<std::string> before = FilesBelow(Store("HKLM/Software/Orbelund/Back"));
        // The same four data bytes for every row: 07 00 00 00.
        GREG_ITEM item = Record(nullptr, "", "", row.type, std::string("\x07\0\0\0", 4));
        const bool written = reg.SetValue(item, row.name.c_str());
        EXPECT_EQ(written, row.stored);
        GREG_ITEM back;
        // false, so the absence of a refused value is not reported.
        const bool read = reg.GetValue(back, row.name.c_str(), false);
        EXPECT_EQ(read, row.stored) << "what was stored reads, what was refused is not there";
        if (read) {
            EXPECT_EQ(back.Type(), row.type);
            EXPECT_EQ(Text(back.Name()), row.name);
            EXPECT_EQ(Data(back), std::string("\x07\0\0\0", 4));
        } else {
            // A refused write leaves the folder's listing as it was.
            EXPECT_EQ(FilesBelow(Store("HKLM/Software/Orbelund/Back")), before);
        }
    }
    // The store refuses a key line it could not read back: roots without a
    // name in the value text.
    GREG other(GREG_RED_HKCC | GREG_RED_FS);
    // With HKCC redirected to the store, the key's folder can be made. A value cannot be stored,
    // because its key line would have no root name.
    ASSERT_TRUE(other.OpenOrCreate(HKEY_CURRENT_CONFIG, "Software\\X", KEY_READ | KEY_WRITE));
    EXPECT_FALSE(other.SetValue("V", 1));
    EXPECT_FALSE(Exists(Store("HKCC/Software/X/kv_V")));
    // The text "hex(n):" without a type stays a key record: refused.
    EXPECT_FALSE(reg.SetValue("NoType", "01,02", GREG_KEY_TYPE));
    // Without a hex(n): prefix the text stays a key record and is refused.
    EXPECT_FALSE(Exists(Store("HKLM/Software/Orbelund/Back/kv_NoType")));
}

TEST_F(GregStore, KeysAndValuesAreFoundWhateverTheirCase)
{
    GREG reg;
    ASSERT_TRUE(reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Case\\Key", KEY_READ | KEY_WRITE));
    ASSERT_TRUE(reg.SetValue("Value", 1));
    GREG upper;
    // Keys and values are found whatever their case.
    ASSERT_TRUE(upper.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\ORBELUND\\CASE\\KEY", KEY_READ, true));
    DWORD value = 0;
    EXPECT_TRUE(upper.GetValue("VALUE", value, true));
    EXPECT_EQ(value, 1u);
    ASSERT_TRUE(upper.OpenOrCreate(HKEY_LOCAL_MACHINE, "software\\orbelund\\case\\key", KEY_READ | KEY_WRITE));
    // A write under another spelling replaces the same file.
    ASSERT_TRUE(upper.SetValue("vALUE", 2));
    EXPECT_TRUE(reg.GetValue("Value", value, true));
    EXPECT_EQ(value, 2u);
    // A new key below an existing one keeps the caller's spelling; the
    // existing levels keep theirs.
    ASSERT_TRUE(upper.OpenOrCreate(HKEY_LOCAL_MACHINE, "SOFTWARE\\ORBELUND\\Case\\NewOne", KEY_READ | KEY_WRITE));
    // The listing holds no second file for the other spellings; only the new level NewOne takes
    // the caller's spelling.
    EXPECT_EQ(
        FilesBelow(Store("HKLM")),
        (std::set<std::string>{"Software", "Software/Orbelund", "Software/Orbelund/Case", "Software/Orbelund/Case/Key",
                               "Software/Orbelund/Case/Key/kv_Value", "Software/Orbelund/Case/NewOne"}));
    // The setting that the library spells in two ways is one value.
    EXPECT_EQ(GRegGetValue("Software\\Orbelund\\Perf\\Gsock", "FastLoopback", 1, true, false, false), 1u);
    // Rewritten to zero, so the read under the other spelling proves that it reaches this same
    // file.
    WriteBytes(Store(GSOCK_FILE),
               "[HKEY_LOCAL_MACHINE\\Software\\Orbelund\\Perf\\Gsock]\n\"FastLoopback\"=dword:00000000\n");
    EXPECT_EQ(GRegGetValue("SOFTWARE\\ORBELUND\\PERF\\GSOCK", "fastloopback", 1, true, false, false), 0u);
}

TEST_F(GregStore, KeysNamedLikeValueFilesKeepApart)
{
    GREG reg;
    // A key named kv_Setting must not collide with the value file of Setting.
    ASSERT_TRUE(reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Apart\\kv_Setting", KEY_READ | KEY_WRITE));
    ASSERT_TRUE(reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Apart\\KV%_Setting", KEY_READ | KEY_WRITE));
    ASSERT_TRUE(reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Apart", KEY_READ | KEY_WRITE));
    ASSERT_TRUE(reg.SetValue("Setting", 3));
    DWORD value = 0;
    EXPECT_TRUE(reg.GetValue("Setting", value, true));
    EXPECT_EQ(value, 3u);
    // The two keys are stored as kv%_Setting and KV%%_Setting, apart from the value file
    // kv_Setting.
    EXPECT_EQ(FilesBelow(Store("HKLM/Software/Orbelund/Apart")),
              (std::set<std::string>{"kv%_Setting", "KV%%_Setting", "kv_Setting"}));
    GREG key;
    EXPECT_TRUE(key.Open(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Apart\\kv_Setting", KEY_READ, true));
    EXPECT_TRUE(key.Open(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Apart\\kv%_setting", KEY_READ, true));
    // kv%%%_Setting names no key that was created.
    EXPECT_FALSE(key.Open(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Apart\\kv%%%_Setting", KEY_READ, true));
    // A folder where a value file belongs (left by an older store) is not
    // a value, and is never opened as one.
    ASSERT_TRUE(std::filesystem::create_directories(Store("HKLM/Software/Orbelund/Apart/kv_Old")));
    TRACE_CAPTURE::Clear();
    EXPECT_FALSE(reg.GetValue("Old", value, true));
    // Writing is refused as well, and the folder stays.
    EXPECT_FALSE(reg.SetValue("Old", 1));
    EXPECT_TRUE(std::filesystem::is_directory(Store("HKLM/Software/Orbelund/Apart/kv_Old")));
}

TEST_F(GregStore, TheReaderTakesOnlyBoundedRegularFiles)
{
    ASSERT_TRUE(std::filesystem::create_directories(Store("HKLM/Software/Orbelund/Read")));
    const std::string file = Store("HKLM/Software/Orbelund/Read/kv_V");
    const std::string keyLine = "[HKEY_LOCAL_MACHINE\\Software\\Orbelund\\Read]\n";
    // Many continuation lines up to the bound: read in one pass.
    std::string wrapped = keyLine + "\"V\"=hex:00";
    // Adds 7-byte continuation lines ",\\\n  00", one data byte each, until the text comes within
    // six bytes of GREG_VALUE_FILE_MAX.
    while (wrapped.size() + 6 < GREG_VALUE_FILE_MAX)
        wrapped += ",\\\n  00";
    wrapped += "\n";
    WriteBytes(file, wrapped);
    GREG_ITEM item;
    ASSERT_TRUE(GRegMrFsRedItemRead(item, file.c_str()));
    // Counts back from the length. The 11 bytes are "\"V\"=hex:00" plus the final line feed, and
    // every further 7 bytes are one continuation; k continuations yield k + 1 data bytes.
    EXPECT_EQ(item.DataLength(), DWORD((wrapped.size() - keyLine.size() - 11) / 7 + 1));
    // One byte past the bound is refused before anything is read.
    WriteBytes(file, keyLine + "\"V\"=\"" + std::string(GREG_VALUE_FILE_MAX - keyLine.size() - 6, 'x') + "\"\n");
    // keyLine, the 5 bytes "\"V\"=\"", the x's and the 2 bytes "\"\n" add up to
    // GREG_VALUE_FILE_MAX + 1.
    EXPECT_EQ(std::filesystem::file_size(file), GREG_VALUE_FILE_MAX + 1);
    TRACE_CAPTURE::Clear();
    EXPECT_FALSE(GRegMrFsRedItemRead(item, file.c_str()));
    // Refused on its size before any reading, with the file named in the one error.
    EXPECT_EQ(Messages(TRACE_ERROR, "GREG"), std::vector<std::string>{"Value file too large: " + file});
    // Nor is a text past the bound written.
    GREG reg;
    ASSERT_TRUE(reg.Open(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Read", KEY_READ | KEY_WRITE, true));
    // A text of GREG_VALUE_FILE_MAX bytes cannot fit once its key line and quotes are added.
    EXPECT_FALSE(reg.SetValue("Huge", std::string(GREG_VALUE_FILE_MAX, 'h').c_str(), REG_SZ));
    EXPECT_FALSE(Exists(Store("HKLM/Software/Orbelund/Read/kv_Huge")));
#if !defined(_WIN32)
    // A FIFO is refused without waiting for a writer.
    const std::string fifo = Store("HKLM/Software/Orbelund/Read/kv_Fifo");
    // A FIFO where a value file belongs; opening one for reading blocks until some writer opens
    // it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<int> result{-1};
    // On a thread, so a read stuck on the FIFO shows up as a timeout rather than a hang.
    std::thread reader([&] {
        DWORD value = 0;
        result = reg.GetValue("Fifo", value, true) ? 1 : 0;
    });
    const bool ended = WaitFor([&] { return result.load() >= 0; });
    if (!ended) {
        // Free the reader so that the test can end.
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // Opening the write end without blocking releases a reader stuck in its open, so the join
        // can finish.
        if (writer >= 0)
            close(writer);
    }
    reader.join();
    ASSERT_TRUE(ended);
    // The FIFO is not read as a value.
    EXPECT_EQ(result.load(), 0);
#endif
}

// ------------------------------------------------------------ redirection

TEST_F(GregStore, RedSettingsTexts)
{
    // Names are joined by '|' with or without blanks. Unknown words are ignored, names match only
    // with their exact case, and a text with no known name gives 0.
    const struct {
        const char* text;
        DWORD mode;
    } rows[] = {
        {"GREG_RED_HKLM | GREG_RED_NULL", 0x104},
        {"GREG_RED_HKLM|unknown", 0x4},
        {"nothing we know", 0},
        {"GREG_RED_hklm", 0},
        {"GREG_RED_HKCU|GREG_RED_FS|GREG_RED_ADMIN_ONLY|GREG_RED_RESTRICTED_ONLY", 0x60202},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        GREG::MrSetDefaultRedirection(row.text);
        EXPECT_EQ(GREG::MrGetDefaultRedirection(), row.mode);
    }
    // This leaves the last row's value, 0x60202, in place.
    GREG::MrSetDefaultRedirection("GREG_RED_USE_DEFAULT");
    EXPECT_EQ(GREG::MrGetDefaultRedirection(), 0x60202u) << "the default text changes nothing";
}

TEST_F(GregStore, BuiltInDefaultRedirectsOrbelundKeysOfTheMachine)
{
    GREG reg;
    EXPECT_EQ(GREG::MrGetDefaultRedirection(), GREG_RED_BUILT_IN_DEFAULT);
    // As these rows show, the built-in default is a prefix test on the HKEY_LOCAL_MACHINE path
    // Software\Orbelund that ignores case; the same path under HKCU is not redirected.
    EXPECT_TRUE(reg.MrRedirect(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Perf\\Gsock"));
    EXPECT_TRUE(reg.MrRedirect(HKEY_LOCAL_MACHINE, "SOFTWARE\\ORBELUND"));
    EXPECT_TRUE(reg.MrRedirect(HKEY_LOCAL_MACHINE, "software\\orbelundish")) << "a plain prefix test";
    EXPECT_FALSE(reg.MrRedirect(HKEY_LOCAL_MACHINE, "Software\\Other"));
    EXPECT_FALSE(reg.MrRedirect(HKEY_LOCAL_MACHINE, "Software\\Orbelun"));
    EXPECT_FALSE(reg.MrRedirect(HKEY_CURRENT_USER, "Software\\Orbelund"));
    // Zero means no redirection at all.
    GREG none(0);
    EXPECT_FALSE(none.MrRedirect(HKEY_LOCAL_MACHINE, "Software\\Orbelund"));
    EXPECT_FALSE(reg.CanWriteRegistry(HKEY_LOCAL_MACHINE, "Software\\Orbelund"))
        << "a redirected key is never written to the registry";
}

TEST_F(GregStore, NullTargetRefusesEverything)
{
    GREG::MrSetDefaultRedirection("GREG_RED_HKLM | GREG_RED_NULL");
    GREG reg;
    // The root still opens, but every key below it and every value are refused, and GRegGetValue
    // returns its default.
    EXPECT_TRUE(reg.Open(HKEY_LOCAL_MACHINE, "", KEY_READ, true));
    EXPECT_FALSE(reg.Open(HKEY_LOCAL_MACHINE, "Software\\Any", KEY_READ, true));
    EXPECT_FALSE(reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "Software\\Any", KEY_READ | KEY_WRITE));
    ASSERT_TRUE(reg.Open(HKEY_LOCAL_MACHINE, "", KEY_READ, true));
    EXPECT_FALSE(reg.SetValue("V", 1));
    DWORD value = 1;
    EXPECT_FALSE(reg.GetValue("V", value, true));
    EXPECT_EQ(GRegGetValue("Software\\Any", "V", 3, true, false, false), 3u);
    // A root bit without a target refuses the same way.
    GREG bare(GREG_RED_HKLM);
    // The HKLM bit alone names no target, and no HKLM folder appears in the store.
    EXPECT_FALSE(bare.OpenOrCreate(HKEY_LOCAL_MACHINE, "Software\\Any", KEY_READ | KEY_WRITE));
    EXPECT_FALSE(Exists(Store("HKLM")));
}

TEST_F(GregStore, RedSettingsIsWrittenAndReadByTheFirstGreg)
{
    // The loader runs on the first construction after the reset.
    {
        GREG first;
    }
    // No redirection, so this reads the system registry, where the first GREG wrote the setting.
    GREG reg(0);
    GSTRING text;
    // Where the machine's keys can be written, the setting holds the default text.
    if (reg.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\ORBELUND", KEY_READ, true) && reg.GetValue("RedSettings", text, true))
        EXPECT_EQ(Text(text), "GREG_RED_USE_DEFAULT");
    else
        EXPECT_FALSE(reg.CanWriteRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\ORBELUND"))
            << "only a process that may not write the machine's keys goes without";
#if !defined(_WIN32)
    // On POSIX the system registry is a file tree of the same format.
    if (reg.CanWriteRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\ORBELUND")) {
        // On POSIX the system registry lives under the scratch home, in the registry folder.
        EXPECT_EQ(ReadBytes(Store("registry/HKLM/SOFTWARE/ORBELUND/kv_RedSettings")),
                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORBELUND]\n\"RedSettings\"=\"GREG_RED_USE_DEFAULT\"\n");
        // A changed setting takes effect in the next process (here: after
        // the reset).
        WriteBytes(Store("registry/HKLM/SOFTWARE/ORBELUND/kv_RedSettings"),
                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ORBELUND]\n\"RedSettings\"=\"GREG_RED_HKCU | GREG_RED_FS\"\n");
        // The reset makes the next GREG load the changed setting.
        GREG::MrResetDefaultRedirection();
        GREG next;
        EXPECT_EQ(GREG::MrGetDefaultRedirection(), GREG_RED_HKCU | GREG_RED_FS);
    }
#endif
}

// ------------------------------------------------------- system registry

// The same calls on both targets: Windows' (Wine's) registry, or the POSIX
// file tree below the scratch home.
TEST_F(GregStore, SystemRegistryKeysAndValues)
{
    // The process number keeps runs in parallel apart.
    const std::string key = "Software\\ArcexeTest\\" + std::to_string(PortGetCurrentProcessId()) + "\\Case";
    GREG reg(0);
    ASSERT_TRUE(reg.OpenOrCreate(HKEY_CURRENT_USER, key.c_str(), KEY_READ | KEY_WRITE));
    // A real handle: the system registry serves this key, not the store.
    EXPECT_NE(reg.GetHandle(), (HKEY) nullptr);
    ASSERT_TRUE(reg.SetValue("Number", 0x1234));
    ASSERT_TRUE(reg.SetValue("Text", "a \"quoted\" text\\", REG_SZ));
    // Binary data with a NUL inside it.
    GREG_ITEM bytes = Record(nullptr, "", "", REG_BINARY, std::string("\0\x01\xfe", 3));
    ASSERT_TRUE(reg.SetValue(bytes, "Bytes"));

    // Key and value names match without regard to case.
    std::string upper = key;
    // The whole key path in capitals.
    for (char& c : upper)
        c = char(toupper((unsigned char)c));
    GREG again(0);
    ASSERT_TRUE(again.Open(HKEY_CURRENT_USER, upper.c_str(), KEY_READ, true));
    DWORD number = 0;
    EXPECT_TRUE(again.GetValue("NUMBER", number, true));
    EXPECT_EQ(number, 0x1234u);
    GSTRING text;
    EXPECT_TRUE(again.GetValue("text", text, true));
    EXPECT_EQ(Text(text), "a \"quoted\" text\\");
    GREG_ITEM back;
    EXPECT_TRUE(again.GetValue(back, "Bytes", true));
    EXPECT_EQ(back.Type(), DWORD(REG_BINARY));
    EXPECT_EQ(Data(back), std::string("\0\x01\xfe", 3));
    EXPECT_FALSE(again.GetValue("Missing", number, true));

    // A DWORD of eight bytes does not read; with create it is replaced by
    // the default.  The POSIX registry keeps a DWORD as four bytes, as the
    // value text writes it.
    GREG_ITEM eight = Record(nullptr, "", "", REG_DWORD, "12345678");
    // Eight bytes stored under the dword type.
    ASSERT_TRUE(reg.SetValue(eight, "Eight"));
#if defined(_WIN32)
    // On Windows the read fails with one assertion. GRegGetValue with create replaces the value
    // with the default 5, which then reads.
    EXPECT_FALSE(again.GetValue("Eight", number, true));
    EXPECT_EQ(Messages(TRACE_ASSERT, "GREG::GetValue").size(), 1u);
    EXPECT_EQ(GRegGetValue(key.c_str(), "Eight", 5, true, false, true), 5u);
    EXPECT_TRUE(again.GetValue("Eight", number, true));
    EXPECT_EQ(number, 5u);
#else
    // On POSIX only the first four bytes, "1234", were kept; read little-endian they are
    // 0x34333231.
    EXPECT_TRUE(again.GetValue("Eight", number, true));
    EXPECT_EQ(number, 0x34333231u);
#endif
    // A good dword is read and left as it is.
    EXPECT_EQ(GRegGetValue(key.c_str(), "Number", 5, true, false, true), 0x1234u);
    EXPECT_FALSE(again.Open(HKEY_CURRENT_USER, (key + "\\Missing").c_str(), KEY_READ, true));

    // The port calls themselves: size first, then too small a buffer.
    HKEY handle = nullptr;
    ASSERT_EQ(PortRegOpenKeyEx(HKEY_CURRENT_USER, key.c_str(), KEY_READ, &handle), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // With no buffer only the size comes back: 16 characters of text plus the NUL make 17.
    EXPECT_EQ(PortRegQueryValueEx(handle, "Text", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 17u);
    BYTE small[4];
    size = sizeof small;
    // Too small a buffer fails with ERROR_MORE_DATA and reports the size needed.
    EXPECT_EQ(PortRegQueryValueEx(handle, "Text", &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 17u);
    EXPECT_EQ(PortRegQueryValueEx(handle, "Missing", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    PortRegCloseKey(handle);
#if !defined(_WIN32)
    // A name that is a path stays inside its key.
    ASSERT_TRUE(reg.SetValue("../a/b\\c%", 1));
    // Characters that could leave the key are percent-encoded in the file name: '/' becomes %2F,
    // '\' %5C and '%' %25.
    const std::string folder = Store("registry/HKCU/" + Native(key));
    EXPECT_TRUE(Exists(folder + "/kv_..%2Fa%2Fb%5Cc%25"));
    // A key named ".." becomes the folder %2E%2E inside its parent.
    ASSERT_TRUE(reg.OpenOrCreate(HKEY_CURRENT_USER, (key + "\\..").c_str(), KEY_READ | KEY_WRITE));
    EXPECT_TRUE(std::filesystem::is_directory(folder + "/%2E%2E"));
    EXPECT_EQ(ReadBytes(folder + "/kv_Number"), "[HKEY_CURRENT_USER\\" + key + "]\n\"Number\"=dword:00001234\n");
#else
    // The Windows registry outlives the scratch folder, so this process's tree is removed.
    RegDeleteTreeA(HKEY_CURRENT_USER, ("Software\\ArcexeTest\\" + std::to_string(PortGetCurrentProcessId())).c_str());
#endif
}

// ------------------------------------------------------- many processes

const int WRITERS = 6;
// Six processes of 20 rounds each; every process keeps 4 values of its own and shares one value
// with the others.
const int ROUNDS = 20;
const int OWN_VALUES = 4;

// For example, writer 1 in round 2 gets (37 + 22) % 300 = 59 letters 'b' after "writer 1 round 2
// ".
std::string SharedText(int writer, int round)
{
    // Lengths differ, so a file rewritten in place must also be cut.
    return "writer " + std::to_string(writer) + " round " + std::to_string(round) + " " +
           std::string(size_t((writer * 37 + round * 11) % 300), char('a' + writer));
}

// The child of SeveralProcessesWriteOneKey (args: the writer's number):
// sets its own values and a shared one, reading the shared one back each
// round.
TEST_CHILD_MODE(registry_writer)
{
    // Exit codes tell the failing step apart: 2 for bad arguments, 3 open, 4 own value, 5 shared
    // write, 6 shared read, 7 a text no writer wrote.
    if (args.size() != 1)
        return 2;
    const int writer = atoi(args[0].c_str());
    for (int round = 0; round < ROUNDS; ++round) {
        // A new GREG each round, so the key is opened afresh each time.
        GREG reg;
        if (!reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Race", KEY_READ | KEY_WRITE))
            return 3;
        for (int k = 0; k < OWN_VALUES; ++k)
            if (!reg.SetValue(("w" + std::to_string(writer) + "_" + std::to_string(k)).c_str(), DWORD(round)))
                return 4;
        if (!reg.SetValue("Shared", SharedText(writer, round).c_str(), REG_SZ))
            return 5;
        GSTRING text;
        if (!reg.GetValue("Shared", text, true)) {
            printf("round %d: the shared value cannot be read\n", round);
            return 6;
        }
        // A text that does not begin with "writer " cannot be a whole SharedText.
        if (Text(text).rfind("writer ", 0) != 0) {
            printf("round %d: %s\n", round, Text(text).c_str());
            return 7;
        }
    }
    return 0;
}

TEST_F(GregStore, SeveralProcessesWriteOneKey)
{
    std::vector<CHILD_PROCESS> children;
    for (int writer = 0; writer < WRITERS; ++writer) {
        children.emplace_back("registry_writer", std::vector<std::string>{std::to_string(writer)});
        // Each writer is a separate process, so only the store's file handling stands between
        // them.
        ASSERT_TRUE(children.back().Start());
    }
    for (CHILD_PROCESS& child : children) {
        const CHILD_RESULT result = child.Wait();
        EXPECT_TRUE(result.ended);
        EXPECT_EQ(result.exitCode, 0u) << result.output;
    }
    GREG reg;
    ASSERT_TRUE(reg.Open(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Race", KEY_READ, true));
    for (int writer = 0; writer < WRITERS; ++writer) {
        for (int k = 0; k < OWN_VALUES; ++k) {
            DWORD value = 0;
            EXPECT_TRUE(reg.GetValue(("w" + std::to_string(writer) + "_" + std::to_string(k)).c_str(), value, true));
            // Each own value ends at the last round, 19.
            EXPECT_EQ(value, DWORD(ROUNDS - 1));
        }
    }
    GSTRING shared;
    ASSERT_TRUE(reg.GetValue("Shared", shared, true));
    std::set<std::string> finals;
    for (int writer = 0; writer < WRITERS; ++writer)
        finals.insert(SharedText(writer, ROUNDS - 1));
    // The shared value must be the final text of some writer, whole.
    EXPECT_TRUE(finals.count(Text(shared))) << "the last write of some writer, whole: " << Text(shared);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Store("HKLM/Software/Orbelund/Race"))) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.rfind("kv_", 0), 0u) << "no temporary file is left: " << name;
        EXPECT_EQ(name.find(".new"), std::string::npos) << name;
        ++files;
    }
    // 6 x 4 own values plus the shared one make 25 files, with no temporary ones among them.
    EXPECT_EQ(files, WRITERS * OWN_VALUES + 1);
}

// The child of AKilledWriterNeverLeavesATornValue: writes two texts of
// different lengths in turn until it is killed (or a bound is reached).
TEST_CHILD_MODE(registry_endless_writer)
{
    // Writes V over and over, the two texts in turn, so a kill is likely to land in the middle of
    // a write.
    GREG reg;
    if (!reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Killed", KEY_READ | KEY_WRITE))
        return 3;
    for (int round = 0; round < 200000; ++round) {
        const std::string text = round % 2 ? "odd" : std::string(3000, 'e');
        if (!reg.SetValue("V", text.c_str(), REG_SZ))
            return 4;
    }
    return 0;
}

TEST_F(GregStore, AKilledWriterNeverLeavesATornValue)
{
    const std::string folder = Store("HKLM/Software/Orbelund/Killed");
    const std::string even(3000, 'e');
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    // Readers hold the file while the writers replace it.
    std::thread reader([&] {
        // Reads without reporting failures, which are expected while writers come and go. Counts
        // the good reads and any text that is neither of the two.
        while (!stop) {
            GREG reg;
            GSTRING text;
            if (reg.Open(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Killed", KEY_READ, false) &&
                reg.GetValue("V", text, false)) {
                ++reads;
                if (Text(text) != "odd" && Text(text) != even)
                    ++torn;
            }
        }
    });
    int kills = 0;
    for (int round = 0; round < 20; ++round) {
        CHILD_PROCESS writer("registry_endless_writer");
        ASSERT_TRUE(writer.Start());
        // Kill it once it has replaced the value a few times.
        const int seen = reads.load();
        // Waits for three more good reads; the result of the wait is not checked.
        WaitFor([&] { return reads.load() >= seen + 3; });
        // A child still running at Wait(0) counts as killed.
        const CHILD_RESULT result = writer.Wait(0);
        kills += result.ended ? 0 : 1;
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    // At least one child was killed before it finished.
    EXPECT_GT(kills, 0) << "the writers were killed while writing";
    // Every value file reads whole, and the next write removes what the
    // killed writers left.
    GREG reg;
    // Opened with write access for the final SetValue.
    ASSERT_TRUE(reg.Open(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Killed", KEY_READ | KEY_WRITE, true));
    GSTRING text;
    ASSERT_TRUE(reg.GetValue("V", text, true));
    EXPECT_TRUE(Text(text) == "odd" || Text(text) == even);
    // This write removes the temporary files the killed writers left.
    ASSERT_TRUE(reg.SetValue("V", "last", REG_SZ));
    EXPECT_EQ(FilesBelow(folder), std::set<std::string>{"kv_V"});
}

TEST_F(GregStore, TheFirstReadsOfSeveralThreadsAtOnce)
{
    // Four threads make the process's first registry read together: the
    // default redirection and the home are worked out once, and each
    // thread gets the stored value.
    ASSERT_TRUE(std::filesystem::create_directories(Store("HKLM/Software/Orbelund/Perf/Gsock")));
    // A stored 7, so a thread that returns 7 read the file rather than wrote the default of 1.
    WriteBytes(Store(GSOCK_FILE),
               "[HKEY_LOCAL_MACHINE\\Software\\Orbelund\\Perf\\Gsock]\n\"FastLoopback\"=dword:00000007\n");
    std::atomic<int> ready{0};
    std::vector<DWORD> values(4, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            // A spin barrier: no thread reads until all four are ready, so the first reads
            // overlap.
            ++ready;
            while (ready.load() < 4) {
            }
            values[size_t(i)] = GRegGetValue("Software\\Orbelund\\Perf\\Gsock", "FastLoopback", 1, true, false, false);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(values, std::vector<DWORD>(4, 7u));
    // The default redirection was worked out and is still the built-in one.
    EXPECT_EQ(GREG::MrGetDefaultRedirection(), GREG_RED_BUILT_IN_DEFAULT);
}

// ------------------------------------------------------------ remote

// A peer that answers from a table, to check what a remote GREG sends.
class FAKE_CONNECTION : public GREG_CONNECTION {
public:
    // Logs each call into the caller's vector and always succeeds.
    explicit FAKE_CONNECTION(std::vector<std::string>* log) : m_log(log) {}
    bool Command(const char* command, const GSTRING& first, const GSTRING& second, const GSTRING& third,
                 REPLY& reply) override
    {
        // The command and its three arguments are joined by '|', so an empty argument shows as
        // "||".
        m_log->push_back(std::string(command) + "|" + Text(first) + "|" + Text(second) + "|" + Text(third));
        // Every GETVALUE is answered with the value text of a dword 42; other commands leave the
        // reply as given.
        if (std::string(command) == "REG_GETVALUE")
            reply.text = "\"V\"=dword:0000002a";
        return true;
    }
    // Logged so the test can see when the GREG lets go of its connection.
    void Disconnect() override { m_log->push_back("disconnect"); }

private:
    std::vector<std::string>* m_log;
};

TEST_F(GregStore, RemoteObjectsSendEveryOperation)
{
    std::vector<std::string> log;
    {
        GREG reg;
        reg.BindConnection(new FAKE_CONNECTION(&log));
        EXPECT_FALSE(reg.Local());
        // A remote GREG never redirects, and it reports that it may write the registry.
        EXPECT_FALSE(reg.MrRedirect(HKEY_LOCAL_MACHINE, "Software\\Orbelund"));
        EXPECT_TRUE(reg.CanWriteRegistry(HKEY_LOCAL_MACHINE, "Software\\Orbelund"));
        ASSERT_TRUE(reg.Open(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\R", KEY_READ, true));
        DWORD value = 0;
        EXPECT_TRUE(reg.GetValue("V", value, true));
        EXPECT_EQ(value, 42u);
        EXPECT_TRUE(reg.SetValue("W", 7));
        EXPECT_TRUE(reg.OpenOrCreate(HKEY_CURRENT_USER, "X", KEY_WRITE));
    }
    // GREG passes an empty second argument for CHECKKEY and CREATEKEY; the single blank seen on
    // the wire in the remote test is added by the command connection. The final "disconnect" comes
    // from the GREG's destruction.
    EXPECT_EQ(log, (std::vector<std::string>{"REG_CHECKKEY|HKLM||Software\\Orbelund\\R",
                                             "REG_GETVALUE|HKLM|Software\\Orbelund\\R|V",
                                             "REG_SETVALUE|HKLM|Software\\Orbelund\\R|\"W\"=dword:00000007",
                                             "REG_CREATEKEY|HKCU||X", "disconnect"}));
}

}  // namespace
