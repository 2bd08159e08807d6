// The installer build's payload writer: the documented example byte for
// byte, the stored-or-compressed choice, and what the reader makes of it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "payload.h"
#include "payload_writer.h"
#include "stored_gzip.h"

namespace {

// Four bytes of a value in the payload's byte order, as PutU32 writes them.
std::string U32(uint32_t value)
{
    uint8_t bytes[4];
    PutU32(bytes, value);
    return std::string(reinterpret_cast<char*>(bytes), 4);
}

// Inflates a complete gzip stream with zlib, chunk by chunk (16 + MAX_WBITS selects the gzip
// wrapper); the test fails unless the stream ends and no bytes follow it.
std::string Gunzip(const std::string& stream)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
    std::string out;
    char chunk[4096];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = uInt(stream.size());
    int status;
    do {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        status = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
    } while (status == Z_OK);
    EXPECT_EQ(status, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip stream";
    inflateEnd(&z);
    return out;
}

// The bytes of a member written as a gzip stream of stored blocks; fails
// the test when the member is in any other form.
std::string Unstore(const std::string& member)
{
    std::string out;
    // ReadStoredGzip hands the stored bytes to the callback, which appends them to out through the
    // context pointer.
    const int result = ReadStoredGzip(
        reinterpret_cast<const uint8_t*>(member.data()), member.size(),
        [](void* context, const void* data, size_t size) {
            static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
            return true;
        },
        &out);
    EXPECT_EQ(result, STORED_GZIP_OK);
    // Checks the project's reader against zlib on the same member.
    EXPECT_EQ(Gunzip(member), out) << "zlib reads the same bytes";
    return out;
}

// Writes a payload into memory; returns whether the writer succeeded.
bool TryWrite(const PACK_TREE& tree, const PACK_OPTIONS& options, std::string* payload, std::string* error)
{
    char* buffer = nullptr;
    size_t size = 0;
    // open_memstream grows a malloc'd buffer as the writer writes; buffer and size hold the result
    // only after fclose, hence the order below.
    FILE* memory = open_memstream(&buffer, &size);
    PACK_STATS stats;
    const bool written = WritePayload(tree, options, memory, &stats, error);
    fclose(memory);
    payload->assign(buffer, size);
    free(buffer);
    return written;
}

std::string Write(const PACK_TREE& tree, const PACK_OPTIONS& options)
{
    std::string payload, error;
    // On failure the writer's error text is reported, and whatever bytes were written are still
    // returned.
    EXPECT_TRUE(TryWrite(tree, options, &payload, &error)) << error;
    return payload;
}

// Each time has distinct low and high words, so a swapped half or a wrong time field shows in the
// bytes.
const ARC_TIME CREATED = {0x11111111, 0x01D00000};
const ARC_TIME ACCESSED = {0x22222222, 0x01D00001};
const ARC_TIME WRITTEN = {0x33333333, 0x01D00002};

// Every file gets the same times and attributes, so records differ only in folder, name, place,
// size and form.
PACK_FILE MakeFile(const std::string& name, const std::string& content, uint32_t directory = 0)
{
    PACK_FILE file;
    file.directoryIndex = directory;
    file.name = name;
    file.content = content;
    file.size = content.size();
    file.creation = CREATED;
    file.access = ACCESSED;
    file.write = WRITTEN;
    file.attributes = 0x21;
    return file;
}

}  // namespace

// One directory, one stored 3-byte file a.txt and the command a.exe of type 3:
// the stored file is a gzip stream of one stored block.
TEST(PayloadWriter, WorkedExampleByteForByte)
{
    PACK_TREE tree;
    tree.directories = {".\\"};
    tree.files = {MakeFile("a.txt", "xyz")};
    tree.files[0].forceStored = true;  // deflate would make it 23 bytes, 3 fewer
    PACK_OPTIONS options;
    options.hasCommand = true;
    options.command = "a.exe";
    options.commandType = SECTION_COMMAND_WAIT;
    const std::string payload = Write(tree, options);

    // One folder: U32(1), U32(3) and the three bytes of ".\" with its terminator, 4 + 4 + 3 = 11
    // bytes.
    const std::string directoryTable = U32(1) + U32(3) + std::string(".\\\0", 3);
    ASSERT_EQ(directoryTable.size(), 11u);
    std::string name("a.txt");
    name.resize(FILE_NAME_SIZE, '\0');
    // The stored member: the fixed gzip header, one stored block holding the three bytes, then the
    // gzip trailer of CRC-32 and length.
    const std::string member = std::string(reinterpret_cast<const char*>(GZIP_HEADER), sizeof GZIP_HEADER) +
                               std::string("\x01\x03\x00\xFC\xFF", 5) + "xyz" + U32(0xEB8EBA67) /* CRC-32 of xyz */ +
                               U32(3);
    // The member is 26 bytes; the 5 + 3 + 4 + 4 bytes after the header leave 10 for GZIP_HEADER.
    const uint32_t M = 26;
    // Folder index 0, the name padded to FILE_NAME_SIZE, then 0 and M for the member's place and
    // length, 1 for a gzip member, the three times as low then high words, and the attributes.
    const std::string record = U32(0) + name + U32(0) + U32(M) + U32(1) + U32(CREATED.low) + U32(CREATED.high) +
                               U32(ACCESSED.low) + U32(ACCESSED.high) + U32(WRITTEN.low) + U32(WRITTEN.high) +
                               U32(0x21);
    ASSERT_EQ(record.size(), FILE_RECORD_SIZE);
    const std::string fileTable = U32(1) + record;
    // A 4-byte count plus one record makes 304, so a record is 300 bytes.
    ASSERT_EQ(fileTable.size(), 304u);

    // The tables are deflated at level 9 into their own members, so their sizes D and F are taken
    // from GzipBytes rather than written out.
    const std::string directoryMember = GzipBytes(directoryTable, 9);
    const std::string fileMember = GzipBytes(fileTable, 9);
    const uint32_t D = uint32_t(directoryMember.size()), F = uint32_t(fileMember.size());
    // A counts the file's member, both table members and the three words after them (12 bytes);
    // the reader reports it as archiveSize.
    const uint32_t A = 12 + M + D + F;
    // The command a.exe sits at offset A, right after the archive; the words after it refer back
    // to A and to A + 5, the end of its five bytes.
    const std::string expected = member + directoryMember + fileMember + U32(1068) + U32(M) + U32(M + D) + "a.exe" +
                                 U32(2) + U32(1) + U32(0) + U32(A) + U32(3) + U32(A) + U32(5) + U32(A + 5) + U32(6810);
    // After the archive come the five bytes of a.exe and nine 4-byte words: 5 + 36 = 41.
    ASSERT_EQ(payload.size(), A + 41);
    EXPECT_EQ(payload, expected);

    // Both table members carry the fixed header and inflate to the tables.
    EXPECT_EQ(0, memcmp(directoryMember.data(), GZIP_HEADER, sizeof GZIP_HEADER));
    EXPECT_EQ(0, memcmp(fileMember.data(), GZIP_HEADER, sizeof GZIP_HEADER));
    EXPECT_EQ(Gunzip(directoryMember), directoryTable);
    EXPECT_EQ(Gunzip(fileMember), fileTable);

    // And the reader finds everything where the example says.
    PAYLOAD_LAYOUT layout;
    ASSERT_EQ(ReadPayloadLayout(reinterpret_cast<const uint8_t*>(payload.data()), uint32_t(payload.size()), &layout),
              PAYLOAD_OK);
    // Two sections when a command is given; the next test, which has none, reads 1.
    EXPECT_EQ(layout.sectionCount, 2);
    EXPECT_EQ(layout.archiveSize, A);
    EXPECT_EQ(layout.directoryTableOffset, M);
    EXPECT_EQ(layout.fileTableOffset, M + D);
    EXPECT_EQ(layout.commandType, SECTION_COMMAND_WAIT);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(layout.command), layout.commandSize), "a.exe");
}

TEST(PayloadWriter, CompressesOnlyWhenDeflateMakesTheMemberSmaller)
{
    // A run of one byte shrinks under deflate; the bytes made below do not, so the writer stores
    // them.
    const std::string compressible(5000, 'a');
    std::string random;
    uint32_t seed = 12345;
    for (int i = 0; i < 5000; ++i) {
        // A 32-bit linear congruential step whose top byte is the output, so the same seed always
        // gives the same 5000 bytes.
        seed = seed * 1103515245u + 12345u;
        random.push_back(char(seed >> 24));
    }
    PACK_TREE tree;
    tree.directories = {".\\", ".\\sub\\"};
    tree.files = {MakeFile("text.txt", compressible), MakeFile("noise.bin", random, 1), MakeFile("empty", "", 1)};
    // Default options give no command, so the layout reads commandType 0 and one section.
    const std::string payload = Write(tree, PACK_OPTIONS());

    PAYLOAD_LAYOUT layout;
    ASSERT_EQ(ReadPayloadLayout(reinterpret_cast<const uint8_t*>(payload.data()), uint32_t(payload.size()), &layout),
              PAYLOAD_OK);
    EXPECT_EQ(layout.sectionCount, 1);
    EXPECT_EQ(layout.commandType, 0u);
    const std::string fileTable =
        Gunzip(std::string(reinterpret_cast<const char*>(layout.FileMember()), layout.FileMemberSize()));
    const std::string directoryTable =
        Gunzip(std::string(reinterpret_cast<const char*>(layout.DirectoryMember()), layout.DirectoryMemberSize()));
    std::vector<std::string_view> directories;
    ASSERT_EQ(ReadDirectoryTable(reinterpret_cast<const uint8_t*>(directoryTable.data()), directoryTable.size(), true,
                                 &directories),
              PAYLOAD_OK);
    EXPECT_EQ(directories, (std::vector<std::string_view>{".\\", ".\\sub\\"}));
    ASSERT_EQ(CheckFileTable(reinterpret_cast<const uint8_t*>(fileTable.data()), fileTable.size(), directories,
                             layout.archiveSize, true),
              PAYLOAD_OK);

    enum FORM { DEFLATED, STORED_BLOCKS, NO_MEMBER };
    struct EXPECTED {
        const char* name;
        const std::string& content;
        FORM form;
    };
    const std::string none;
    // One file for each outcome, in tree order, which the file table keeps.
    const EXPECTED rows[] = {
        {"text.txt", compressible, DEFLATED}, {"noise.bin", random, STORED_BLOCKS}, {"empty", none, NO_MEMBER}};
    // The file table starts with a 4-byte record count, and FILE_RECORD_SIZE bytes per record
    // follow, hence 4 + i * FILE_RECORD_SIZE below.
    ASSERT_EQ(GetU32(reinterpret_cast<const uint8_t*>(fileTable.data())), 3u);
    uint32_t expectedOffset = 0;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(rows[i].name);
        ARC_FILE_RECORD record;
        DecodeFileRecord(reinterpret_cast<const uint8_t*>(fileTable.data()) + 4 + i * FILE_RECORD_SIZE, &record);
        EXPECT_STREQ(record.name, rows[i].name);
        EXPECT_EQ(record.compressed != 0, rows[i].form != NO_MEMBER) << "every file with bytes has a gzip member";
        // Members lie end to end from offset 0, so each offset is the sum of the sizes before it;
        // the empty file, with no member, sits at text.txt's size plus noise.bin's.
        EXPECT_EQ(record.offset, expectedOffset) << "members follow each other from archive offset 0";
        // The member's bytes are cut straight from the archive at the record's offset and size.
        const std::string member(reinterpret_cast<const char*>(layout.archive) + record.offset, record.size);
        switch (rows[i].form) {
        case DEFLATED:
            EXPECT_EQ(Gunzip(member), rows[i].content);
            // Deflate is kept only when it is shorter than the content.
            EXPECT_LT(member.size(), rows[i].content.size());
            EXPECT_EQ(0, memcmp(member.data(), GZIP_HEADER, sizeof GZIP_HEADER));
            break;
        case STORED_BLOCKS:
            EXPECT_EQ(Unstore(member), rows[i].content);
            // A stored member's length depends only on the content's length, which StoredGzipSize
            // turns into it.
            EXPECT_EQ(member.size(), StoredGzipSize(rows[i].content.size()));
            break;
        // Size 0 and compressed 0: the file takes no archive bytes at all.
        case NO_MEMBER: EXPECT_EQ(member, ""); break;
        }
        expectedOffset += record.size;
    }
}

TEST(PayloadWriter, LevelZeroStoresEveryFile)
{
    PACK_TREE tree;
    tree.directories = {".\\"};
    tree.files = {MakeFile("text.txt", std::string(5000, 'a'))};
    PACK_OPTIONS options;
    options.level = 0;
    const std::string payload = Write(tree, options);
    // The only file's member starts the payload, so its first StoredGzipSize(5000) bytes are cut
    // off and read back as stored blocks.
    EXPECT_EQ(Unstore(payload.substr(0, size_t(StoredGzipSize(5000)))), std::string(5000, 'a'));
}

TEST(PayloadWriter, RefusesNamesThatCannotLiveInThePayload)
{
    struct ROW {
        const char* name;
        bool windows;
    };
    // The first two names are refused even without windowsTarget; the last three are tried with it
    // set.
    const ROW rows[] = {{"a\\b", false}, {"..", false}, {"a:b", true}, {"a?b", true}, {"trailing.", true}};
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.name);
        PACK_TREE tree;
        tree.directories = {".\\"};
        tree.files = {MakeFile(row.name, "x")};
        PACK_OPTIONS options;
        options.windowsTarget = row.windows;
        std::string payload, error;
        EXPECT_FALSE(TryWrite(tree, options, &payload, &error));
        EXPECT_FALSE(error.empty());
    }
    PACK_TREE tree;
    tree.directories = {".\\"};
    // 256 characters, one over the 255 the error is expected to name.
    tree.files = {MakeFile(std::string(256, 'n'), "x")};
    std::string payload, error;
    EXPECT_FALSE(TryWrite(tree, PACK_OPTIONS(), &payload, &error));
    EXPECT_NE(error.find("255"), std::string::npos) << error;
}

TEST(PayloadWriter, SameBytesWhateverTheThreadCount)
{
    PACK_TREE tree;
    tree.directories = {".\\", ".\\a\\"};
    uint32_t seed = 7;
    for (int i = 0; i < 60; ++i) {
        std::string content;
        // Lengths step by 977 modulo 20000, so i = 0 gives an empty file; when i is divisible by 3
        // the bytes cover the full range, otherwise they are letters a to p.
        const int length = (i * 977) % 20000;
        for (int k = 0; k < length; ++k) {
            seed = seed * 1103515245u + 12345u;
            content.push_back(i % 3 ? char('a' + (seed >> 28)) : char(seed >> 24));
        }
        // The files alternate between the two folders.
        tree.files.push_back(MakeFile("f" + std::to_string(i), content, uint32_t(i % 2)));
    }
    PACK_OPTIONS one;
    one.threads = 1;
    PACK_OPTIONS many;
    many.threads = 8;
    const std::string first = Write(tree, one);
    // Written twice with 8 threads, so a byte order that depended on scheduling would have two
    // chances to show.
    EXPECT_EQ(Write(tree, many), first);
    EXPECT_EQ(Write(tree, many), first);
}

// Bytes that deflate shrinks (words from a small vocabulary) or cannot.
std::string Pseudorandom(size_t size, uint32_t seed, bool text)
{
    // Eight words, one chosen by the top three bits of each state.
    static const char* const WORDS[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ", "eta ", "theta "};
    std::string out;
    out.reserve(size + 8);
    while (out.size() < size) {
        seed = seed * 1103515245u + 12345u;
        if (text)
            out += WORDS[seed >> 29];
        else
            out.push_back(char(seed >> 24));
    }
    // The last word may go past size; trimming leaves exactly size bytes.
    out.resize(size);
    return out;
}

// Large members are deflated in blocks on several threads and joined into
// one gzip stream: the bytes do not depend on the thread count, the stream
// inflates to the file in one piece, and a large incompressible member is
// stored after all (written over in place, also in a real file).
TEST(PayloadWriter, LargeMembersAreOneStreamWhateverTheThreadCount)
{
    const std::string text = Pseudorandom((3u << 20) + 12345, 1, true);  // four blocks, the last one short
    const std::string exact = Pseudorandom(2u << 20, 2, true);           // exactly two blocks
    const std::string noise = Pseudorandom((2u << 20) + 1, 3, false);    // stored after all
    PACK_TREE tree;
    tree.directories = {".\\"};
    tree.files = {MakeFile("text.txt", text), MakeFile("noise.bin", noise), MakeFile("exact.txt", exact),
                  MakeFile("small.txt", "small")};
    PACK_OPTIONS one;
    one.threads = 1;
    const std::string first = Write(tree, one);
    // Every thread count must give the bytes a single thread writes, including 3, which does not
    // divide four blocks evenly.
    for (unsigned threads : {2u, 3u, 8u}) {
        PACK_OPTIONS options;
        options.threads = threads;
        EXPECT_EQ(Write(tree, options), first) << threads << " threads";
    }

    // Through a real file as well: the abandoned stream of noise.bin must
    // not leave bytes behind the payload's end.
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    PACK_STATS stats;
    std::string error;
    PACK_OPTIONS options;
    options.threads = 4;
    // Writes to a real FILE, so a member that is written and then replaced by its stored form is
    // checked on disk and not only in memory.
    ASSERT_TRUE(WritePayload(tree, options, file, &stats, &error)) << error;
    // The 100 spare bytes let fread reveal any bytes written past the payload's end; the resize
    // keeps only what was read.
    std::string onDisk(first.size() + 100, '\0');
    rewind(file);
    onDisk.resize(fread(&onDisk[0], 1, onDisk.size(), file));
    fclose(file);
    EXPECT_EQ(onDisk, first);

    PAYLOAD_LAYOUT layout;
    ASSERT_EQ(ReadPayloadLayout(reinterpret_cast<const uint8_t*>(first.data()), uint32_t(first.size()), &layout),
              PAYLOAD_OK);
    const std::string fileTable =
        Gunzip(std::string(reinterpret_cast<const char*>(layout.FileMember()), layout.FileMemberSize()));
    // small.txt is left out; the first three files are checked in tree order.
    const std::string* contents[] = {&text, &noise, &exact};
    for (size_t i = 0; i < 3; ++i) {
        ARC_FILE_RECORD record;
        DecodeFileRecord(reinterpret_cast<const uint8_t*>(fileTable.data()) + 4 + i * FILE_RECORD_SIZE, &record);
        SCOPED_TRACE(record.name);
        const std::string member(reinterpret_cast<const char*>(layout.archive) + record.offset, record.size);
        // Every file with bytes has a gzip member, the stored one included.
        EXPECT_NE(record.compressed, 0u);
        // Index 1 is noise.bin, which is stored after all.
        if (i != 1) {
            EXPECT_EQ(Gunzip(member), *contents[i]) << "one gzip stream, nothing after it";
            // The word text shrinks to less than half its length.
            EXPECT_LT(member.size(), contents[i]->size() / 2);
        } else {
            EXPECT_EQ(Unstore(member), *contents[i]) << "stored blocks over several block lengths";
        }
    }
}

TEST(PayloadWriter, RefusesAPayloadOverItsLimit)
{
    PACK_TREE tree;
    tree.directories = {".\\"};
    std::string random;
    uint32_t seed = 99;
    for (int i = 0; i < 10000; ++i) {
        seed = seed * 1103515245u + 12345u;
        random.push_back(char(seed >> 24));
    }
    tree.files = {MakeFile("a.bin", random), MakeFile("b.bin", random)};
    PACK_OPTIONS options;
    // A small limit makes the size check fail without writing gigabytes; the message checked below
    // still speaks of 2 GiB.
    options.payloadLimit = 15000;
    std::string payload, error;
    EXPECT_FALSE(TryWrite(tree, options, &payload, &error));
    EXPECT_NE(error.find("2 GiB"), std::string::npos) << error;
}

TEST(PayloadWriter, StorePatternsAndForcedStoring)
{
    EXPECT_TRUE(MatchesAny({"*.bin"}, "data/x.bin"));
    EXPECT_TRUE(MatchesAny({"data/*"}, "data/x.bin"));
    EXPECT_FALSE(MatchesAny({"data/*"}, "data/sub/x.bin")) << "a * does not cross folders in a path pattern";
    EXPECT_TRUE(MatchesAny({"x.bin"}, "data/sub/x.bin")) << "a bare name matches in any folder";
    EXPECT_FALSE(MatchesAny({}, "x"));

    PACK_TREE tree;
    tree.directories = {".\\"};
    tree.files = {MakeFile("text.txt", std::string(5000, 'a'))};
    tree.files[0].forceStored = true;
    const std::string payload = Write(tree, PACK_OPTIONS());
    EXPECT_EQ(Unstore(payload.substr(0, size_t(StoredGzipSize(5000)))), std::string(5000, 'a'));
}

namespace {

// A folder of real files below the system's temporary folder, removed again.
class DISK_TREE {
public:
    DISK_TREE()
    {
        // mkdtemp fills in the Xs in place; if it fails the root stays empty, and each test checks
        // that before use.
        char name[] = "/tmp/arcpack-tree-XXXXXX";
        m_root = mkdtemp(name) ? name : "";
    }
    ~DISK_TREE()
    {
        if (!m_root.empty())
            std::filesystem::remove_all(m_root);
    }
    const std::string& Root() const { return m_root; }
    void Add(const std::string& relative, const std::string& content)
    {
        const std::filesystem::path path = std::filesystem::path(m_root) / relative;
        std::filesystem::create_directories(path.parent_path());
        FILE* file = fopen(path.c_str(), "wb");
        // An ASSERT in a void helper returns only from Add; the calling test carries on.
        ASSERT_NE(file, nullptr) << path;
        ASSERT_EQ(fwrite(content.data(), 1, content.size(), file), content.size());
        fclose(file);
    }
    void AddPipe(const std::string& relative)
    {
        const std::filesystem::path path = std::filesystem::path(m_root) / relative;
        std::filesystem::create_directories(path.parent_path());
        // A FIFO is neither a regular file nor a folder, which is what the scan refuses.
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    }

private:
    std::string m_root;
};

// Scans and writes with a thread count; the payload, or the error.
std::string PackFolder(const std::string& folder, unsigned threads, PACK_TREE* tree = nullptr)
{
    PACK_OPTIONS options;
    options.threads = threads;
    PACK_TREE scanned;
    std::string error, payload;
    // Errors come back as text starting with "error: ", which callers tell apart from a payload by
    // that prefix.
    if (!ScanTree(folder, options, &scanned, &error))
        return "error: " + error;
    if (!TryWrite(scanned, options, &payload, &error))
        return "error: " + error;
    // The scanned tree is copied out only when both steps succeed.
    if (tree)
        *tree = scanned;
    return payload;
}

}  // namespace

// Many small members in many folders (text that shrinks and noise that is
// stored), empty ones and a large one: the walk and the writer run on
// several threads, yet the tables and every byte stay as one thread makes
// them.
TEST(PayloadWriter, ManySmallFilesAndALargeOneWhateverTheThreadCount)
{
    DISK_TREE disk;
    ASSERT_FALSE(disk.Root().empty());
    for (int i = 0; i < 600; ++i) {
        // 7 top folders with 3 subfolders each; since 7 and 3 share no factor, all 21 pairs occur
        // among 600 files, and with the root and zz that makes 30 folders.
        const std::string folder = "d" + std::to_string(i % 7) + "/e" + std::to_string(i % 3) + "/";
        // i * 37 % 9000 bytes, so i = 0 is empty; when i is divisible by 3 the file is noise named
        // .bin, otherwise word text.
        const size_t size = size_t(i * 37 % 9000);
        disk.Add(folder + "f" + std::to_string(i) + (i % 3 ? ".txt" : ".bin"),
                 Pseudorandom(size, uint32_t(i + 1), i % 3 != 0));
    }
    // The two large files and zz/empty raise the 600 to 603.
    disk.Add("d3/large.txt", Pseudorandom((2u << 20) + 777, 99, true));
    disk.Add("d3/large.bin", Pseudorandom((1u << 20) + 5, 98, false));
    disk.Add("zz/empty", "");

    PACK_TREE tree;
    const std::string first = PackFolder(disk.Root(), 1, &tree);
    // rfind with position 0 tests only for the prefix at the start.
    ASSERT_NE(first.rfind("error: ", 0), 0u) << first;
    ASSERT_EQ(tree.files.size(), 603u);
    ASSERT_EQ(tree.directories.size(), 1u + 7 + 21 + 1);
    EXPECT_EQ(tree.directories[1], ".\\d0\\");
    // Folders come in walk order: each one directly after its parent and before the parent's later
    // siblings.
    EXPECT_EQ(tree.directories[2], ".\\d0\\e0\\") << "each folder right after its parent";
    for (unsigned threads : {2u, 8u}) {
        PACK_TREE again;
        EXPECT_EQ(PackFolder(disk.Root(), threads, &again), first) << threads << " threads";
        EXPECT_EQ(again.directories, tree.directories);
        // The same relative paths in the same order, so the file order does not depend on the
        // thread count either.
        for (size_t i = 0; i < tree.files.size(); ++i)
            ASSERT_EQ(again.files[i].relative, tree.files[i].relative) << threads << " threads, file " << i;
    }

    // Into a file after other bytes, handed to the disk as it grows (as
    // the installer is written behind its stub): the same payload there.
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    // 1000 bytes already in the file stand for the stub; the payload must follow them and leave
    // them unchanged.
    const std::string before(1000, 'S');
    ASSERT_EQ(fwrite(before.data(), 1, before.size(), file), before.size());
    PACK_OPTIONS options;
    options.threads = 8;
    options.writeBack = true;
    PACK_STATS stats;
    std::string error;
    ASSERT_TRUE(WritePayload(tree, options, file, &stats, &error)) << error;
    // bytesOut counts the payload only, not the 1000 bytes before it.
    EXPECT_EQ(stats.bytesOut, first.size());
    std::string onDisk(before.size() + first.size() + 100, '\0');
    rewind(file);
    onDisk.resize(fread(&onDisk[0], 1, onDisk.size(), file));
    fclose(file);
    // The writer appends at the file's current position and leaves the earlier bytes as they were.
    EXPECT_EQ(onDisk, before + first);
}

// Folders are read on several threads, but a tree with several problems
// names the one a walk on one thread meets first: a folder's own entries
// before anything below it, earlier folders before later ones.
TEST(PayloadWriter, ScanReportsTheFirstProblemInWalkOrder)
{
    struct CASE {
        const char* label;
        std::vector<std::string> pipes;
        const char* named;
    } cases[] = {
        {"the root's own entry before a folder's", {"a/b/pipe1", "zz-pipe"}, "zz-pipe"},
        {"the earlier folder, however deep", {"a/b/c/pipe1", "b/pipe2", "c/d/pipe3"}, "pipe1"},
        {"a folder's entry before its subfolders", {"a/b/pipe1", "a/zz-pipe"}, "zz-pipe"},
    };
    for (const CASE& row : cases) {
        SCOPED_TRACE(row.label);
        DISK_TREE disk;
        ASSERT_FALSE(disk.Root().empty());
        // 40 ordinary files in a and c give several threads folders to share.
        for (int i = 0; i < 40; ++i)
            disk.Add(std::string(i % 2 ? "a/" : "c/") + "f" + std::to_string(i), "x");
        for (const std::string& pipe : row.pipes)
            disk.AddPipe(pipe);
        for (unsigned threads : {1u, 2u, 8u}) {
            const std::string result = PackFolder(disk.Root(), threads);
            // Every thread count must report the pipe that a walk on one thread meets first.
            EXPECT_EQ(result.rfind("error: not a regular file or folder: ", 0), 0u) << threads << ": " << result;
            EXPECT_NE(result.find(row.named), std::string::npos) << threads << " threads: " << result;
        }
    }
}

TEST(PayloadWriter, RefusesWhatTheStubWouldRefuseInItsWords)
{
    // Builds a tree from folders and files in one expression for the rows below.
    auto tree = [](std::vector<std::string> directories, std::vector<PACK_FILE> files) {
        PACK_TREE made;
        made.directories = std::move(directories);
        made.files = std::move(files);
        return made;
    };
    PACK_TREE manyFolders = tree({".\\"}, {});
    // The root plus PAYLOAD_DIRECTORY_CAP + 1 more makes cap + 2 folders, the count the error is
    // expected to name.
    for (uint32_t i = 0; i <= PAYLOAD_DIRECTORY_CAP; ++i)
        manyFolders.directories.push_back(".\\" + std::to_string(i) + "\\");
    struct ROW {
        const char* label;
        PACK_TREE tree;
        bool windows;
        int number;
        const char* where;
    };
    const ROW rows[] = {
        {"too many folders", manyFolders, false, PAYLOAD_TOO_MANY_DIRECTORIES, "262146 folders"},
        {"a Windows path over the limit",
         tree({".\\", ".\\" + std::string(200, 'd') + "\\"}, {MakeFile(std::string(60, 'f'), "x", 1)}), true,
         PAYLOAD_PATH_TOO_LONG, ".\\ddd"},
        {"a file named like a folder", tree({".\\", ".\\sub\\"}, {MakeFile("sub", "x")}), false, PAYLOAD_NAME_CLASH,
         ".\\sub"},
        {"a short name beside its long name",
         tree({".\\"}, {MakeFile("LONGFI~1.TXT", "x"), MakeFile("LongFileName.txt", "y")}), true, PAYLOAD_NAME_CLASH,
         "8.3"},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        PACK_OPTIONS options;
        options.windowsTarget = row.windows;
        std::string payload, error;
        EXPECT_FALSE(TryWrite(row.tree, options, &payload, &error));
        // The error quotes the stub's own message: "Internal error N" in quotes, followed by
        // PayloadErrorText(N) in parentheses.
        EXPECT_NE(error.find("\"Internal error " + std::to_string(row.number) + "\" (" + PayloadErrorText(row.number)),
                  std::string::npos)
            << error;
        // The error also names what broke the rule: a count, a path or a name.
        EXPECT_NE(error.find(row.where), std::string::npos) << error;
    }
}

namespace {

// The records of a written payload, with their members.
struct READ_BACK {
    std::string payload;
    PAYLOAD_LAYOUT layout;
    std::vector<ARC_FILE_RECORD> records;
    std::string directoryMember;

    // payload is declared first, so it is filled before the layout that points into it is read.
    explicit READ_BACK(const std::string& bytes) : payload(bytes)
    {
        EXPECT_EQ(
            ReadPayloadLayout(reinterpret_cast<const uint8_t*>(payload.data()), uint32_t(payload.size()), &layout),
            PAYLOAD_OK);
        directoryMember.assign(reinterpret_cast<const char*>(layout.DirectoryMember()), layout.DirectoryMemberSize());
        const std::string table =
            Gunzip(std::string(reinterpret_cast<const char*>(layout.FileMember()), layout.FileMemberSize()));
        // The table's first word is its record count.
        for (uint32_t i = 0; i < GetU32(reinterpret_cast<const uint8_t*>(table.data())); ++i) {
            ARC_FILE_RECORD record;
            DecodeFileRecord(reinterpret_cast<const uint8_t*>(table.data()) + 4 + i * FILE_RECORD_SIZE, &record);
            records.push_back(record);
        }
    }
    std::string Member(size_t i) const
    {
        // Empty for a record of size 0.
        return std::string(reinterpret_cast<const char*>(layout.archive) + records[i].offset, records[i].size);
    }
};

}  // namespace

// Every member of a Linux payload carries its mode in its gzip header, so
// a member the build would otherwise store becomes a stream of stored
// blocks; the bytes read back are the same for any reader of gzip.
TEST(PayloadWriter, MembersCarryTheirModesInTheGzipHeader)
{
    std::string noise;
    uint32_t seed = 7;
    for (int i = 0; i < 3000; ++i) {
        seed = seed * 1103515245u + 12345u;
        noise.push_back(char(seed >> 24));
    }
    struct ROW {
        const char* name;
        std::string content;
        uint32_t mode;
        bool forceStored;
    } rows[] = {
        {"tool", std::string(4000, 'x'), 0100755, false},    {"noise.bin", noise, 0100644, false},
        {"kept.txt", std::string(4000, 'k'), 0100600, true}, {"empty", "", 0100444, false},
        {"link", "../elsewhere/target", 0120777, false},
    };
    // Level 0 stores everything, so each mode must survive in both the deflated form and the
    // stored form.
    for (int level : {9, 0}) {
        SCOPED_TRACE("level " + std::to_string(level));
        PACK_TREE tree;
        tree.directories = {".\\"};
        for (const ROW& row : rows) {
            tree.files.push_back(MakeFile(row.name, row.content));
            tree.files.back().unixMode = row.mode;
            tree.files.back().forceStored = row.forceStored;
        }
        PACK_OPTIONS options;
        options.level = level;
        const READ_BACK written(Write(tree, options));
        ASSERT_EQ(written.records.size(), std::size(rows));
        for (size_t i = 0; i < std::size(rows); ++i) {
            SCOPED_TRACE(rows[i].name);
            const std::string member = written.Member(i);
            // Even the empty file has a member here, unlike in the test without unixMode, so its
            // mode has a header to live in.
            EXPECT_EQ(written.records[i].compressed, 1u);
            EXPECT_EQ(MemberUnixMode(reinterpret_cast<const uint8_t*>(member.data()), member.size()), rows[i].mode);
            EXPECT_EQ(Gunzip(member), rows[i].content);
        }
    }
    // Without modes (a Windows payload) the headers stay plain.
    PACK_TREE tree;
    tree.directories = {".\\"};
    tree.files = {MakeFile("noise.bin", noise)};
    PACK_OPTIONS options;
    options.windowsTarget = true;
    const READ_BACK plain(Write(tree, options));
    const std::string member = plain.Member(0);
    // With windowsTarget the member begins with the plain fixed header and carries no mode.
    EXPECT_EQ(0, memcmp(member.data(), GZIP_HEADER, sizeof GZIP_HEADER));
    EXPECT_EQ(MemberUnixMode(reinterpret_cast<const uint8_t*>(member.data()), member.size()), 0u);
    EXPECT_EQ(Gunzip(member), noise);
}

// A Windows payload with names beyond ASCII says so in its directory
// table's header; one without keeps the plain header byte for byte.
TEST(PayloadWriter, WindowsPayloadsMarkUtf8Names)
{
    // The folder name is split into two literals because a hex escape would otherwise take in the
    // following e, which is itself a hex digit.
    struct ROW {
        const char* label;
        std::string directory;
        std::string name;
        bool windows;
        bool marked;
    } rows[] = {
        {"ASCII only", ".\\docs\\", "readme.txt", true, false},
        {"a file name", ".\\docs\\", "r\xC3\xA9sum\xC3\xA9.txt", true, true},
        {"a folder name",
         ".\\donn\xC3\xA9"
         "es\\",
         "a.txt", true, true},
        {"Linux names are bytes", ".\\docs\\", "r\xC3\xA9sum\xC3\xA9.txt", false, false},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.label);
        PACK_TREE tree;
        tree.directories = {".\\", row.directory};
        tree.files = {MakeFile(row.name, "x", 1)};
        PACK_OPTIONS options;
        options.windowsTarget = row.windows;
        const READ_BACK written(Write(tree, options));
        const std::string& member = written.directoryMember;
        // Only a Windows payload with a byte above 0x7F in a name is marked; for Linux names are
        // taken as plain bytes.
        EXPECT_EQ(MemberNamesAreUtf8(reinterpret_cast<const uint8_t*>(member.data()), member.size()), row.marked);
        if (!row.marked) {
            EXPECT_EQ(0, memcmp(member.data(), GZIP_HEADER, sizeof GZIP_HEADER));
        }
        // Either way the table holds the names' bytes unchanged.
        EXPECT_NE(Gunzip(member).find(row.directory), std::string::npos);
    }
}
