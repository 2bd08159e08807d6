// The payload reader's checks: every malformed layout is refused with its
// number before anything is read outside the payload.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "payload.h"
#include "payload_names.h"

namespace {

// A sound payload without real table members: the layout checks do not
// inflate anything.  Archive: 4 member bytes, 6 bytes "directory table",
// 6 bytes "file table", end record; command "run.exe" of type 2.
struct SAMPLE {
    // The whole payload: archive, command bytes, section table and the eight-byte trailer.
    std::vector<uint8_t> bytes;
    // Length of the archive part, starting at offset 0; the end record lies in its last 12 bytes.
    uint32_t archiveSize = 0;
    // Offset of the section table's count, just after the command text.
    uint32_t tableOffset = 0;

    // Trace: "ABCD" 0-3, directory member 4-9, file member 10-15, end record 16-27, so archiveSize
    // is 28. "run.exe" takes 28-34 and tableOffset is 35. Records (1, 0, 28) and (2, 28, 7)
    // follow, then the trailer (35, 6810), for 71 bytes in all.
    SAMPLE()
    {
        bytes.reserve(128);  // (also keeps mingw's gcc from a false overflow warning on the first insert)
        Put("ABCD");
        Put("DDDDDD");
        Put("FFFFFF");
        U32(1068);
        U32(4);
        U32(10);
        archiveSize = uint32_t(bytes.size());
        Put("run.exe");
        tableOffset = uint32_t(bytes.size());
        U32(2);
        // The comma operator only chains the calls; each record is type, offset, size.
        U32(1), U32(0), U32(archiveSize);
        U32(2), U32(archiveSize), U32(7);
        U32(tableOffset);
        U32(6810);
    }
    void Put(const char* text) { bytes.insert(bytes.end(), text, text + strlen(text)); }
    void U32(uint32_t value)
    {
        uint8_t raw[4];
        PutU32(raw, value);
        bytes.insert(bytes.end(), raw, raw + 4);
    }
    void Set(uint32_t at, uint32_t value) { PutU32(bytes.data() + at, value); }
    // Byte offset of one field of a section record: skip the 4-byte count, then 12 bytes per
    // record, then 4 per field. For example Record(1, 2) = 35 + 4 + 12 + 8 = 59, the command's
    // size.
    uint32_t Record(int index, int field) const { return tableOffset + 4 + 12 * index + 4 * field; }
    int Read(PAYLOAD_LAYOUT* layout) const { return ReadPayloadLayout(bytes.data(), uint32_t(bytes.size()), layout); }
};

}  // namespace

TEST(PayloadLayout, SoundSampleIsRead)
{
    SAMPLE sample;
    PAYLOAD_LAYOUT layout;
    ASSERT_EQ(sample.Read(&layout), PAYLOAD_OK);
    EXPECT_EQ(layout.sectionCount, 2);
    EXPECT_EQ(layout.DirectoryMemberSize(), 6u);
    EXPECT_EQ(layout.FileMemberSize(), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(layout.command), layout.commandSize), "run.exe");
}

TEST(PayloadLayout, MalformedPayloadsAreRefusedInOrder)
{
    struct ROW {
        const char* label;
        std::function<void(SAMPLE&)> damage;
        int error;
    };
    // The rows follow the reader's order of checks, with the sample's numbers. "only the trailer"
    // leaves 8 bytes, so offset 35 is out of range. "section table in the trailer" points it at
    // 63. 0x80000000 read as signed is negative and counts like zero. An archive size of 11 cannot
    // hold its 12-byte end record. archiveSize - 8 = 20 and - 4 = 24 hold the table offsets. A
    // command size of 8 from offset 28 runs into the table at 35.
    const ROW rows[] = {
        {"empty", [](SAMPLE& s) { s.bytes.clear(); }, PAYLOAD_TOO_SMALL},
        {"seven bytes", [](SAMPLE& s) { s.bytes.resize(7); }, PAYLOAD_TOO_SMALL},
        {"wrong magic", [](SAMPLE& s) { s.Set(uint32_t(s.bytes.size() - 4), 6811); }, PAYLOAD_BAD_MAGIC},
        {"only the trailer", [](SAMPLE& s) { s.bytes.erase(s.bytes.begin(), s.bytes.end() - 8); },
         PAYLOAD_SECTION_TABLE_BOUNDS},
        {"section table past the end", [](SAMPLE& s) { s.Set(uint32_t(s.bytes.size() - 8), 0xFFFFFFF0u); },
         PAYLOAD_SECTION_TABLE_BOUNDS},
        {"section table in the trailer",
         [](SAMPLE& s) { s.Set(uint32_t(s.bytes.size() - 8), uint32_t(s.bytes.size() - 8)); },
         PAYLOAD_SECTION_TABLE_BOUNDS},
        {"count zero", [](SAMPLE& s) { s.Set(s.tableOffset, 0); }, PAYLOAD_NO_SECTIONS},
        {"count negative", [](SAMPLE& s) { s.Set(s.tableOffset, 0x80000000u); }, PAYLOAD_NO_SECTIONS},
        {"second record cut off",
         [](SAMPLE& s) {
             // With a count of 3, 40 bytes of table are needed after the offset.
             s.Set(s.tableOffset, 3);
             // Removes the 12 bytes just before the trailer, which is record 1, so only record 0
             // is left behind the count.
             s.bytes.erase(s.bytes.end() - 20, s.bytes.end() - 8);
         },
         PAYLOAD_SECTION_TABLE_BOUNDS},
        {"archive not first", [](SAMPLE& s) { s.Set(s.Record(0, 0), 2); }, PAYLOAD_ARCHIVE_NOT_FIRST},
        {"archive past the end", [](SAMPLE& s) { s.Set(s.Record(0, 2), 0xFFFFFFFFu); }, PAYLOAD_ARCHIVE_BOUNDS},
        {"archive offset wraps", [](SAMPLE& s) { s.Set(s.Record(0, 1), 0xFFFFFFF0u); }, PAYLOAD_ARCHIVE_BOUNDS},
        {"archive smaller than its end record", [](SAMPLE& s) { s.Set(s.Record(0, 2), 11); }, PAYLOAD_ARCHIVE_BOUNDS},
        {"wrong end marker", [](SAMPLE& s) { s.Set(s.archiveSize - 12, 1069); }, PAYLOAD_BAD_END_MARKER},
        {"tables out of order", [](SAMPLE& s) { s.Set(s.archiveSize - 8, 11); }, PAYLOAD_TABLE_OFFSETS},
        {"file table past the end record", [](SAMPLE& s) { s.Set(s.archiveSize - 4, s.archiveSize - 11); },
         PAYLOAD_TABLE_OFFSETS},
        {"file table offset huge",
         [](SAMPLE& s) {
             // Both table offsets are huge but still in order (directory below file), so only the
             // bounds check can refuse them.
             s.Set(s.archiveSize - 4, 0xFFFFFFFFu);
             // 0xFFFFFFF0 is below 0xFFFFFFFF, so the ordering check alone would pass this pair.
             s.Set(s.archiveSize - 8, 0xFFFFFFF0u);
         },
         PAYLOAD_TABLE_OFFSETS},
        {"command past the end", [](SAMPLE& s) { s.Set(s.Record(1, 2), 1000); }, PAYLOAD_COMMAND_BOUNDS},
        {"command offset wraps", [](SAMPLE& s) { s.Set(s.Record(1, 1), 0xFFFFFFFFu); }, PAYLOAD_COMMAND_BOUNDS},
        {"command over the section table", [](SAMPLE& s) { s.Set(s.Record(1, 2), 8); }, PAYLOAD_COMMAND_BOUNDS},
        {"command is the trailer",
         [](SAMPLE& s) {
             // 71 - 8 = 63 is where the trailer starts.
             s.Set(s.Record(1, 1), uint32_t(s.bytes.size() - 8));
             // Eight bytes from 63 cover exactly the trailer, which is inside the payload but not
             // allowed as a command.
             s.Set(s.Record(1, 2), 8);
         },
         PAYLOAD_COMMAND_BOUNDS},
        {"command inside the archive", [](SAMPLE& s) { s.Set(s.Record(1, 1), 0); }, PAYLOAD_OK},
        {"empty command at the section table",
         [](SAMPLE& s) {
             // An empty command may sit exactly where the section table starts, because it covers
             // no byte of the table.
             s.Set(s.Record(1, 1), s.tableOffset);
             s.Set(s.Record(1, 2), 0);
         },
         PAYLOAD_OK},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        SAMPLE sample;
        row.damage(sample);
        PAYLOAD_LAYOUT layout;
        // Each row starts from a fresh sample, so one row's damage never carries over into the
        // next.
        EXPECT_EQ(sample.Read(&layout), row.error);
    }
}

TEST(PayloadLayout, SizeIsComparedAsSigned)
{
    // 2 GiB and more counts as too small; nothing is read.
    uint8_t few[8] = {0};
    PAYLOAD_LAYOUT layout;
    // Eight real bytes but a claimed size of 2 GiB: read as signed, that size is negative and
    // refused before anything is read.
    EXPECT_EQ(ReadPayloadLayout(few, 0x80000000u, &layout), PAYLOAD_TOO_SMALL);
    // A null buffer is refused with the same error, without being read.
    EXPECT_EQ(ReadPayloadLayout(nullptr, 100, &layout), PAYLOAD_TOO_SMALL);
}

TEST(PayloadLayout, OtherCommandTypesAreLeftToTheDriver)
{
    SAMPLE sample;
    // Type 7 is neither archive nor command, so the record is not checked and no command is set.
    sample.Set(sample.Record(1, 0), 7);
    sample.Set(sample.Record(1, 2), 0xFFFFFFFFu);  // bounds of an unused record do not matter
    PAYLOAD_LAYOUT layout;
    ASSERT_EQ(sample.Read(&layout), PAYLOAD_OK);
    EXPECT_EQ(layout.commandType, 7u);
    EXPECT_EQ(layout.command, nullptr);
}

TEST(PayloadPaths, OnlyPathsInsideTheWorkingFolderAreSafe)
{
    struct ROW {
        const char* path;
        bool posix;
        bool windows;
    };
    // The posix column applies the base rules: stay inside the working folder, with no parent
    // step, root, drive or share. The windows column also refuses stream colons, a last dot or
    // blank, device names, reserved characters and control bytes. ".." counts only as a whole
    // component, so "a..b" and "..." differ, and "console" is not a device.
    const ROW rows[] = {
        {".\\", true, true},
        {".\\data\\sub\\", true, true},
        {"data\\", true, true},
        {"", true, true},
        {".\\a..b\\", true, true},
        {"..\\", false, false},
        {".\\..\\", false, false},
        {".\\a\\..\\..\\", false, false},
        {"./../", false, false},
        {"\\etc\\", false, false},
        {"/etc/", false, false},
        {"\\\\server\\share\\", false, false},
        {"c:\\windows\\", false, false},
        {"c:relative\\", false, false},
        {".\\a:stream\\", true, false},
        {".\\. .\\", true, false},
        {".\\...\\", true, false},
        {".\\.\\", true, true},
        // Names Windows reads otherwise: devices, a dropped last dot or blank,
        // reserved characters and control bytes.
        {".\\con\\", true, false},
        {".\\sub\\Aux.txt\\", true, false},
        {".\\sub.\\", true, false},
        {".\\sub \\", true, false},
        {".\\a<b\\", true, false},
        {".\\a\x1f\\", true, false},
        {".\\console\\", true, true},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(IsSafeRelativePath(row.path, false), row.posix);
        EXPECT_EQ(IsSafeRelativePath(row.path, true), row.windows);
    }
}

TEST(PayloadPaths, FileNamesHaveNoDirectoryPart)
{
    struct ROW {
        const char* name;
        bool posix;
        bool windows;
    };
    // Under Windows rules COM1-COM9 and LPT1-LPT9 are refused with or without an extension, while
    // "com0" and "lpt10" pass. "\x7f" passes where "\x01" does not, and "..x" passes while "..."
    // and "a." do not.
    const ROW rows[] = {
        {"setup.exe", true, true},  {".hidden", true, true},   {"", false, false},    {".", false, false},
        {"..", false, false},       {"a\\b", false, false},    {"a/b", false, false}, {"file:ads", true, false},
        {"c:x", false, false},      {"...", true, false},      {"..x", true, true},   {"CON", true, false},
        {"nul.txt", true, false},   {"COM9.log", true, false}, {"lpt1", true, false}, {"conin$", true, false},
        {"CONOUT$.x", true, false}, {"con .txt", true, false}, {"com0", true, true},  {"lpt10", true, true},
        {"console", true, true},    {"a.", true, false},       {"a ", true, false},   {"a|b", true, false},
        {"a\"b", true, false},      {"a?", true, false},       {"a*", true, false},   {"a>b", true, false},
        {"a\x01", true, false},     {"\x7f", true, true},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsSafeFileName(row.name, false), row.posix);
        EXPECT_EQ(IsSafeFileName(row.name, true), row.windows);
    }
}

namespace {

// Builds a table with a 4-byte count, then for each text its length (text plus NUL), the text and
// the NUL. countDelta is added with uint32 wrap, so a row can claim more entries than it holds.
std::string DirectoryTable(const std::vector<std::string>& texts, int countDelta = 0)
{
    std::string table;
    uint8_t raw[4];
    PutU32(raw, uint32_t(texts.size()) + uint32_t(countDelta));
    table.append(reinterpret_cast<char*>(raw), 4);
    for (const std::string& text : texts) {
        PutU32(raw, uint32_t(text.size() + 1));
        table.append(reinterpret_cast<char*>(raw), 4);
        table.append(text);
        table.push_back('\0');
    }
    return table;
}

int ReadDirectories(const std::string& table, std::vector<std::string_view>* entries)
{
    return ReadDirectoryTable(reinterpret_cast<const uint8_t*>(table.data()), table.size(), true, entries);
}

// Overwrites only the count; the records after it stay as they were.
std::string WithCount(std::string table, uint32_t count)
{
    PutU32(reinterpret_cast<uint8_t*>(&table[0]), count);
    return table;
}

// One-record file table. The name is cut at FILE_NAME_SIZE, and offset and size are set so rows
// can place the member against an archive of 100 bytes.
std::string FileTable(uint32_t directory, const std::string& name, uint32_t offset, uint32_t size)
{
    std::string table(4 + FILE_RECORD_SIZE, '\0');
    uint8_t* raw = reinterpret_cast<uint8_t*>(&table[0]);
    PutU32(raw, 1);
    ARC_FILE_RECORD record;
    memset(&record, 0, sizeof record);
    record.directoryIndex = directory;
    memcpy(record.name, name.data(), std::min<size_t>(name.size(), FILE_NAME_SIZE));
    record.offset = offset;
    record.size = size;
    EncodeFileRecord(record, raw + 4);
    // raw + 8 is four bytes into the record; names that fill the field get 'n' over the whole
    // field after encoding.
    if (name.size() >= FILE_NAME_SIZE)
        memset(raw + 8, 'n', FILE_NAME_SIZE);  // no NUL anywhere in the field
    return table;
}

}  // namespace

TEST(PayloadTables, DirectoryTableEntriesMustFitAndBeSafe)
{
    std::vector<std::string_view> entries;
    std::string sound = DirectoryTable({".\\", ".\\a\\", ".\\a\\b\\"});
    ASSERT_EQ(ReadDirectories(sound, &entries), PAYLOAD_OK);
    EXPECT_EQ(entries, (std::vector<std::string_view>{".\\", ".\\a\\", ".\\a\\b\\"}));

    // A longer length than the text is fine: the reader moves on by it.
    std::string padded = DirectoryTable({".\\"});
    // The entry claims 6 bytes but holds only 3 (".\\" and NUL); the three extra NUL bytes
    // appended keep it inside the table.
    padded[4] = 6;
    padded.append("\0\0\0", 3);
    EXPECT_EQ(ReadDirectories(padded, &entries), PAYLOAD_OK);

    struct ROW {
        const char* label;
        std::string table;
        int error;
    };
    std::string zeroLength = DirectoryTable({".\\"});
    // A zero length leaves no room for even the NUL.
    zeroLength[4] = 0;
    std::string noNul = DirectoryTable({".\\"});
    // Bytes 0-3 are the count and 4-7 the length, so byte 10 is the NUL after ".\\".
    noNul[10] = 'x';
    std::string pastEnd = DirectoryTable({".\\"});
    pastEnd[4] = 100;
    // The cap is inclusive: a count of PAYLOAD_DIRECTORY_CAP + 1 is refused as too many, while
    // exactly the cap passes that check and fails only because entries are missing. A 2-byte table
    // cannot even hold its count.
    const ROW rows[] = {
        {"shorter than its count", std::string("\x01\x00", 2), PAYLOAD_DIRECTORY_TABLE},
        {"count larger than the entries", DirectoryTable({".\\"}, 1), PAYLOAD_DIRECTORY_TABLE},
        {"huge count", DirectoryTable({".\\"}, 0x7FFFFFFF), PAYLOAD_TOO_MANY_DIRECTORIES},
        {"count just over the cap", DirectoryTable({".\\"}, int(PAYLOAD_DIRECTORY_CAP)), PAYLOAD_TOO_MANY_DIRECTORIES},
        {"count at the cap, entries missing", DirectoryTable({".\\"}, int(PAYLOAD_DIRECTORY_CAP) - 1),
         PAYLOAD_DIRECTORY_TABLE},
        {"zero length", zeroLength, PAYLOAD_DIRECTORY_TABLE},
        {"text without NUL", noNul, PAYLOAD_DIRECTORY_TABLE},
        {"length past the end", pastEnd, PAYLOAD_DIRECTORY_TABLE},
        {"parent folder", DirectoryTable({".\\", ".\\..\\"}), PAYLOAD_UNSAFE_DIRECTORY},
        {"absolute", DirectoryTable({"\\tmp\\"}), PAYLOAD_UNSAFE_DIRECTORY},
        {"drive", DirectoryTable({"c:\\"}), PAYLOAD_UNSAFE_DIRECTORY},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(ReadDirectories(row.table, &entries), row.error);
    }
}

TEST(PayloadTables, FileRecordsMustPointInsideTheirTables)
{
    const std::vector<std::string_view> directories = {".\\", ".\\sub\\"};
    struct ROW {
        const char* label;
        std::string table;
        int error;
    };
    // The archive is 100 bytes: offset 90 with size 10 ends exactly at 100 and passes, while 95 +
    // 10 = 105 does not. 0xFFFFFFFF + 2 wraps in 32 bits and must still be caught. Index 2 is past
    // the two directories. The file cap is inclusive, like the directory cap.
    const ROW rows[] = {
        {"sound", FileTable(1, "setup.exe", 0, 10), PAYLOAD_OK},
        {"member ends at the archive end", FileTable(0, "a", 90, 10), PAYLOAD_OK},
        {"truncated record", FileTable(0, "a", 0, 1).substr(0, 200), PAYLOAD_FILE_TABLE},
        {"empty table", std::string(), PAYLOAD_FILE_TABLE},
        {"name without NUL", FileTable(0, std::string(FILE_NAME_SIZE, 'n'), 0, 1), PAYLOAD_FILE_TABLE},
        {"directory index out of range", FileTable(2, "a", 0, 1), PAYLOAD_DIRECTORY_INDEX},
        {"member past the archive", FileTable(0, "a", 95, 10), PAYLOAD_MEMBER_BOUNDS},
        {"member offset wraps", FileTable(0, "a", 0xFFFFFFFFu, 2), PAYLOAD_MEMBER_BOUNDS},
        {"parent name", FileTable(0, "..", 0, 1), PAYLOAD_UNSAFE_NAME},
        {"separator in name", FileTable(0, "..\\evil", 0, 1), PAYLOAD_UNSAFE_NAME},
        {"slash in name", FileTable(1, "../../evil", 0, 1), PAYLOAD_UNSAFE_NAME},
        {"stream name", FileTable(0, "a:b", 0, 1), PAYLOAD_UNSAFE_NAME},
        {"empty name", FileTable(0, "", 0, 1), PAYLOAD_UNSAFE_NAME},
        {"device name", FileTable(0, "prn.txt", 0, 1), PAYLOAD_UNSAFE_NAME},
        {"count over the cap", WithCount(FileTable(0, "a", 0, 1), PAYLOAD_FILE_CAP + 1), PAYLOAD_TOO_MANY_FILES},
        {"count at the cap, records missing", WithCount(FileTable(0, "a", 0, 1), PAYLOAD_FILE_CAP), PAYLOAD_FILE_TABLE},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        // Arguments: the table bytes, the directory texts, an archive size of 100, and Windows
        // rules.
        EXPECT_EQ(CheckFileTable(reinterpret_cast<const uint8_t*>(row.table.data()), row.table.size(), directories, 100,
                                 true),
                  row.error);
    }
}

TEST(PayloadTables, JoinedPathIsCheckedToo)
{
    // A directory text without its trailing backslash joins the name
    // directly: "." followed by "." would name the parent folder.
    const std::vector<std::string_view> directories = {"."};
    const std::string table = FileTable(0, ".", 0, 1);
    EXPECT_EQ(CheckFileTable(reinterpret_cast<const uint8_t*>(table.data()), table.size(), directories, 100, false),
              PAYLOAD_UNSAFE_NAME);
    // "x\\." joined with ".x" gives "x\\..x", whose last part "..x" is a legal name, so the join
    // alone does not refuse it.
    const std::string dotted = FileTable(0, ".x", 0, 1);
    EXPECT_EQ(CheckFileTable(reinterpret_cast<const uint8_t*>(dotted.data()), dotted.size(), {"x\\."}, 100, false),
              PAYLOAD_OK);
}

namespace {

// A file table of several records (directory index, name), members empty.
std::string Files(const std::vector<std::pair<uint32_t, std::string>>& files)
{
    // Every record keeps offset and size 0, so only names and directory indices are tested.
    std::string table(4 + files.size() * FILE_RECORD_SIZE, '\0');
    PutU32(reinterpret_cast<uint8_t*>(&table[0]), uint32_t(files.size()));
    for (size_t i = 0; i < files.size(); ++i) {
        ARC_FILE_RECORD record;
        memset(&record, 0, sizeof record);
        record.directoryIndex = files[i].first;
        memcpy(record.name, files[i].second.data(), files[i].second.size());
        EncodeFileRecord(record, reinterpret_cast<uint8_t*>(&table[4 + i * FILE_RECORD_SIZE]));
    }
    return table;
}

// Uses an archive size of 100 and passes nullptr for the argument before failed; failed receives
// the record at fault.
int CheckFiles(const std::vector<std::string_view>& directories, const std::string& table, bool windowsRules,
               uint64_t* failed = nullptr)
{
    return CheckFileTable(reinterpret_cast<const uint8_t*>(table.data()), table.size(), directories, 100, windowsRules,
                          nullptr, failed);
}

}  // namespace

TEST(PayloadTables, PathsAndNamesFitTheTarget)
{
    const std::string name255(255, 'n'), name256(256, 'n');
    std::string deepest;  // 4095 characters
    // "abcd\\" is 5 characters and 5 × 819 = 4095, so the loop ends at exactly 4095 and the append
    // below adds nothing.
    while (deepest.size() + 5 <= 4095)
        deepest += "abcd\\";
    deepest.append(4095 - deepest.size(), 'e');
    struct ROW {
        const char* label;
        std::string entry;
        int posix;
        int windows;
    };
    // Under Windows rules the entry itself may be 256 characters: 2 + 100 + 1 + 152 + 1 passes and
    // one more 'b' fails. POSIX rules limit one name to 255 and the whole path to 4095, and "past
    // it" is 4097.
    const ROW rows[] = {
        {"a name of 255", ".\\" + name255 + "\\", PAYLOAD_OK, PAYLOAD_PATH_TOO_LONG},
        {"a name of 256", ".\\" + name256 + "\\", PAYLOAD_PATH_TOO_LONG, PAYLOAD_PATH_TOO_LONG},
        {"Windows' longest path", ".\\" + std::string(100, 'a') + "\\" + std::string(152, 'b') + "\\", PAYLOAD_OK,
         PAYLOAD_OK},
        {"one more", ".\\" + std::string(100, 'a') + "\\" + std::string(153, 'b') + "\\", PAYLOAD_OK,
         PAYLOAD_PATH_TOO_LONG},
        {"Linux' longest path", deepest, PAYLOAD_OK, PAYLOAD_PATH_TOO_LONG},
        {"past it", deepest + "a\\", PAYLOAD_PATH_TOO_LONG, PAYLOAD_PATH_TOO_LONG},
    };
    std::vector<std::string_view> entries;
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string table = DirectoryTable({".\\", row.entry});
        EXPECT_EQ(ReadDirectoryTable(reinterpret_cast<const uint8_t*>(table.data()), table.size(), false, &entries),
                  row.posix);
        EXPECT_EQ(ReadDirectoryTable(reinterpret_cast<const uint8_t*>(table.data()), table.size(), true, &entries),
                  row.windows);
    }
    // A file's path counts its folder and its name.
    const std::string folder = ".\\" + std::string(200, 'd') + "\\";
    // The folder text is 2 + 200 + 1 = 203 characters, so a 53-character name gives 256 and
    // passes. 54 gives 257, which only Windows rules refuse.
    EXPECT_EQ(CheckFiles({".\\", folder}, Files({{1, std::string(53, 'f')}}), true), PAYLOAD_OK);
    EXPECT_EQ(CheckFiles({".\\", folder}, Files({{1, std::string(54, 'f')}}), true), PAYLOAD_PATH_TOO_LONG);
    EXPECT_EQ(CheckFiles({".\\", folder}, Files({{1, std::string(54, 'f')}}), false), PAYLOAD_OK);
}

TEST(PayloadTables, NamesTheTargetTakesForOneEntry)
{
    using FILES = std::vector<std::pair<uint32_t, std::string>>;
    struct ROW {
        const char* label;
        std::vector<std::string_view> directories;
        FILES files;
        int posix;
        int windows;
        uint64_t failed;  // the record at fault
    };
    const std::vector<std::string_view> plain = {".\\", ".\\sub\\"};
    // POSIX rules refuse only a file taking an existing folder's exact name. Windows rules also
    // fold case, join folder spellings such as ".\\.\\d\\" with ".\\d\\", and refuse an 8.3 short
    // name of an existing long name. A "~1" name with no long name it could stand for passes.
    const ROW rows[] = {
        {"distinct names", plain, FILES{{0, "a"}, {0, "b"}, {1, "a"}}, PAYLOAD_OK, PAYLOAD_OK, 0},
        {"a file named like a folder", plain, FILES{{0, "b"}, {0, "sub"}}, PAYLOAD_NAME_CLASH, PAYLOAD_NAME_CLASH, 1},
        {"a file named like a folder but for case", plain, FILES{{0, "SUB"}}, PAYLOAD_OK, PAYLOAD_NAME_CLASH, 0},
        {"one name twice", plain, FILES{{1, "a"}, {1, "a"}}, PAYLOAD_OK, PAYLOAD_NAME_CLASH, 1},
        {"names differing in case", plain, FILES{{0, "Readme"}, {0, "README"}}, PAYLOAD_OK, PAYLOAD_NAME_CLASH, 1},
        {"one folder in two spellings",
         {".\\", ".\\Sub\\", ".\\sub\\", ".\\.\\Sub\\"},
         FILES{{1, "a"}, {2, "a"}, {3, "b"}},
         PAYLOAD_OK,
         PAYLOAD_NAME_CLASH,
         1},
        {"the same folder listed twice",
         {".\\", ".\\d\\", ".\\.\\d\\"},
         FILES{{1, "a"}, {2, "a"}},
         PAYLOAD_OK,
         PAYLOAD_NAME_CLASH,
         1},
        {"a short name beside its long name", plain, FILES{{0, "LongFileName.txt"}, {0, "LONGFI~1.TXT"}}, PAYLOAD_OK,
         PAYLOAD_NAME_CLASH, 2},
        {"a short name beside a long folder name",
         {".\\", ".\\Program Files\\"},
         FILES{{0, "progra~1"}},
         PAYLOAD_OK,
         PAYLOAD_NAME_CLASH,
         1},
        {"a hashed short name", plain, FILES{{0, "verylongname.text"}, {0, "VE1A2B~1.TEX"}}, PAYLOAD_OK,
         PAYLOAD_NAME_CLASH, 2},
        {"a short name alone", plain, FILES{{0, "A~1.TXT"}, {1, "alphabetical.txt"}}, PAYLOAD_OK, PAYLOAD_OK, 0},
        {"a short name beside another long name", plain, FILES{{0, "A~1.TXT"}, {0, "zebra_long_name.txt"}}, PAYLOAD_OK,
         PAYLOAD_OK, 0},
        {"a short name beside a short-form name", plain, FILES{{0, "LONG~1"}, {0, "LONG.TXT"}}, PAYLOAD_OK, PAYLOAD_OK,
         0},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        // Starting at 99 makes sure the check really writes failed instead of leaving a value that
        // matches by chance.
        uint64_t failed = 99;
        EXPECT_EQ(CheckFiles(row.directories, Files(row.files), false), row.posix);
        EXPECT_EQ(CheckFiles(row.directories, Files(row.files), true, &failed), row.windows);
        if (row.windows != PAYLOAD_OK) {
            EXPECT_EQ(failed, row.failed);
        }
    }
}

TEST(PayloadTables, FoldersAreFoundByTheirNames)
{
    // Folders whose parent text is not in the list, such as ".\\x\\" for ".\\x\\y\\", get
    // FOLDER_PARENT_MISSING.
    const std::vector<std::string_view> entries = {".\\",          ".\\a\\",    ".\\A\\", ".\\x\\y\\",
                                                   ".\\x\\y\\z\\", ".\\a\\b\\", ".\\.\\"};
    struct ROW {
        bool windows;
        std::vector<PAYLOAD_FOLDER> expected;
    };
    // Each found folder names its first equal entry (same), its parent entry and whether it is the
    // root. Only Windows rules merge ".\\A\\" into entry 1. ".\\.\\" is marked as root but keeps
    // its own index as same.
    const ROW rows[] = {
        {false,
         {{0, FOLDER_PARENT_ROOT, true},
          {1, FOLDER_PARENT_ROOT, false},
          {2, FOLDER_PARENT_ROOT, false},
          {3, FOLDER_PARENT_MISSING, false},
          {4, 3, false},
          {5, 1, false},
          {6, FOLDER_PARENT_ROOT, true}}},
        {true,
         {{0, FOLDER_PARENT_ROOT, true},
          {1, FOLDER_PARENT_ROOT, false},
          {1, FOLDER_PARENT_ROOT, false},
          {3, FOLDER_PARENT_MISSING, false},
          {4, 3, false},
          {5, 1, false},
          {6, FOLDER_PARENT_ROOT, true}}},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.windows ? "Windows rules" : "POSIX rules");
        PAYLOAD_NAMES names(row.windows);
        std::vector<PAYLOAD_FOLDER> found;
        names.AddFolders(entries, &found);
        ASSERT_EQ(found.size(), row.expected.size());
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].same, row.expected[i].same) << i;
            EXPECT_EQ(found[i].parent, row.expected[i].parent) << i;
            EXPECT_EQ(found[i].isRoot, row.expected[i].isRoot) << i;
        }
    }
}

namespace {

// A gzip header with the given flag byte and extra field (XLEN and the
// subfields follow the fixed ten bytes), then a little deflate data.
std::string GzipHeader(uint8_t flags, const std::string& extra)
{
    // Ten fixed bytes: the two magic bytes, method 8, the flags, four zero time bytes, then one
    // byte each for XFL and OS. With FEXTRA, XLEN follows as two little-endian bytes and then the
    // field.
    std::string header = {'\x1F', '\x8B', '\x08', char(flags), 0, 0, 0, 0, 4, 10};
    if (flags & GZIP_FLAG_EXTRA) {
        header += char(extra.size() & 0xFF);
        header += char(extra.size() >> 8);
        header += extra;
    }
    return header + std::string("\x03\x00", 2);
}

// One subfield: its two ID bytes, a two-byte little-endian length, then its data.
std::string Subfield(char si1, char si2, const std::string& data)
{
    return std::string{si1, si2, char(data.size() & 0xFF), char(data.size() >> 8)} + data;
}

}  // namespace

TEST(PayloadExtension, SubfieldsAreFoundOnlyInsideAWholeExtraField)
{
    const std::string mode = Subfield('A', 'u', std::string("\xED\x81\x00\x00", 4));  // 0100755
    const std::string other = Subfield('Z', 'z', "skip me");
    const std::string whole = GzipHeader(GZIP_FLAG_EXTRA, other + mode);
    struct ROW {
        const char* label;
        std::string member;
        uint64_t size;  // 0: the member's own
        bool found;
    };
    std::string xlenTooLong = whole;
    // Byte 10 is XLEN's low byte; setting it to the whole member's length makes the field reach
    // past the end.
    xlenTooLong[10] = char(whole.size());  // XLEN past the member's end
    // Keeps the first subfield's ID but gives it length 255, more than the field holds, so the
    // 'A','u' after it cannot be reached.
    std::string fieldTooLong = GzipHeader(GZIP_FLAG_EXTRA, other.substr(0, 2) + std::string("\xFF\x00", 2) + mode);
    // In "extra field cut by the member size", 12 + other.size() + 6 stops two bytes into the
    // mode's data: 10 fixed bytes, 2 XLEN bytes, the other subfield, then 4 header and 2 data
    // bytes of the mode.
    const ROW rows[] = {
        {"after another subfield", whole, 0, true},
        {"first and only", GzipHeader(GZIP_FLAG_EXTRA, mode), 0, true},
        {"no FEXTRA flag", GzipHeader(0, ""), 0, false},
        {"flag set, other subfields only", GzipHeader(GZIP_FLAG_EXTRA, other), 0, false},
        {"empty extra field", GzipHeader(GZIP_FLAG_EXTRA, ""), 0, false},
        {"extra field cut by the member size", whole, 12 + other.size() + 6, false},
        {"XLEN beyond the member", xlenTooLong, 0, false},
        {"a subfield longer than the field", fieldTooLong, 0, false},
        {"stored bytes, not gzip", "#!/bin/sh\nexit 0\n", 0, false},
        {"too short for a header", std::string("\x1F\x8B\x08\x04", 4), 0, false},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        const uint8_t* data = nullptr;
        uint16_t length = 0;
        // A size of 0 in a row means the member's full length.
        const uint64_t size = row.size ? row.size : row.member.size();
        EXPECT_EQ(FindGzipSubfield(reinterpret_cast<const uint8_t*>(row.member.data()), size, 'A', 'u', &data, &length),
                  row.found);
        // MemberUnixMode gives the mode found in the 'A','u' subfield, and 0 wherever the search
        // fails.
        EXPECT_EQ(MemberUnixMode(reinterpret_cast<const uint8_t*>(row.member.data()), size), row.found ? 0100755u : 0u);
        if (row.found) {
            EXPECT_EQ(length, 4u);
            EXPECT_EQ(GetU32(data), 0100755u);
        }
    }
}

TEST(PayloadExtension, NameEncodingMarker)
{
    // Only an 'A','n' subfield holding NAME_ENCODING_UTF8 counts. Another value (7), or a header
    // with only an 'A','u' subfield, gives false.
    const std::string marked =
        GzipHeader(GZIP_FLAG_EXTRA, Subfield('A', 'n', std::string(1, char(NAME_ENCODING_UTF8))));
    const std::string other = GzipHeader(GZIP_FLAG_EXTRA, Subfield('A', 'n', std::string(1, '\x07')));
    const std::string mode = GzipHeader(GZIP_FLAG_EXTRA, Subfield('A', 'u', std::string(4, '\0')));
    EXPECT_TRUE(MemberNamesAreUtf8(reinterpret_cast<const uint8_t*>(marked.data()), marked.size()));
    EXPECT_FALSE(MemberNamesAreUtf8(reinterpret_cast<const uint8_t*>(other.data()), other.size()));
    EXPECT_FALSE(MemberNamesAreUtf8(reinterpret_cast<const uint8_t*>(mode.data()), mode.size()));
}
