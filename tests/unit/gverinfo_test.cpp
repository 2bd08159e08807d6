// GVERINFO: version strings from hand-made PE32 and PE32+ images, from the
// stub's own Windows build, and from "MPO!" packages; truncated and hostile
// files are refused without reading outside them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gstring.h"
#include "gverinfo.h"
#include "port_check.h"
#include "scratch.h"
#include "test_text.h"

namespace {

using BYTES = std::vector<uint8_t>;

// Writes the low 16 bits little-endian, low byte first, so 0x04b0 becomes b0 04. Any higher bits
// are dropped.
void Put16(BYTES& bytes, size_t at, uint32_t value)
{
    bytes[at] = uint8_t(value);
    bytes[at + 1] = uint8_t(value >> 8);
}
void Put32(BYTES& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = uint8_t(value >> (8 * i));
}
// Zero-fills up to the next multiple of 4, the boundary that keys, values and children are placed
// on in a version block.
void Pad4(BYTES& bytes)
{
    while (bytes.size() % 4)
        bytes.push_back(0);
}
// Each character becomes a 16-bit unit with a zero high byte, so only 7-bit text comes out right.
// A two-byte NUL follows, so "ab" takes 6 bytes.
void AppendWide(BYTES& bytes, const std::string& text)
{
    for (char c : text) {
        bytes.push_back(uint8_t(c));
        bytes.push_back(0);
    }
    bytes.push_back(0);
    bytes.push_back(0);
}

// One node of a version block: wLength, wValueLength, wType, key, value,
// children; text values count their characters with the NUL.
BYTES Node(const std::string& key, const BYTES& value, bool text, const std::vector<BYTES>& children)
{
    BYTES node(6, 0);
    AppendWide(node, key);
    Pad4(node);
    node.insert(node.end(), value.begin(), value.end());
    for (const BYTES& child : children) {
        Pad4(node);
        node.insert(node.end(), child.begin(), child.end());
    }
    Put16(node, 0, uint32_t(node.size()));
    Put16(node, 2, uint32_t(text ? value.size() / 2 : value.size()));
    Put16(node, 4, text ? 1 : 0);
    return node;
}
BYTES TextValue(const std::string& text)
{
    BYTES value;
    AppendWide(value, text);
    return value;
}
BYTES StringEntry(const std::string& name, const std::string& value) { return Node(name, TextValue(value), true, {}); }

// A version block with one string table and, when translation is set, its
// translation entry.
BYTES VersionBlock(const std::string& table, const std::vector<BYTES>& strings, bool translation, uint16_t language,
                   uint16_t codePage)
{
    // The 52-byte fixed part holds only its signature in the first 4 bytes. All its other fields
    // are zero.
    BYTES fixed(52, 0);
    Put32(fixed, 0, 0xFEEF04BDu);
    // The nesting is StringFileInfo, then a table named by the table argument, then the string
    // entries.
    std::vector<BYTES> children = {Node("StringFileInfo", {}, true, {Node(table, {}, true, strings)})};
    if (translation) {
        // The translation value is binary (wType 0): the language, then the code page, each in 16
        // bits.
        BYTES pair(4, 0);
        Put16(pair, 0, language);
        Put16(pair, 2, codePage);
        children.push_back(Node("VarFileInfo", {}, true, {Node("Translation", pair, false, {})}));
    }
    return Node("VS_VERSION_INFO", fixed, false, children);
}

// A PE image with one .rsrc section holding type 16 -> id 1 -> language
// 0x409 -> the block.  Offsets of the pieces are returned for mutations.
struct PE_LAYOUT {
    // File offsets of the optional header, the section header, the resource data, its data entry
    // and the version block, so tests can overwrite fields in place.
    size_t optional, section, resources, dataEntry, block;
};
BYTES MakePe(const BYTES& block, bool plus, PE_LAYOUT* layout = nullptr)
{
    // The PE header sits at 0x40 and the section's raw data at 0x200. The PE32+ optional header is
    // 16 bytes longer, which moves the directories and the section header along.
    const size_t peOffset = 0x40;
    const size_t optionalSize = plus ? 0xF0 : 0xE0;
    const size_t optional = peOffset + 24;
    const size_t section = optional + optionalSize;
    const size_t raw = 0x200;
    const uint32_t va = 0x1000;
    // Three 16-byte directory headers sit at 0, 0x18 and 0x30, each with one id entry (the count
    // is at offset 14). Entries with the top bit set point to the next directory. The last entry
    // points to the data entry at 0x48, whose RVA, va + 0x58, lands on the block just after it.
    BYTES resources(0x58, 0);
    Put16(resources, 14, 1);
    Put32(resources, 16, 16);
    Put32(resources, 20, 0x80000000u | 0x18);
    Put16(resources, 0x18 + 14, 1);
    Put32(resources, 0x18 + 16, 1);
    Put32(resources, 0x18 + 20, 0x80000000u | 0x30);
    Put16(resources, 0x30 + 14, 1);
    Put32(resources, 0x30 + 16, 0x409);
    Put32(resources, 0x30 + 20, 0x48);
    Put32(resources, 0x48, va + 0x58);
    Put32(resources, 0x48 + 4, uint32_t(block.size()));
    resources.insert(resources.end(), block.begin(), block.end());
    Pad4(resources);

    BYTES image(raw, 0);
    image[0] = 'M';
    image[1] = 'Z';
    Put32(image, 0x3C, uint32_t(peOffset));
    memcpy(&image[peOffset], "PE\0\0", 4);
    Put16(image, peOffset + 4, plus ? 0x8664 : 0x14C);
    Put16(image, peOffset + 6, 1);
    Put16(image, peOffset + 20, uint32_t(optionalSize));
    Put16(image, optional, plus ? 0x20B : 0x10B);
    const size_t directories = optional + (plus ? 112 : 96);
    // The directory count is set to 16. The resource directory is entry 2, 16 bytes into the
    // directories, and spans the whole section.
    Put32(image, optional + (plus ? 108 : 92), 16);
    Put32(image, directories + 16, va);
    Put32(image, directories + 20, uint32_t(resources.size()));
    memcpy(&image[section], ".rsrc", 5);
    // The section's virtual address is va and its raw offset is raw, so an RVA of va + n maps to
    // file offset raw + n.
    Put32(image, section + 8, uint32_t(resources.size()));
    Put32(image, section + 12, va);
    Put32(image, section + 16, uint32_t(resources.size()));
    Put32(image, section + 20, uint32_t(raw));
    image.insert(image.end(), resources.begin(), resources.end());
    if (layout)
        *layout = {optional, section, raw, raw + 0x48, raw + 0x58};
    return image;
}

BYTES StandardBlock()
{
    return VersionBlock("040904b0", {StringEntry("CompanyName", "Orbelund"), StringEntry("FileVersion", "1.2.3.4")},
                        true, 0x409, 0x4b0);
}

class Verinfo : public ScratchFolder {
protected:
    // A new file each time: a file still mapped by an earlier load cannot
    // be rewritten on Windows.
    GSTRING File(const std::string& name, const BYTES& bytes)
    {
        // A counter prefix gives every call its own file: "0-image.dll", then "1-image.dll".
        const std::string path = Path(std::to_string(m_files++) + "-" + name);
        WriteBytes(path, std::string(bytes.begin(), bytes.end()));
        return GSTRING(path.c_str());
    }
    int m_files = 0;
};

}  // namespace

TEST_F(Verinfo, ReadsTheStringTableOfPe32AndPe32Plus)
{
    for (bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "PE32+" : "PE32");
        // Before any load, the expected answers are language 0 and code page 1252.
        GVERINFO info;
        EXPECT_EQ(info.Language(), 0);
        EXPECT_EQ(info.CodePage(), 1252);
        ASSERT_TRUE(info.Load(File("image.dll", MakePe(StandardBlock(), plus))));
        EXPECT_EQ(info.Language(), 0x409);
        EXPECT_EQ(info.CodePage(), 0x4b0);
        EXPECT_EQ(Text(info.GetFileVersion()), "1.2.3.4");
        // A failed GetValue must also clear the value, wiping the result of the earlier lookup.
        GSTRING value("stale");
        EXPECT_TRUE(info.GetValue("companyname", value)) << "keys match without regard to case";
        EXPECT_EQ(Text(value), "Orbelund");
        EXPECT_FALSE(info.GetValue("ProductName", value));
        EXPECT_TRUE(value.IsEmpty());
    }
}

TEST_F(Verinfo, WithoutATranslationTableAsksLanguage0000AndCodePage04e4)
{
    GVERINFO info;
    // Without a Translation entry, the table named 000004e4 is the one read, and Language and
    // CodePage report its two halves.
    BYTES block = VersionBlock("000004e4", {StringEntry("FileVersion", "5.6")}, false, 0, 0);
    ASSERT_TRUE(info.Load(File("plain.exe", MakePe(block, false))));
    EXPECT_EQ(info.Language(), 0);
    EXPECT_EQ(info.CodePage(), 0x04e4);
    EXPECT_EQ(Text(info.GetFileVersion()), "5.6");
}

TEST_F(Verinfo, FilesWithoutVersionAnswerNothing)
{
    GVERINFO info;
    EXPECT_FALSE(info.Load(File("text.txt", BYTES{'h', 'e', 'l', 'l', 'o'})));
    EXPECT_FALSE(info.Load(GSTRING(Path("missing.exe").c_str())));
    EXPECT_FALSE(info.Load(File("empty.exe", BYTES())));
    EXPECT_TRUE(Text(info.GetFileVersion()).empty());
    // A load after a good one forgets it.
    ASSERT_TRUE(info.Load(File("good.dll", MakePe(StandardBlock(), false))));
    EXPECT_FALSE(info.Load(File("text.txt", BYTES{'x'})));
    EXPECT_TRUE(Text(info.GetFileVersion()).empty());
}

// Every truncation of an image: refused or answered, never read beyond.
TEST_F(Verinfo, TruncatedImagesAreRefused)
{
    // Lengths go from 0 in steps of 3. No prefix shorter than the whole image may load.
    const BYTES image = MakePe(StandardBlock(), false);
    for (size_t length = 0; length < image.size(); length += 3) {
        GVERINFO info;
        if (info.Load(File("cut.exe", BYTES(image.begin(), image.begin() + long(length)))))
            ADD_FAILURE() << "a truncation to " << length << " bytes was read";
    }
    // The block itself cut short, queried from an exact-size heap copy.
    const BYTES block = StandardBlock();
    // Every prefix of the block, the empty one included, goes into an allocation of exactly that
    // length. The empty case allocates one byte but passes length 0. The result is not checked:
    // the query only has to stay within its length.
    for (size_t length = 0; length < block.size(); ++length) {
        BYTES copy(block.begin(), block.begin() + long(length));
        uint8_t* exact = new uint8_t[length ? length : 1];
        if (length)
            memcpy(exact, copy.data(), length);
        GSTRING text;
        GVERINFO::QueryValue(exact, uint32_t(length), "\\StringFileInfo\\040904b0\\FileVersion", nullptr, nullptr,
                             &text);
        delete[] exact;
    }
}

TEST_F(Verinfo, HostileImagesAreRefused)
{
    PE_LAYOUT at;
    const BYTES good = MakePe(StandardBlock(), false, &at);
    // Each mutation changes one field of the good image, and Load must then fail. The lambdas
    // capture nothing, so they convert to plain function pointers.
    struct CASE {
        const char* label;
        void (*mutate)(BYTES&, const PE_LAYOUT&);
    };
    const CASE cases[] = {
        {"PE offset beyond the file", [](BYTES& b, const PE_LAYOUT&) { Put32(b, 0x3C, 0x7FFFFFF0u); }},
        {"optional header larger than the file", [](BYTES& b, const PE_LAYOUT&) { Put16(b, 0x40 + 20, 0xFFFF); }},
        {"section count beyond the file", [](BYTES& b, const PE_LAYOUT&) { Put16(b, 0x40 + 6, 0xFFFF); }},
        {"raw data beyond the file", [](BYTES& b, const PE_LAYOUT& l) { Put32(b, l.section + 20, 0x7FFFFF00u); }},
        {"directory entry count beyond the section",
         [](BYTES& b, const PE_LAYOUT& l) { Put16(b, l.resources + 14, 0xFFFF); }},
        {"subdirectory offset beyond the section",
         [](BYTES& b, const PE_LAYOUT& l) { Put32(b, l.resources + 20, 0x80000000u | 0x7FFFFFF0u); }},
        {"data entry beyond the section",
         [](BYTES& b, const PE_LAYOUT& l) { Put32(b, l.resources + 0x30 + 20, 0x7FFFFFF0u); }},
        {"data beyond the file", [](BYTES& b, const PE_LAYOUT& l) { Put32(b, l.dataEntry + 4, 0x7FFFFFF0u); }},
        {"data outside every section", [](BYTES& b, const PE_LAYOUT& l) { Put32(b, l.dataEntry, 0x90000000u); }},
    };
    for (const CASE& row : cases) {
        SCOPED_TRACE(row.label);
        BYTES bytes = good;
        row.mutate(bytes, at);
        GVERINFO info;
        EXPECT_FALSE(info.Load(File("hostile.exe", bytes)));
    }

    // A section whose raw size claims more than the file: what lies in the
    // file is read, nothing beyond it.
    {
        // The raw size now claims far more than the file holds. A refusal is accepted, but if the
        // load succeeds it must give the real version.
        BYTES bytes = good;
        Put32(bytes, at.section + 16, 0x7FFFFF00u);
        GVERINFO info;
        if (info.Load(File("claims.exe", bytes))) {
            EXPECT_EQ(Text(info.GetFileVersion()), "1.2.3.4");
        }
    }

    // Blocks whose nodes lie: each answers nothing and reads nothing
    // outside the block.
    BYTES block = StandardBlock();
    {
        // The image itself is sound, so Load succeeds. Only the root's wLength of 0xFFFF runs past
        // the block.
        BYTES bytes = block;
        Put16(bytes, 0, 0xFFFF);
        GVERINFO info;
        ASSERT_TRUE(info.Load(File("root.exe", MakePe(bytes, false))));
        EXPECT_TRUE(Text(info.GetFileVersion()).empty()) << "root length beyond the block";
    }
    {
        // The StringFileInfo child follows the 92-byte root header.
        BYTES bytes = block;
        // The root header is 6 bytes, plus "VS_VERSION_INFO" with its NUL as 16 units (32 bytes),
        // giving 38. Padding brings it to 40, and the fixed part adds 52.
        const size_t child = 6 + 2 * 16 + 2 + 52;
        Put16(bytes, child, 0xFFF0);
        GVERINFO info;
        ASSERT_TRUE(info.Load(File("child.exe", MakePe(bytes, false))));
        EXPECT_TRUE(Text(info.GetFileVersion()).empty()) << "a child's length beyond its parent";
        Put16(bytes, child, 0);
        ASSERT_TRUE(info.Load(File("zero.exe", MakePe(bytes, false))));
        EXPECT_TRUE(Text(info.GetFileVersion()).empty()) << "a child of length 0";
    }
    {
        // A key without its NUL inside the node.
        BYTES bytes = Node("FileVersion", {}, true, {});
        // The node is cut by 2 bytes, its wLength is rewritten to match, and it is copied into an
        // exact-size allocation before the query.
        bytes.resize(bytes.size() - 2);
        Put16(bytes, 0, uint32_t(bytes.size()));
        uint8_t* exact = new uint8_t[bytes.size()];
        memcpy(exact, bytes.data(), bytes.size());
        GSTRING text;
        EXPECT_FALSE(GVERINFO::QueryValue(exact, uint32_t(bytes.size()), "\\FileVersion", nullptr, nullptr, &text));
        delete[] exact;
    }
}

// The stub's own Windows build carries a version resource.
TEST_F(Verinfo, TheStubsWindowsBuildHasAFileVersion)
{
    // The build folder comes from ARCEXE_BUILD_DIR. A missing variable fails the test, while a
    // missing stub skips it.
    const char* build = getenv("ARCEXE_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    // Natively the 32-bit stub beside arcpack; in a Windows test build the
    // stub of the same build.
#if defined(_WIN32)
    const std::string stub = std::string(build) + "/tools/libs/arcexe/arcexe.exe";
#else
    const std::string stub = std::string(build) + "/tools/arcpack/arcexe.exe";
#endif
    if (!Exists(stub))
        GTEST_SKIP() << "no Windows stub built at " << stub;
    GVERINFO info;
    ASSERT_TRUE(info.Load(GSTRING(stub.c_str())));
    EXPECT_EQ(Text(info.GetFileVersion()), ARCEXE_VERSION_TEXT);
    GSTRING name;
    EXPECT_TRUE(info.GetValue("ProductName", name));
    EXPECT_EQ(Text(name), "arcexe");
}

#if !defined(_WIN32)
#include "attach.h"

// arcpack keeps the stub's version resource in the installers it packs.
TEST_F(Verinfo, InstallersKeepTheStubsVersion)
{
    const char* build = getenv("ARCEXE_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    const std::string stub = std::string(build) + "/tools/arcpack/arcexe.exe";
    if (!Exists(stub))
        GTEST_SKIP() << "no Windows stub built at " << stub;
    const std::string payload = Path("payload.bin");
    WriteBytes(payload, std::string(1000, 'p'));
    const std::string installer = Path("setup.exe");
    std::string error;
    // A 1000-byte payload is packed behind the stub. The installer must still carry the stub's
    // version, and the payload must be found with its kind and size.
    ASSERT_TRUE(AttachPayload(KIND_WINDOWS, stub, payload, installer, &error)) << error;
    GVERINFO info;
    ASSERT_TRUE(info.Load(GSTRING(installer.c_str())));
    EXPECT_EQ(Text(info.GetFileVersion()), ARCEXE_VERSION_TEXT);
    INSTALLER_KIND kind;
    uint64_t offset = 0, size = 0;
    ASSERT_TRUE(LocatePayload(installer, &kind, &offset, &size, &error)) << error;
    EXPECT_EQ(kind, KIND_WINDOWS);
    EXPECT_EQ(size, 1000u);
    EXPECT_FALSE(AttachPayload(KIND_WINDOWS, installer, payload, Path("twice.exe"), &error));
    EXPECT_NE(error.find("cannot be packed twice"), std::string::npos) << error;
}
#endif

// ------------------------------------------------------------- packages

namespace {

// A package: "MPO!", 4 bytes, the offset of the first record, then the
// records.
struct RECORD {
    // The flags are written at offset 66. PLAIN and VERSION differ here, 0 against 0x40000000, and
    // the tests expect answers only from VERSION.
    uint32_t flags;
    // The two texts are stored back to back with no separator. Their lengths go at offsets 62 and
    // 64.
    std::string first, second;
    // Key and value pairs, each text NUL-terminated, with one more NUL after the last pair.
    std::vector<std::pair<std::string, std::string>> values;
    int32_t sizeAdjust;  // added to the true record size
};

BYTES Record(const RECORD& record)
{
    // The 70-byte header is zero apart from the record size at 56, the header size 70 at 60, the
    // text lengths and the flags. The size is written last. PLAIN's tail is 9 + 12 + 4 + 1 = 26
    // bytes, so its record is 96 bytes.
    BYTES bytes(70, 0);
    Put16(bytes, 60, 70);
    Put16(bytes, 62, uint32_t(record.first.size()));
    Put16(bytes, 64, uint32_t(record.second.size()));
    Put32(bytes, 66, record.flags);
    std::string tail = record.first + record.second;
    for (const auto& pair : record.values)
        tail += pair.first + std::string(1, '\0') + pair.second + std::string(1, '\0');
    tail += std::string(1, '\0');
    for (char c : tail)
        bytes.push_back(uint8_t(c));
    Put32(bytes, 56, uint32_t(bytes.size()) + uint32_t(record.sizeAdjust));
    return bytes;
}

BYTES Package(const std::vector<RECORD>& records)
{
    // The header is "MPO!", 4 zero bytes, the first record's offset 16 (little-endian) and 4 more
    // zero bytes. The records start at offset 16.
    BYTES bytes = {'M', 'P', 'O', '!', 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
    for (const RECORD& record : records) {
        BYTES one = Record(record);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

const RECORD PLAIN = {0, "readme", "txt", {{"FileVersion", "9.9"}}, 0};
const RECORD VERSION = {0x40000000u, "ver", "", {{"ProductName", "Pack"}, {"FileVersion", "1.2.3.4"}}, 0};

}  // namespace

TEST_F(Verinfo, PackagesAnswerFromTheirFlaggedRecord)
{
    GVERINFO info;
    ASSERT_TRUE(info.Load(File("setup.mpo", Package({PLAIN, VERSION}))));
    EXPECT_EQ(Text(info.GetFileVersion()), "1.2.3.4") << "the flagged record, not the first";
    GSTRING value;
    EXPECT_TRUE(info.GetValue("fileversion", value));
    EXPECT_EQ(Text(value), "1.2.3.4");
    EXPECT_TRUE(info.GetValue("PRODUCTNAME", value));
    EXPECT_EQ(Text(value), "Pack");
    EXPECT_FALSE(info.GetValue("Missing", value));
    EXPECT_TRUE(value.IsEmpty());

    GVERINFO unflagged;
    EXPECT_TRUE(unflagged.Load(File("plain.mpo", Package({PLAIN})))) << "a package without a version record loads";
    EXPECT_FALSE(unflagged.GetValue("FileVersion", value));
}

TEST_F(Verinfo, PackageRecordsAreReadWithinTheFileOnly)
{
    GMPO package;
    // A header that would end exactly at the end of the file is not read.
    BYTES exact = Package({});
    // A single record of zeros except for its size field of 70, so its header ends exactly at the
    // end of the file. The load succeeds and keeps nothing.
    exact.resize(16 + 70, 0);
    Put32(exact, 16 + 56, 70);
    ASSERT_TRUE(package.Load(File("exact.mpo", exact)));
    EXPECT_EQ(package.m_items.Items(), 0);

    struct CASE {
        const char* label;
        std::vector<RECORD> records;
        int kept;
    };
    RECORD zero = VERSION;
    // Subtracting the whole record size leaves 0 in the size field, and huge adds 0x7FFFFFF0 to
    // its true size. For both rows the table expects the walk to keep one record and stop before
    // the second.
    zero.sizeAdjust = -int32_t(Record(VERSION).size());  // a size of 0
    RECORD huge = PLAIN;
    huge.sizeAdjust = 0x7FFFFFF0;
    const CASE cases[] = {
        {"two sound records", {PLAIN, VERSION}, 2},
        {"a size of 0 ends the walk", {zero, PLAIN}, 1},
        {"a size beyond the file ends it", {huge, VERSION}, 1},
    };
    for (const CASE& row : cases) {
        SCOPED_TRACE(row.label);
        ASSERT_TRUE(package.Load(File("walk.mpo", Package(row.records))));
        EXPECT_EQ(package.m_items.Items(), row.kept);
    }

    // Texts and value lists that run past the end: every truncation keeps
    // only the records that are whole.
    const BYTES whole = Package({PLAIN, VERSION});
    // PLAIN is 96 bytes, so firstEnd is 112. Shorter files may keep no record, and longer ones at
    // most PLAIN. VERSION is never whole inside the loop, so FileVersion is never found.
    const size_t firstEnd = 16 + Record(PLAIN).size();
    for (size_t length = 12; length < whole.size(); ++length) {
        ASSERT_TRUE(package.Load(File("cut.mpo", BYTES(whole.begin(), whole.begin() + long(length)))));
        const int expected = length >= firstEnd ? 1 : 0;
        if (package.m_items.Items() > expected + 0 && length < whole.size())
            ADD_FAILURE() << length << " bytes kept " << package.m_items.Items();
        GSTRING value;
        EXPECT_FALSE(package.GetValue("FileVersion", value)) << length;
    }

    // A text length beyond the file.
    BYTES bad = Package({PLAIN});
    // The first record's length field for its first text, at offset 62, now claims 0xFFFF bytes.
    Put16(bad, 16 + 62, 0xFFFF);
    ASSERT_TRUE(package.Load(File("text.mpo", bad)));
    EXPECT_EQ(package.m_items.Items(), 0);
    // The first record's offset beyond the file.
    bad = Package({PLAIN});
    // This overwrites the first-record offset in the package header.
    Put32(bad, 8, 0xFFFFFFF0u);
    ASSERT_TRUE(package.Load(File("offset.mpo", bad)));
    EXPECT_EQ(package.m_items.Items(), 0);
    // Not a package.
    EXPECT_FALSE(package.Load(File("other.bin", BYTES{'M', 'P', 'O', '?', 0, 0, 0, 0, 16, 0, 0, 0})));
    EXPECT_FALSE(package.Mapped());
    package.Close();
}

TEST_F(Verinfo, APackageStaysMappedAndCanBeRenamedMeanwhile)
{
    GVERINFO info;
    const GSTRING name = File("held.mpo", Package({VERSION}));
    ASSERT_TRUE(info.Load(name));
    const std::string moved = Path("moved.mpo");
    // The package is moved to a new name while it is still loaded, and the move must succeed.
    EXPECT_PORT_OK(PortMoveFile(name, moved.c_str(), 0));
    EXPECT_EQ(Text(info.GetFileVersion()), "1.2.3.4") << "answered from the mapping";
}
