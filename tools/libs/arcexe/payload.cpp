// Reading and checking the payload layout.  Every offset is checked in
// 64-bit arithmetic against the block it points into before it is used.
#include "payload.h"

#include <string.h>

#include <string>

#include "payload_names.h"

namespace {

void GetTime(const uint8_t* at, ARC_TIME* time)
{
    time->low = GetU32(at);
    time->high = GetU32(at + 4);
}

void PutTime(uint8_t* at, const ARC_TIME& time)
{
    PutU32(at, time.low);
    PutU32(at + 4, time.high);
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

void DecodeFileRecord(const uint8_t* raw, ARC_FILE_RECORD* record)
{
    record->directoryIndex = GetU32(raw);
    memcpy(record->name, raw + 4, FILE_NAME_SIZE);
    record->offset = GetU32(raw + 260);
    record->size = GetU32(raw + 264);
    record->compressed = GetU32(raw + 268);
    GetTime(raw + 272, &record->creation);
    GetTime(raw + 280, &record->access);
    GetTime(raw + 288, &record->write);
    record->attributes = GetU32(raw + 296);
}

void EncodeFileRecord(const ARC_FILE_RECORD& record, uint8_t* raw)
{
    PutU32(raw, record.directoryIndex);
    memset(raw + 4, 0, FILE_NAME_SIZE);
    size_t length = strnlen(record.name, FILE_NAME_SIZE - 1);
    memcpy(raw + 4, record.name, length);
    PutU32(raw + 260, record.offset);
    PutU32(raw + 264, record.size);
    PutU32(raw + 268, record.compressed);
    PutTime(raw + 272, record.creation);
    PutTime(raw + 280, record.access);
    PutTime(raw + 288, record.write);
    PutU32(raw + 296, record.attributes);
}

const char* PayloadErrorText(int error)
{
    switch (error) {
    case PAYLOAD_OK: return "sound payload";
    case PAYLOAD_TOO_SMALL: return "payload missing or smaller than 8 bytes";
    case PAYLOAD_BAD_MAGIC: return "payload trailer magic is not 6810";
    case PAYLOAD_BAD_END_MARKER: return "archive end record marker is not 1068";
    case PAYLOAD_BAD_COMMAND_TYPE: return "command section type is not 2 or 3";
    case PAYLOAD_SECTION_TABLE_BOUNDS: return "section table lies outside the payload";
    case PAYLOAD_ARCHIVE_BOUNDS: return "archive section lies outside the payload";
    case PAYLOAD_TABLE_OFFSETS: return "table offsets of the end record are out of order or bounds";
    case PAYLOAD_COMMAND_BOUNDS: return "command section lies outside the payload or over its section table";
    case PAYLOAD_TABLE_UNREADABLE: return "a table member cannot be written, inflated or mapped";
    case PAYLOAD_DIRECTORY_TABLE: return "directory table is truncated or an entry is unterminated";
    case PAYLOAD_FILE_TABLE: return "file table is truncated or a name is unterminated";
    case PAYLOAD_MEMBER_BOUNDS: return "a file member lies outside the archive section";
    case PAYLOAD_DIRECTORY_INDEX: return "a file record's directory index is not below the directory count";
    case PAYLOAD_UNSAFE_DIRECTORY: return "a directory path would leave the working folder";
    case PAYLOAD_UNSAFE_NAME: return "a file name would leave its directory";
    case PAYLOAD_MEMBER_DAMAGED: return "a compressed member is not a sound gzip stream";
    case PAYLOAD_TABLE_TOO_LARGE: return "a table inflates to more than 256 MiB";
    case PAYLOAD_TOO_MANY_DIRECTORIES: return "more than 262144 directories";
    case PAYLOAD_TOO_MANY_FILES: return "more than 524288 files";
    case PAYLOAD_NO_MEMORY: return "not enough memory for the tables";
    case PAYLOAD_NO_SECTIONS: return "section count is below 1";
    case PAYLOAD_ARCHIVE_NOT_FIRST: return "section record 0 is not the archive section";
    case PAYLOAD_PATH_TOO_LONG: return "a path is longer than the target allows";
    case PAYLOAD_NAME_CLASH: return "two entries are one file or folder on the target";
    case PAYLOAD_TABLES_OUT_OF_PROPORTION:
        return "the tables inflate to more than 4 MiB plus 128 times the payload's size";
    default: return "unknown payload error";
    }
}

uint64_t PayloadTableBudget(uint32_t payloadSize)
{
    return PAYLOAD_TABLE_ALLOWANCE + PAYLOAD_TABLE_RATIO * uint64_t(payloadSize);
}

size_t PayloadPathLength(std::string_view path)
{
    return path.size() >= 2 && path[0] == '.' && IsSeparator(path[1]) ? path.size() - 2 : path.size();
}

int ReadPayloadLayout(const uint8_t* data, uint32_t size, PAYLOAD_LAYOUT* layout)
{
    *layout = PAYLOAD_LAYOUT();
    layout->payload = data;
    layout->size = size;
    // The size is compared as a signed number: 2 GiB and more is "too small".
    if (!data || int32_t(size) < int32_t(PAYLOAD_TRAILER_SIZE))
        return PAYLOAD_TOO_SMALL;
    if (GetU32(data + size - 4) != PAYLOAD_MAGIC)
        return PAYLOAD_BAD_MAGIC;

    const uint64_t tableEnd = size - PAYLOAD_TRAILER_SIZE;  // the table lies before the trailer
    const uint64_t tableOffset = GetU32(data + size - 8);
    if (tableOffset + 4 > tableEnd)
        return PAYLOAD_SECTION_TABLE_BOUNDS;
    const uint8_t* table = data + tableOffset;
    layout->sectionCount = int32_t(GetU32(table));
    if (layout->sectionCount < 1)
        return PAYLOAD_NO_SECTIONS;
    // Only records 0 and 1 are ever read; later ones are ignored.
    const uint64_t recordsRead = layout->sectionCount >= 2 ? 2 : 1;
    if (tableOffset + 4 + SECTION_RECORD_SIZE * recordsRead > tableEnd)
        return PAYLOAD_SECTION_TABLE_BOUNDS;
    const uint8_t* record0 = table + 4;
    if (GetU32(record0) != SECTION_ARCHIVE)
        return PAYLOAD_ARCHIVE_NOT_FIRST;

    const uint64_t archiveOffset = GetU32(record0 + 4);
    const uint64_t archiveSize = GetU32(record0 + 8);
    if (archiveSize < END_RECORD_SIZE || archiveOffset + archiveSize > size)
        return PAYLOAD_ARCHIVE_BOUNDS;
    layout->archive = data + archiveOffset;
    layout->archiveSize = uint32_t(archiveSize);
    const uint8_t* end = layout->archive + archiveSize;
    if (GetU32(end - 12) != ARCHIVE_END_MARKER)
        return PAYLOAD_BAD_END_MARKER;
    layout->directoryTableOffset = GetU32(end - 8);
    layout->fileTableOffset = GetU32(end - 4);
    if (layout->directoryTableOffset > layout->fileTableOffset ||
        uint64_t(layout->fileTableOffset) > archiveSize - END_RECORD_SIZE)
        return PAYLOAD_TABLE_OFFSETS;

    if (layout->sectionCount >= 2) {
        const uint8_t* record1 = table + 4 + SECTION_RECORD_SIZE;
        layout->commandType = GetU32(record1);
        if (layout->commandType == SECTION_COMMAND_NOWAIT || layout->commandType == SECTION_COMMAND_WAIT) {
            const uint64_t commandOffset = GetU32(record1 + 4);
            const uint64_t commandSize = GetU32(record1 + 8);
            if (commandOffset + commandSize > size)
                return PAYLOAD_COMMAND_BOUNDS;
            // The command text never includes the records read or the
            // trailer: such a command would run bytes of the layout.
            const uint64_t recordsEnd = tableOffset + 4 + SECTION_RECORD_SIZE * recordsRead;
            const auto overlaps = [&](uint64_t from, uint64_t to) {
                return commandSize && commandOffset < to && from < commandOffset + commandSize;
            };
            if (overlaps(tableOffset, recordsEnd) || overlaps(tableEnd, size))
                return PAYLOAD_COMMAND_BOUNDS;
            layout->command = data + commandOffset;
            layout->commandSize = uint32_t(commandSize);
        }
    }
    return PAYLOAD_OK;
}

bool IsWindowsDeviceName(std::string_view name)
{
    // The part before the first dot, without trailing blanks, is what
    // Windows compares.
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    std::string upper(base);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = char(c - 32);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" || upper == "CONOUT$")
        return true;
    return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
           upper[3] >= '1' && upper[3] <= '9';
}

namespace {

// One component under the Windows rules (not "." or "..", checked apart).
bool IsWindowsSafeComponent(std::string_view part)
{
    if (part.empty() || part == ".")
        return true;
    for (unsigned char c : part)
        if (c < 0x20 || strchr("<>:\"|?*", c))
            return false;
    if (part.back() == '.' || part.back() == ' ')
        return false;  // Windows drops it, and ".." hides behind " .." and "..."
    return !IsWindowsDeviceName(part);
}

}  // namespace

bool IsSafeRelativePath(std::string_view path, bool windowsRules)
{
    if (path.empty())
        return true;
    if (IsSeparator(path[0]))
        return false;  // absolute, or a UNC or device name
    if (path.size() >= 2 && path[1] == ':')
        return false;  // a drive
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !IsSeparator(path[end]))
            ++end;
        std::string_view part = path.substr(start, end - start);
        if (part == "..")
            return false;
        if (windowsRules && !IsWindowsSafeComponent(part))
            return false;
        start = end + 1;
    }
    return true;
}

std::vector<std::string_view> DirectoryComponents(std::string_view entry)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start < entry.size()) {
        size_t end = start;
        while (end < entry.size() && !IsSeparator(entry[end]))
            ++end;
        std::string_view part = entry.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

bool IsSafeFileName(std::string_view name, bool windowsRules)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name)
        if (IsSeparator(c))
            return false;
    return IsSafeRelativePath(name, windowsRules);
}

namespace {

// Whether every name of a path fits the name limit.
bool NamesFit(std::string_view path)
{
    size_t run = 0;
    for (char c : path) {
        run = IsSeparator(c) ? 0 : run + 1;
        if (run > PAYLOAD_NAME_LIMIT)
            return false;
    }
    return true;
}

// Whether a directory text and a (safe) file name stay safe when joined
// without a separator: only where they meet can the join differ from the
// two parts, so only the directory's last name is joined and checked.
bool JoinIsSafe(std::string_view directory, std::string_view name, bool windowsRules)
{
    if (directory.empty() || IsSeparator(directory.back()))
        return true;
    size_t cut = directory.size();
    while (cut > 0 && !IsSeparator(directory[cut - 1]))
        --cut;
    std::string joined = cut ? "./" : "";  // a name inside the path, not its start
    joined.append(directory.substr(cut));
    joined.append(name);
    return IsSafeRelativePath(joined, windowsRules);
}

}  // namespace

int ReadDirectoryTable(const uint8_t* table, uint64_t size, bool windowsRules, std::vector<std::string_view>* entries)
{
    entries->clear();
    if (size < 4)
        return PAYLOAD_DIRECTORY_TABLE;
    const uint32_t count = GetU32(table);
    // Every entry takes at least 5 bytes: its length and a NUL.
    if (count > PAYLOAD_DIRECTORY_CAP)
        return PAYLOAD_TOO_MANY_DIRECTORIES;
    if (count > (size - 4) / 5)
        return PAYLOAD_DIRECTORY_TABLE;
    entries->reserve(count);
    uint64_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (at + 4 > size)
            return PAYLOAD_DIRECTORY_TABLE;
        const uint64_t length = GetU32(table + at);
        at += 4;
        if (length == 0 || at + length > size)
            return PAYLOAD_DIRECTORY_TABLE;
        const char* text = reinterpret_cast<const char*>(table + at);
        const void* nul = memchr(text, 0, size_t(length));
        if (!nul)
            return PAYLOAD_DIRECTORY_TABLE;
        std::string_view entry(text, size_t(static_cast<const char*>(nul) - text));
        if (!IsSafeRelativePath(entry, windowsRules))
            return PAYLOAD_UNSAFE_DIRECTORY;
        if (PayloadPathLength(entry) > PayloadPathLimit(windowsRules) || !NamesFit(entry))
            return PAYLOAD_PATH_TOO_LONG;
        entries->push_back(entry);
        at += length;
    }
    return PAYLOAD_OK;
}

int CheckFileTable(const uint8_t* table, uint64_t size, const std::vector<std::string_view>& directories,
                   uint32_t archiveSize, bool windowsRules, std::vector<PAYLOAD_FOLDER>* folders,
                   uint64_t* failedRecord)
{
    uint64_t count = size >= 4 ? GetU32(table) : 0;
    auto fail = [&](int error, uint64_t record) {
        if (failedRecord)
            *failedRecord = record;
        return error;
    };
    if (size < 4)
        return fail(PAYLOAD_FILE_TABLE, 0);
    if (count > PAYLOAD_FILE_CAP)
        return fail(PAYLOAD_TOO_MANY_FILES, count);
    if (4 + count * FILE_RECORD_SIZE > size)
        return fail(PAYLOAD_FILE_TABLE, count);
    PAYLOAD_NAMES names(windowsRules);
    names.AddFolders(directories, folders);
    const size_t pathLimit = PayloadPathLimit(windowsRules);
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* raw = table + 4 + i * FILE_RECORD_SIZE;
        const char* name = reinterpret_cast<const char*>(raw + 4);
        const void* nul = memchr(name, 0, FILE_NAME_SIZE);
        if (!nul)
            return fail(PAYLOAD_FILE_TABLE, i);
        const uint32_t directory = GetU32(raw);
        if (directory >= directories.size())
            return fail(PAYLOAD_DIRECTORY_INDEX, i);
        if (uint64_t(GetU32(raw + 260)) + GetU32(raw + 264) > archiveSize)
            return fail(PAYLOAD_MEMBER_BOUNDS, i);
        std::string_view fileName(name, size_t(static_cast<const char*>(nul) - name));
        // The path is the directory text and the name joined without a
        // separator, so the joined text must be safe as well.
        if (!IsSafeFileName(fileName, windowsRules) || !JoinIsSafe(directories[directory], fileName, windowsRules))
            return fail(PAYLOAD_UNSAFE_NAME, i);
        if (PayloadPathLength(directories[directory]) + fileName.size() > pathLimit)
            return fail(PAYLOAD_PATH_TOO_LONG, i);
        if (!names.AddFile(directory, fileName))
            return fail(PAYLOAD_NAME_CLASH, i);
    }
    if (!names.CheckShortNames())
        return fail(PAYLOAD_NAME_CLASH, count);
    return PAYLOAD_OK;
}

bool FindGzipSubfield(const uint8_t* member, uint64_t size, uint8_t si1, uint8_t si2, const uint8_t** data,
                      uint16_t* length)
{
    // ID1 ID2 CM FLG MTIME(4) XFL OS, then XLEN and the subfields.
    if (!member || size < 12 || member[0] != 0x1F || member[1] != 0x8B || member[2] != 8 ||
        !(member[3] & GZIP_FLAG_EXTRA))
        return false;
    const uint64_t extraLength = uint64_t(member[10]) | uint64_t(member[11]) << 8;
    if (12 + extraLength > size)
        return false;
    const uint8_t* extra = member + 12;
    uint64_t at = 0;
    while (at + 4 <= extraLength) {
        const uint16_t fieldLength = uint16_t(extra[at + 2] | extra[at + 3] << 8);
        if (at + 4 + fieldLength > extraLength)
            return false;
        if (extra[at] == si1 && extra[at + 1] == si2) {
            *data = extra + at + 4;
            *length = fieldLength;
            return true;
        }
        at += 4 + uint64_t(fieldLength);
    }
    return false;
}

uint32_t MemberUnixMode(const uint8_t* member, uint64_t size)
{
    const uint8_t* data = nullptr;
    uint16_t length = 0;
    if (!FindGzipSubfield(member, size, GZIP_EXTRA_ID, GZIP_EXTRA_UNIX_MODE, &data, &length) || length != 4)
        return 0;
    return GetU32(data);
}

bool MemberNamesAreUtf8(const uint8_t* member, uint64_t size)
{
    const uint8_t* data = nullptr;
    uint16_t length = 0;
    return FindGzipSubfield(member, size, GZIP_EXTRA_ID, GZIP_EXTRA_NAME_ENCODING, &data, &length) && length >= 1 &&
           data[0] == NAME_ENCODING_UTF8;
}
