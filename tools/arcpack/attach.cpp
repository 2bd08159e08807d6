/*
 * Builds an installer by joining a stub program and a payload file, and finds the payload again in
 * a finished installer. For a Windows stub, AttachToPe parses the PE headers, adds a section whose
 * new resource directory names the payload as RT_RCDATA resource 1 and keeps a lone version
 * resource, writes the stub, padding, directory, payload and tail, then patches the PE checksum.
 * For a Linux stub, AttachToElf appends the payload and a locator footer. Each output goes through
 * ATOMIC_OUTPUT, which writes a temporary file and renames it only on Commit. LocatePayload
 * reverses both layouts, and CopyRange extracts the bytes it finds.
 */
#include "attach.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "payload.h"
#include "port/gport.h"
#include "temporary_files.h"

namespace {

constexpr uint32_t RT_RCDATA = 10;
constexpr uint32_t PAYLOAD_RESOURCE_ID = 1;
// Each section table entry is 40 bytes; this size is used both to index headers and to check room
// for one more.
constexpr uint32_t SECTION_HEADER_SIZE = 40;
// 88 is three 16-byte directory headers, each with one 8-byte entry (72), plus a 16-byte data
// entry. The 160 below is the 16-byte root with two entries (32), four one-entry directories (96)
// and two data entries (32).
constexpr uint32_t RESOURCE_HEADER_SIZE = 88;  // three directories with one entry each, one data entry
// The root with two entries, two chains of two directories, two data entries.
constexpr uint32_t RESOURCE_HEADER_WITH_VERSION_SIZE = 160;
// Index 2 of the data directory array is the resource table. Each directory is 8 bytes (RVA,
// size), so its entry lies 16 bytes into the array.
constexpr uint32_t DATA_DIRECTORY_RESOURCE = 2;
constexpr uint32_t SCN_INITIALIZED_DATA_READ = 0x40000040;

// PE fields are little-endian, so bytes are assembled explicitly whatever the host order.
uint16_t GetU16(const uint8_t* at) { return uint16_t(at[0] | at[1] << 8); }
void PutU16(uint8_t* at, uint16_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}
// Rounds up to a multiple, e.g. AlignUp(5000, 4096) = 8192; a zero alignment would divide by zero,
// which ParsePe rules out for both PE alignments.
uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The new section's file offset is aligned to at least this, even when the file alignment is
// smaller.
constexpr uint64_t LOADER_PAGE_SIZE = 4096;

// Reads the whole file in 64 KiB chunks; an empty file gives an empty vector and true. On a read
// error the vector may hold a partial prefix.
bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error)
{
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) {
        *error = "cannot open '" + path + "': " + strerror(errno);
        return false;
    }
    bytes->clear();
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes->insert(bytes->end(), chunk, chunk + n);
    bool ok = !ferror(file);
    fclose(file);
    if (!ok)
        *error = "cannot read '" + path + "'";
    return ok;
}

// A failed stat yields 0, the same as an empty file; a missing payload is then caught by CopyFrom,
// which opens the file even for size 0.
uint64_t FileSize(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
}

// An output file written under a temporary name and renamed into place on
// Commit, so a failed build never leaves a half-written installer.
class ATOMIC_OUTPUT {
public:
    // When Create fails, m_file stays null and *error holds the reason, so callers must test
    // File() before any write.
    ATOMIC_OUTPUT(const std::string& path, std::string* error) : m_path(path), m_error(error)
    {
        if (m_temp.Create(path, "arcpack-tmp", error))
            m_file = m_temp.Stream();
    }
    FILE* File() const { return m_file; }

    // A zero size skips fwrite, so empty padding or tail vectors are written as nothing.
    bool Write(const void* data, size_t size)
    {
        if (size && fwrite(data, 1, size, m_file) != size) {
            *m_error = "cannot write '" + m_temp.Path() + "': " + strerror(errno);
            return false;
        }
        return true;
    }
    // Copies exactly size bytes from offset in 64 KiB pieces; a short read, as from a file that
    // shrank after its size was taken, fails rather than leave the output shorter than planned.
    bool CopyFrom(const std::string& path, uint64_t offset, uint64_t size)
    {
        FILE* in = fopen(path.c_str(), "rb");
        if (!in || fseeko(in, off_t(offset), SEEK_SET) != 0) {
            *m_error = "cannot read '" + path + "'";
            if (in)
                fclose(in);
            return false;
        }
        std::unique_ptr<uint8_t[]> chunk(new uint8_t[1 << 16]);
        while (size) {
            size_t want = size_t(size < (1u << 16) ? size : (1u << 16));
            size_t n = fread(chunk.get(), 1, want, in);
            if (n != want) {
                *m_error = "cannot read '" + path + "'";
                fclose(in);
                return false;
            }
            if (!Write(chunk.get(), n)) {
                fclose(in);
                return false;
            }
            size -= n;
        }
        fclose(in);
        return true;
    }
    // Flush, fsync and the final mode all happen before the rename, so the file that appears under
    // the real name is complete on disk and already has its mode (0755 for programs, 0644 for
    // extracted data).
    bool Commit(mode_t mode)
    {
        if (fflush(m_file) != 0 || fsync(fileno(m_file)) != 0 || fchmod(fileno(m_file), mode) != 0) {
            *m_error = "cannot finish '" + m_temp.Path() + "': " + strerror(errno);
            return false;
        }
        m_file = nullptr;
        return m_temp.RenameTo(m_path, m_error);
    }

private:
    std::string m_path;
    TEMPORARY_FILE m_temp;
    // Points to the caller's error string, which must outlive this object.
    std::string* m_error;
    FILE* m_file = nullptr;
};

// The parts of a PE32 image the attachment reads and changes.
struct PE_IMAGE {
    // All offsets are file offsets into the image bytes.
    uint32_t peOffset = 0;
    uint32_t optionalOffset = 0;
    uint16_t sectionCount = 0;
    uint32_t sectionTable = 0;
    uint32_t sectionAlignment = 0;
    uint32_t fileAlignment = 0;
    uint32_t sizeOfHeaders = 0;
    // NumberOfRvaAndSizes, read from the 4 bytes just before the data directory array.
    uint32_t directoryCount = 0;
    uint32_t dataDirectories = 0;  // offset of the data directories in the optional header
};

// Offset 0x3C of the MZ header holds the PE header offset; the "PE\0\0" signature and the 20-byte
// COFF header put the optional header 24 bytes after it. Every field that later code indexes is
// range-checked here against the file size.
bool ParsePe(const uint8_t* image, uint64_t size, PE_IMAGE* pe, std::string* error)
{
    if (size < 0x40 || image[0] != 'M' || image[1] != 'Z') {
        *error = "not a Windows program (no MZ header)";
        return false;
    }
    pe->peOffset = GetU32(image + 0x3C);
    if (uint64_t(pe->peOffset) + 24 > size || memcmp(image + pe->peOffset, "PE\0\0", 4) != 0) {
        *error = "not a PE image";
        return false;
    }
    const uint8_t* coff = image + pe->peOffset + 4;
    // COFF offset 2 is NumberOfSections and offset 16 is SizeOfOptionalHeader.
    pe->sectionCount = GetU16(coff + 2);
    const uint16_t optionalSize = GetU16(coff + 16);
    pe->optionalOffset = pe->peOffset + 24;
    // PE32 (the shipped 32-bit stub) or PE32+ (the 64-bit test build):
    // the two differ only in where the data directories start.
    const uint16_t magic = uint64_t(pe->optionalOffset) + 2 <= size ? GetU16(image + pe->optionalOffset) : 0;
    // A magic read as 0 because it lies past the end of the file still selects 96 here but is
    // rejected by the check below.
    pe->dataDirectories = magic == 0x20B ? 112 : 96;
    if (uint64_t(pe->optionalOffset) + optionalSize > size || optionalSize < pe->dataDirectories ||
        (magic != 0x10B && magic != 0x20B)) {
        *error = "not a PE32 or PE32+ image";
        return false;
    }
    const uint8_t* optional = image + pe->optionalOffset;
    // SectionAlignment, FileAlignment and SizeOfHeaders sit at the same offsets (32, 36, 60) in
    // PE32 and PE32+.
    pe->sectionAlignment = GetU32(optional + 32);
    pe->fileAlignment = GetU32(optional + 36);
    pe->sizeOfHeaders = GetU32(optional + 60);
    pe->directoryCount = GetU32(optional + pe->dataDirectories - 4);
    pe->sectionTable = pe->optionalOffset + optionalSize;
    // The count must exceed 2 so the resource entry exists, and the array must fit the optional
    // header: 16 directories in PE32 need an optional header of at least 96 + 128 = 224 bytes.
    if (pe->directoryCount <= DATA_DIRECTORY_RESOURCE ||
        pe->dataDirectories + 8 * uint64_t(pe->directoryCount) > optionalSize || !pe->fileAlignment ||
        !pe->sectionAlignment || uint64_t(pe->sectionTable) + uint64_t(pe->sectionCount) * SECTION_HEADER_SIZE > size) {
        *error = "damaged PE headers";
        return false;
    }
    return true;
}

// Maps an RVA to a file offset through the section table.
bool RvaToOffset(const uint8_t* image, uint64_t size, const PE_IMAGE& pe, uint32_t rva, uint64_t length,
                 uint64_t* offset)
{
    // Only a section's raw bytes count, and the whole range [rva, rva + length) must fit one
    // section and the file; the first matching section wins. Example: va 0x3000, raw offset
    // 0x1200, rva 0x3010 gives offset 0x1210.
    for (uint16_t i = 0; i < pe.sectionCount; ++i) {
        const uint8_t* header = image + pe.sectionTable + i * SECTION_HEADER_SIZE;
        const uint64_t va = GetU32(header + 12);
        const uint64_t raw = GetU32(header + 16);
        const uint64_t rawOffset = GetU32(header + 20);
        if (rva >= va && rva + length <= va + raw) {
            *offset = rawOffset + (rva - va);
            return *offset + length <= size;
        }
    }
    return false;
}

// The PE checksum: 16-bit one's-complement sum of the image with the
// checksum field taken as zero, plus the file length.
bool WritePeChecksum(FILE* file, uint32_t checksumOffset, std::string* error)
{
    // The flush makes the bytes written so far readable through the same stream before it is
    // rewound.
    if (fflush(file) != 0 || fseeko(file, 0, SEEK_SET) != 0) {
        *error = "cannot read back the output";
        return false;
    }
    uint64_t sum = 0, length = 0;
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[1 << 16]);
    size_t n;
    while ((n = fread(chunk.get(), 1, 1 << 16, file)) > 0) {
        // Bytes are summed in little-endian pairs; reading in 65536-byte chunks keeps every full
        // chunk on an even file offset.
        for (size_t i = 0; i < n; i += 2) {
            uint64_t at = length + i;
            // Skips the 4-byte CheckSum field (two words), which counts as zero.
            if (at >= checksumOffset && at < uint64_t(checksumOffset) + 4)
                continue;
            // An odd final byte counts as a word with a zero high byte.
            uint32_t word = chunk[i] | (i + 1 < n ? chunk[i + 1] << 8 : 0);
            sum += word;
            // Folds the carry after each add: 0xFFFF + 0x0002 = 0x10001 becomes 0x0001 + 1 =
            // 0x0002.
            sum = (sum & 0xFFFF) + (sum >> 16);
        }
        length += n;
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    uint8_t value[4];
    // The file length is added after the last fold: a sum of 0x1234 and a length of 0x2000 give
    // 0x3234.
    PutU32(value, uint32_t(sum + length));
    // The stream is left at end of file after the field is rewritten.
    if (fseeko(file, checksumOffset, SEEK_SET) != 0 || fwrite(value, 1, 4, file) != 4 ||
        fseeko(file, 0, SEEK_END) != 0) {
        *error = "cannot write the PE checksum";
        return false;
    }
    return true;
}

constexpr uint32_t RT_VERSION = 16;

// In one resource directory (offset from the resource root), the entry with
// an id (any entry when anyId) and its child's offset field; false when the
// directory or the entry lies outside the file.
bool FindResourceEntry(const std::vector<uint8_t>& image, const PE_IMAGE& pe, uint32_t rootRva, uint32_t dirOffset,
                       bool anyId, uint32_t id, uint32_t* name, uint32_t* child)
{
    // A directory is a 16-byte header with named entries counted at 12 and id entries at 14,
    // followed by 8-byte entries (name or id, then offset). Named entries have the high bit set
    // and never match an id; anyId returns the first entry, and a directory without entries gives
    // false.
    uint64_t at = 0;
    if (!RvaToOffset(image.data(), image.size(), pe, uint32_t(rootRva + dirOffset), 16, &at))
        return false;
    const uint32_t entries = uint32_t(GetU16(image.data() + at + 12)) + GetU16(image.data() + at + 14);
    for (uint32_t i = 0; i < entries; ++i) {
        uint64_t entry = 0;
        if (!RvaToOffset(image.data(), image.size(), pe, uint32_t(rootRva + dirOffset + 16 + 8 * i), 8, &entry))
            return false;
        const uint32_t entryName = GetU32(image.data() + entry);
        if (anyId || (!(entryName & 0x80000000u) && entryName == id)) {
            *name = entryName;
            *child = GetU32(image.data() + entry + 4);
            return true;
        }
    }
    return false;
}

// The stub's own version resource, carried over into the installer's
// resource directory: its name and language ids and its data entry.
struct VERSION_RESOURCE {
    bool present = false;
    uint32_t name = 0, language = 0;
    // The 16-byte data entry is copied verbatim, so its RVA still points into the stub's old
    // resource section, which stays in the image.
    uint8_t dataEntry[16] = {};
};

// A stub may bring its version information and nothing else: a stub with
// the payload resource is an installer already.
bool ReadStubResources(const std::vector<uint8_t>& image, const PE_IMAGE& pe, uint32_t rootRva,
                       VERSION_RESOURCE* version, std::string* error)
{
    // The root must hold exactly one type, RT_VERSION, leading through a subdirectory to a first
    // entry with an id (not a name), then to a first language id that points at a data entry, not
    // a directory. Only that first name and first language are carried over.
    uint32_t name = 0, child = 0;
    if (FindResourceEntry(image, pe, rootRva, 0, false, RT_RCDATA, &name, &child)) {
        *error = "the stub already has a payload resource (an installer cannot be packed twice)";
        return false;
    }
    uint64_t root = 0;
    if (!RvaToOffset(image.data(), image.size(), pe, rootRva, 16, &root)) {
        *error = "the stub's resources lie outside the file";
        return false;
    }
    // Counts named and id type entries together, so a named type also makes the stub fail.
    const uint32_t types = uint32_t(GetU16(image.data() + root + 12)) + GetU16(image.data() + root + 14);
    uint32_t nameDir = 0, languageDir = 0, data = 0, language = 0;
    if (types != 1 || !FindResourceEntry(image, pe, rootRva, 0, false, RT_VERSION, &name, &nameDir) ||
        !(nameDir & 0x80000000u) ||
        !FindResourceEntry(image, pe, rootRva, nameDir & 0x7FFFFFFF, true, 0, &name, &languageDir) ||
        (name & 0x80000000u) || !(languageDir & 0x80000000u) ||
        !FindResourceEntry(image, pe, rootRva, languageDir & 0x7FFFFFFF, true, 0, &language, &data) ||
        (language & 0x80000000u) || (data & 0x80000000u)) {
        *error = "the stub has resources other than its version information";
        return false;
    }
    uint64_t entry = 0;
    if (!RvaToOffset(image.data(), image.size(), pe, rootRva + data, 16, &entry)) {
        *error = "the stub's version resource lies outside the file";
        return false;
    }
    version->present = true;
    version->name = name;
    version->language = language;
    memcpy(version->dataEntry, image.data() + entry, 16);
    return true;
}

// Only the headers and the new resource directory are built in memory; the payload is streamed
// from its file into the output.
bool AttachToPe(const std::string& stubPath, const std::string& payloadPath, const std::string& outputPath,
                std::string* error)
{
    std::vector<uint8_t> stub;
    if (!ReadFile(stubPath, &stub, error))
        return false;
    PE_IMAGE pe;
    if (!ParsePe(stub.data(), stub.size(), &pe, error)) {
        *error = stubPath + ": " + *error;
        return false;
    }
    uint8_t* optional = stub.data() + pe.optionalOffset;
    uint8_t* resourceDirectory = optional + pe.dataDirectories + 8 * DATA_DIRECTORY_RESOURCE;
    // The stub's own resources (its version information) stay where they
    // are; the new directory points at them.
    VERSION_RESOURCE version;
    // A resource directory with zero RVA and size means the stub has no resources, and version
    // stays absent.
    if (GetU32(resourceDirectory) || GetU32(resourceDirectory + 4)) {
        if (!ReadStubResources(stub, pe, GetU32(resourceDirectory), &version, error)) {
            *error = stubPath + ": " + *error;
            return false;
        }
    }
    const uint32_t headerSize = version.present ? RESOURCE_HEADER_WITH_VERSION_SIZE : RESOURCE_HEADER_SIZE;
    // The slot right after the last section header, where the new header goes.
    const uint64_t newHeader = pe.sectionTable + uint64_t(pe.sectionCount) * SECTION_HEADER_SIZE;
    uint64_t firstRaw = pe.sizeOfHeaders;
    uint64_t imageEnd = 0, rawEnd = pe.sizeOfHeaders;
    // imageEnd is the highest end in memory (larger of virtual and raw size), firstRaw the lowest
    // raw data offset (starting from SizeOfHeaders), and rawEnd the end of the last raw data.
    for (uint16_t i = 0; i < pe.sectionCount; ++i) {
        const uint8_t* header = stub.data() + pe.sectionTable + i * SECTION_HEADER_SIZE;
        const uint64_t virtualSize = GetU32(header + 8), va = GetU32(header + 12);
        const uint64_t rawSize = GetU32(header + 16), rawOffset = GetU32(header + 20);
        imageEnd = std::max(imageEnd, va + std::max(virtualSize, rawSize));
        if (rawSize) {
            firstRaw = std::min(firstRaw, rawOffset);
            rawEnd = std::max(rawEnd, rawOffset + rawSize);
        }
    }
    // A table at 0x178 with 4 sections ends at 0x218, so the new header needs firstRaw of at least
    // 0x240.
    if (newHeader + SECTION_HEADER_SIZE > firstRaw) {
        *error = stubPath + ": no room for another section header";
        return false;
    }

    const uint64_t payloadSize = FileSize(payloadPath);
    // The section holds the resource directory followed directly by the payload.
    const uint64_t virtualSize = headerSize + payloadSize;
    // An image ending at 0x5234 with 0x1000 alignment puts the new section at RVA 0x6000.
    const uint64_t rva = AlignUp(imageEnd, pe.sectionAlignment);
    // Anything after the last section (an overlay) stays where it is.  The
    // section starts on a page of the file as well as of the image, so that
    // a loader can map the payload from the file (Wine reads a section that
    // is not page-aligned into memory, all of it, before the stub starts).
    const uint64_t rawOffset =
        AlignUp(std::max<uint64_t>(rawEnd, stub.size()), std::max<uint64_t>(pe.fileAlignment, LOADER_PAGE_SIZE));
    // With file alignment 0x200, a virtual size of 0x10058 gives a raw size of 0x10200.
    const uint64_t rawSize = AlignUp(virtualSize, pe.fileAlignment);
    // Section RVAs, sizes and offsets are 32-bit fields.
    if (rva + virtualSize > 0xFFFFFFFFull || rawOffset + rawSize > 0xFFFFFFFFull) {
        *error = "the payload is too large for a Windows program";
        return false;
    }

    // The header is written into the stub buffer itself, in the slot checked above; the name is
    // zero-padded to 8 bytes and the characteristics are at offset 36.
    uint8_t* header = stub.data() + newHeader;
    memset(header, 0, SECTION_HEADER_SIZE);
    memcpy(header, ".rsrc", 5);
    PutU32(header + 8, uint32_t(virtualSize));
    PutU32(header + 12, uint32_t(rva));
    PutU32(header + 16, uint32_t(rawSize));
    PutU32(header + 20, uint32_t(rawOffset));
    PutU32(header + 36, SCN_INITIALIZED_DATA_READ);
    // NumberOfSections in the COFF header.
    PutU16(stub.data() + pe.peOffset + 4 + 2, uint16_t(pe.sectionCount + 1));
    PutU32(optional + 8, uint32_t(GetU32(optional + 8) + rawSize));                    // SizeOfInitializedData
    PutU32(optional + 56, uint32_t(AlignUp(rva + virtualSize, pe.sectionAlignment)));  // SizeOfImage
    // The resource data directory now points only at the new section; the old section is reached
    // only through the copied version data entry.
    PutU32(resourceDirectory, uint32_t(rva));
    PutU32(resourceDirectory + 4, uint32_t(virtualSize));

    // Type 10 -> id 1 -> neutral language -> the data entry, then the bytes;
    // with the stub's version information also type 16 -> its name -> its
    // language -> its own data entry (in the stub's old resource section).
    std::vector<uint8_t> resources(headerSize, 0);
    uint8_t* r = resources.data();
    // Offsets within the new directory. Without version: root 0, rcName 24, rcLanguage 48, rcData
    // 72, end 88. With it: root ends at 32, rcName 32, rcLanguage 56, versionName 80,
    // versionLanguage 104, rcData 128, versionData 144, end 160.
    const uint32_t root = 0, rcName = version.present ? 32 : 24, rcLanguage = rcName + 24;
    const uint32_t versionName = rcLanguage + 24, versionLanguage = versionName + 24;
    const uint32_t rcData = version.present ? versionLanguage + 24 : rcLanguage + 24, versionData = rcData + 16;
    // Only id entries are counted (offset 14); the two root entries are in ascending id order, 10
    // then 16. Subdirectory offsets carry the high bit, data entry offsets do not.
    PutU16(r + root + 14, uint16_t(version.present ? 2 : 1));
    PutU32(r + root + 16, RT_RCDATA);
    PutU32(r + root + 20, 0x80000000u | rcName);
    PutU16(r + rcName + 14, 1);
    PutU32(r + rcName + 16, PAYLOAD_RESOURCE_ID);
    PutU32(r + rcName + 20, 0x80000000u | rcLanguage);
    PutU16(r + rcLanguage + 14, 1);
    PutU32(r + rcLanguage + 16, 0);  // LANG_NEUTRAL
    PutU32(r + rcLanguage + 20, rcData);
    // The payload starts right after the directory, so its RVA is the section RVA plus headerSize.
    PutU32(r + rcData, uint32_t(rva + headerSize));
    PutU32(r + rcData + 4, uint32_t(payloadSize));
    if (version.present) {
        PutU32(r + root + 24, RT_VERSION);
        PutU32(r + root + 28, 0x80000000u | versionName);
        PutU16(r + versionName + 14, 1);
        PutU32(r + versionName + 16, version.name);
        PutU32(r + versionName + 20, 0x80000000u | versionLanguage);
        PutU16(r + versionLanguage + 14, 1);
        PutU32(r + versionLanguage + 16, version.language);
        PutU32(r + versionLanguage + 20, versionData);
        memcpy(r + versionData, version.dataEntry, 16);
    }

    // Output order: stub, zeros up to rawOffset (never negative, since rawOffset is at least the
    // stub size), directory, payload, zeros up to rawSize.
    ATOMIC_OUTPUT out(outputPath, error);
    if (!out.File())
        return false;
    std::vector<uint8_t> padding(size_t(rawOffset - stub.size()), 0);
    std::vector<uint8_t> tail(size_t(rawSize - virtualSize), 0);
    if (!out.Write(stub.data(), stub.size()) || !out.Write(padding.data(), padding.size()) ||
        !out.Write(resources.data(), resources.size()) || !out.CopyFrom(payloadPath, 0, payloadSize) ||
        !out.Write(tail.data(), tail.size()))
        return false;
    // The checksum is computed last, over every byte; its field is at optional header offset 64 in
    // both PE32 and PE32+.
    if (!WritePeChecksum(out.File(), pe.optionalOffset + 64, error))
        return false;
    return out.Commit(0755);
}

// Layout is stub, payload, then the footer holding the payload offset (the stub size), its size
// and the magic.
bool AttachToElf(const std::string& stubPath, const std::string& payloadPath, const std::string& outputPath,
                 std::string* error)
{
    std::vector<uint8_t> stub;
    if (!ReadFile(stubPath, &stub, error))
        return false;
    if (stub.size() < 4 || memcmp(stub.data(),
                                  "\x7F"
                                  "ELF",
                                  4) != 0) {
        *error = stubPath + ": not a Linux program (no ELF header)";
        return false;
    }
    // A stub whose last 8 bytes are already the magic is refused, so a payload is never appended
    // twice.
    if (stub.size() >= PORT_PAYLOAD_FOOTER_SIZE && memcmp(stub.data() + stub.size() - 8, PORT_PAYLOAD_MAGIC, 8) == 0) {
        *error = stubPath + ": the stub already carries a payload";
        return false;
    }
    const uint64_t payloadSize = FileSize(payloadPath);
    // Both footer fields are 32-bit, so the whole file must stay under 4 GiB.
    if (stub.size() + payloadSize + PORT_PAYLOAD_FOOTER_SIZE > 0xFFFFFFFFull) {
        *error = "the payload is too large";
        return false;
    }
    uint8_t footer[PORT_PAYLOAD_FOOTER_SIZE];
    PutU32(footer, uint32_t(stub.size()));
    PutU32(footer + 4, uint32_t(payloadSize));
    memcpy(footer + 8, PORT_PAYLOAD_MAGIC, 8);
    ATOMIC_OUTPUT out(outputPath, error);
    return out.File() && out.Write(stub.data(), stub.size()) && out.CopyFrom(payloadPath, 0, payloadSize) &&
           out.Write(footer, sizeof footer) && out.Commit(0755);
}

// Walks root, RT_RCDATA, id 1, first language, data entry; the payload's file offset comes from
// mapping the entry's RVA through the section table, and its size from the entry.
bool LocateInPe(const std::vector<uint8_t>& image, uint64_t* offset, uint64_t* size, std::string* error)
{
    PE_IMAGE pe;
    if (!ParsePe(image.data(), image.size(), &pe, error))
        return false;
    const uint8_t* directory = image.data() + pe.optionalOffset + pe.dataDirectories + 8 * DATA_DIRECTORY_RESOURCE;
    const uint32_t rootRva = GetU32(directory);
    uint64_t root = 0;
    if (!rootRva || !RvaToOffset(image.data(), image.size(), pe, rootRva, 16, &root)) {
        *error = "the program has no resources";
        return false;
    }
    // Finds the entry with an id in one resource directory and returns its
    // child's offset (from the resource root).
    auto find = [&](uint64_t dirOffset, bool anyId, uint32_t id, uint32_t* child) {
        uint32_t name = 0;
        return FindResourceEntry(image, pe, rootRva, uint32_t(dirOffset), anyId, id, &name, child);
    };
    uint32_t typeDir = 0, nameDir = 0, data = 0;
    if (!find(0, false, RT_RCDATA, &typeDir) || !(typeDir & 0x80000000u) ||
        !find(typeDir & 0x7FFFFFFF, false, PAYLOAD_RESOURCE_ID, &nameDir) || !(nameDir & 0x80000000u) ||
        !find(nameDir & 0x7FFFFFFF, true, 0, &data) || (data & 0x80000000u)) {
        *error = "the program has no RT_RCDATA resource 1";
        return false;
    }
    uint64_t entry = 0;
    if (!RvaToOffset(image.data(), image.size(), pe, rootRva + data, 16, &entry)) {
        *error = "damaged resource entry";
        return false;
    }
    const uint32_t dataRva = GetU32(image.data() + entry);
    *size = GetU32(image.data() + entry + 4);
    if (!RvaToOffset(image.data(), image.size(), pe, dataRva, *size, offset)) {
        *error = "the resource data lies outside the file";
        return false;
    }
    return true;
}

}  // namespace

// Any kind other than KIND_WINDOWS takes the ELF route.
bool AttachPayload(INSTALLER_KIND kind, const std::string& stubPath, const std::string& payloadPath,
                   const std::string& outputPath, std::string* error)
{
    if (kind == KIND_WINDOWS)
        return AttachToPe(stubPath, payloadPath, outputPath, error);
    return AttachToElf(stubPath, payloadPath, outputPath, error);
}

// Stub and output problems leave *tried false and *error untouched, so the caller can fall back.
// Errors from ATOMIC_OUTPUT gather in a local string and reach *error only once *tried is true.
bool PackElfInOnePass(const std::string& stubPath, const std::string& outputPath,
                      const std::function<bool(FILE* out, uint64_t* payloadSize)>& writePayload, bool* tried,
                      std::string* error)
{
    *tried = false;
    std::vector<uint8_t> stub;
    std::string ignored;
    if (!ReadFile(stubPath, &stub, &ignored) || stub.size() < 4 ||
        memcmp(stub.data(),
               "\x7F"
               "ELF",
               4) != 0 ||
        (stub.size() >= PORT_PAYLOAD_FOOTER_SIZE && memcmp(stub.data() + stub.size() - 8, PORT_PAYLOAD_MAGIC, 8) == 0))
        return false;
    ATOMIC_OUTPUT out(outputPath, &ignored);
    if (!out.File())
        return false;
    *tried = true;
    uint64_t payloadSize = 0;
    if (!out.Write(stub.data(), stub.size())) {
        *error = ignored;
        return false;
    }
    // A false from writePayload is returned without touching *error, and the output is not
    // committed.
    if (!writePayload(out.File(), &payloadSize))
        return false;
    // The size is known only after the payload is written, so this check comes last and drops the
    // written output by not committing it.
    if (stub.size() + payloadSize + PORT_PAYLOAD_FOOTER_SIZE > 0xFFFFFFFFull) {
        *error = "the payload is too large";
        return false;
    }
    uint8_t footer[PORT_PAYLOAD_FOOTER_SIZE];
    PutU32(footer, uint32_t(stub.size()));
    PutU32(footer + 4, uint32_t(payloadSize));
    memcpy(footer + 8, PORT_PAYLOAD_MAGIC, 8);
    if (!out.Write(footer, sizeof footer) || !out.Commit(0755)) {
        *error = ignored;
        return false;
    }
    return true;
}

// MZ selects the PE walk and the ELF magic selects the footer; any other file is taken whole as a
// raw payload.
bool LocatePayload(const std::string& installerPath, INSTALLER_KIND* kind, uint64_t* offset, uint64_t* size,
                   std::string* error)
{
    std::vector<uint8_t> image;
    if (!ReadFile(installerPath, &image, error))
        return false;
    if (image.size() >= 2 && image[0] == 'M' && image[1] == 'Z') {
        *kind = KIND_WINDOWS;
        if (!LocateInPe(image, offset, size, error)) {
            *error = installerPath + ": " + *error;
            return false;
        }
        return true;
    }
    if (image.size() >= 4 && memcmp(image.data(),
                                    "\x7F"
                                    "ELF",
                                    4) == 0) {
        *kind = KIND_LINUX;
        if (image.size() < PORT_PAYLOAD_FOOTER_SIZE ||
            memcmp(image.data() + image.size() - 8, PORT_PAYLOAD_MAGIC, 8) != 0) {
            *error = installerPath + ": the program carries no payload";
            return false;
        }
        const uint8_t* footer = image.data() + image.size() - PORT_PAYLOAD_FOOTER_SIZE;
        *offset = GetU32(footer);
        *size = GetU32(footer + 4);
        // The footer must describe the file exactly: a 40000-byte stub and a 1000000-byte payload
        // need a 1040016-byte file with the 16-byte footer.
        if (*offset + *size + PORT_PAYLOAD_FOOTER_SIZE != image.size()) {
            *error = installerPath + ": damaged payload footer";
            return false;
        }
        return true;
    }
    *kind = KIND_RAW;
    *offset = 0;
    *size = image.size();
    return true;
}

// The copy is committed with mode 0644, since the extracted bytes are data rather than a program.
bool CopyRange(const std::string& from, uint64_t offset, uint64_t size, const std::string& to, std::string* error)
{
    ATOMIC_OUTPUT out(to, error);
    return out.File() && out.CopyFrom(from, offset, size) && out.Commit(0644);
}
