// The payload of an installer: its byte layout and the checks a reader
// makes before it trusts any offset, size, index or name in it.
//
// Layout (all integers u32 little-endian, no alignment):
//   archive section   file members, directory-table member (gzip),
//                     file-table member (gzip), end record
//                     (1068, directory-table offset, file-table offset)
//   command section   the command line bytes, no NUL (optional)
//   section table     count, then records of (type, offset, size)
//   payload trailer   section-table offset, magic 6810
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>
#include <vector>

constexpr uint32_t PAYLOAD_MAGIC = 6810;
constexpr uint32_t ARCHIVE_END_MARKER = 1068;
constexpr uint32_t SECTION_ARCHIVE = 1;
constexpr uint32_t SECTION_COMMAND_NOWAIT = 2;  // run, keep the tree
constexpr uint32_t SECTION_COMMAND_WAIT = 3;    // run, wait, delete the tree
constexpr uint32_t PAYLOAD_TRAILER_SIZE = 8;
constexpr uint32_t SECTION_RECORD_SIZE = 12;
constexpr uint32_t END_RECORD_SIZE = 12;
constexpr uint32_t FILE_RECORD_SIZE = 300;
constexpr uint32_t FILE_NAME_SIZE = 256;

// The gzip header the installer build writes for every stream.
constexpr uint8_t GZIP_HEADER[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x0A};

// This project's extension of a gzip member (RFC 1952 FEXTRA subfields,
// which every gzip reader skips): SI1 'A', then SI2 names the datum.
constexpr uint8_t GZIP_EXTRA_ID = 'A';
// 4 bytes little-endian: the member's Unix st_mode with its type bits; a
// symbolic link (S_IFLNK) has its target text as its bytes.
constexpr uint8_t GZIP_EXTRA_UNIX_MODE = 'u';
// 1 byte, in a directory-table member: how the payload's names are encoded.
constexpr uint8_t GZIP_EXTRA_NAME_ENCODING = 'n';
constexpr uint8_t NAME_ENCODING_UTF8 = 1;
// 'b' is kept for a block index.
constexpr uint8_t GZIP_FLAG_EXTRA = 0x04;
constexpr uint32_t UNIX_TYPE_MASK = 0170000;
constexpr uint32_t UNIX_TYPE_FILE = 0100000;
constexpr uint32_t UNIX_TYPE_LINK = 0120000;

inline uint32_t GetU32(const uint8_t* at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

inline void PutU32(uint8_t* at, uint32_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
    at[2] = uint8_t(value >> 16);
    at[3] = uint8_t(value >> 24);
}

// A 64-bit FILETIME count of 100 ns since 1601-01-01 UTC.
struct ARC_TIME {
    uint32_t low;
    uint32_t high;
};

// One 300-byte file record, decoded.
struct ARC_FILE_RECORD {
    uint32_t directoryIndex;
    char name[FILE_NAME_SIZE];  // NUL-padded
    uint32_t offset;            // of the member, from the archive section start
    uint32_t size;              // of the member (the gzip stream when compressed)
    uint32_t compressed;        // 0 = stored bytes
    ARC_TIME creation;
    ARC_TIME access;
    ARC_TIME write;
    uint32_t attributes;  // Windows file attribute bits
};

void DecodeFileRecord(const uint8_t* raw, ARC_FILE_RECORD* record);
void EncodeFileRecord(const ARC_FILE_RECORD& record, uint8_t* raw);

// Failures of a payload, as the numbers of the stub's "Internal error N".
// 1, 2, 3, 21 and 22 are the stub's original checks; the others are the
// bounds and path checks that keep a damaged or hostile payload from
// reading outside itself or writing outside the working folder.
enum PAYLOAD_ERROR {
    PAYLOAD_OK = 0,
    PAYLOAD_TOO_SMALL = 1,                  // size below 8 or no payload
    PAYLOAD_BAD_MAGIC = 2,                  // last u32 is not 6810
    PAYLOAD_BAD_END_MARKER = 3,             // archive end record marker is not 1068
    PAYLOAD_BAD_COMMAND_TYPE = 4,           // command section type not 2 or 3
    PAYLOAD_SECTION_TABLE_BOUNDS = 5,       // section table outside the payload
    PAYLOAD_ARCHIVE_BOUNDS = 6,             // archive section outside the payload
    PAYLOAD_TABLE_OFFSETS = 7,              // end-record offsets out of order or bounds
    PAYLOAD_COMMAND_BOUNDS = 8,             // command section outside the payload
    PAYLOAD_TABLE_UNREADABLE = 9,           // a table cannot be written, inflated or mapped
    PAYLOAD_DIRECTORY_TABLE = 10,           // directory table truncated or unterminated
    PAYLOAD_FILE_TABLE = 11,                // file table truncated or a name unterminated
    PAYLOAD_MEMBER_BOUNDS = 12,             // a file member outside the archive section
    PAYLOAD_DIRECTORY_INDEX = 13,           // a directory index not below the count
    PAYLOAD_UNSAFE_DIRECTORY = 14,          // a directory path leaves the working folder
    PAYLOAD_UNSAFE_NAME = 15,               // a file name leaves its directory
    PAYLOAD_MEMBER_DAMAGED = 16,            // a compressed member does not inflate (found by checks
                                            // only: the stub leaves its .obk file and goes on)
    PAYLOAD_TABLE_TOO_LARGE = 17,           // a table inflates to more than PAYLOAD_TABLE_CAP bytes
    PAYLOAD_TOO_MANY_DIRECTORIES = 18,      // directory count above PAYLOAD_DIRECTORY_CAP
    PAYLOAD_TOO_MANY_FILES = 19,            // file count above PAYLOAD_FILE_CAP
    PAYLOAD_NO_MEMORY = 20,                 // the stub could not allocate what the tables need
    PAYLOAD_NO_SECTIONS = 21,               // section count below 1
    PAYLOAD_ARCHIVE_NOT_FIRST = 22,         // section record 0 not of type 1
    PAYLOAD_PATH_TOO_LONG = 23,             // a path or one of its names longer than the target allows
    PAYLOAD_NAME_CLASH = 24,                // a file named like a folder, or two names the target takes for one
    PAYLOAD_TABLES_OUT_OF_PROPORTION = 25,  // the tables inflate far beyond the payload's own size
};

// Caps that no real installer reaches, checked before anything is written
// (each with its own error number): they bound the memory and time that a
// hostile payload can cost.
constexpr uint64_t PAYLOAD_TABLE_CAP = 256u << 20;  // inflated bytes of each table
constexpr uint32_t PAYLOAD_DIRECTORY_CAP = 262144;  // directory entries
constexpr uint32_t PAYLOAD_FILE_CAP = 524288;       // file records
// The tables together inflate to at most this allowance plus this many
// times the payload's size.  Real tables stay below it even when they are
// the whole payload (40,000 empty files in one folder: 87 times); without
// it a payload of a few hundred kilobytes could ask for hundreds of
// megabytes of tables.
constexpr uint64_t PAYLOAD_TABLE_ALLOWANCE = 4u << 20;
constexpr uint64_t PAYLOAD_TABLE_RATIO = 128;
uint64_t PayloadTableBudget(uint32_t payloadSize);

// The longest name of one folder or file (NAME_MAX, and Windows' 255).
constexpr size_t PAYLOAD_NAME_LIMIT = 255;
// The longest path below the working folder: Windows' MAX_PATH of 260 less
// the shortest working folder ("C:\x\") and the NUL; Linux's PATH_MAX less
// the NUL.
constexpr size_t WINDOWS_PATH_LIMIT = 254;
constexpr size_t POSIX_PATH_LIMIT = 4095;
inline size_t PayloadPathLimit(bool windowsRules) { return windowsRules ? WINDOWS_PATH_LIMIT : POSIX_PATH_LIMIT; }
// The length a path counts with: without a leading ".\".
size_t PayloadPathLength(std::string_view path);

// A short description of an error number, for tools and the README.
const char* PayloadErrorText(int error);

// What the checks of the payload itself found.  Pointers lie inside it.
struct PAYLOAD_LAYOUT {
    const uint8_t* payload = nullptr;
    uint32_t size = 0;
    int32_t sectionCount = 0;
    const uint8_t* archive = nullptr;
    uint32_t archiveSize = 0;
    uint32_t directoryTableOffset = 0;  // from the archive start
    uint32_t fileTableOffset = 0;       // from the archive start
    uint32_t commandType = 0;           // 0 when there is no command record
    const uint8_t* command = nullptr;   // valid when commandType is 2 or 3
    uint32_t commandSize = 0;

    const uint8_t* DirectoryMember() const { return archive + directoryTableOffset; }
    uint32_t DirectoryMemberSize() const { return fileTableOffset - directoryTableOffset; }
    const uint8_t* FileMember() const { return archive + fileTableOffset; }
    uint32_t FileMemberSize() const { return archiveSize - END_RECORD_SIZE - fileTableOffset; }
};

// The checks of the payload bytes in the stub's order: size, magic, section
// table, count, archive type, archive bounds, end marker, table offsets,
// command bounds.  A command record of another type than 2 or 3 is not an
// error here (the stub reports it after extraction): commandType keeps it.
int ReadPayloadLayout(const uint8_t* data, uint32_t size, PAYLOAD_LAYOUT* layout);

// Whether a relative path stays inside the folder it is joined to: not
// absolute, no drive, no ".." component; with Windows rules also no
// component that Windows would read otherwise: none made only of dots and
// blanks (shortened to ".."), none ending in a dot or blank (dropped),
// no device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, CONIN$,
// CONOUT$, also with an extension), none of the characters < > : " | ? *
// (':' names alternate streams) and no control byte.  Both separators
// count.
bool IsSafeRelativePath(std::string_view path, bool windowsRules);
// A file name: safe as above and without any separator, not "." or "..".
bool IsSafeFileName(std::string_view name, bool windowsRules);

// Whether one name (no separator) is a Windows device name such as "con"
// or "LPT1.txt".
bool IsWindowsDeviceName(std::string_view name);

// The components of a directory entry that name folders: empty ones and
// "." are left out, so ".\" is the working folder (no component) and
// ".\a\b\" is a then b.
std::vector<std::string_view> DirectoryComponents(std::string_view entry);

// The inflated directory table: every entry's text (up to its NUL) must lie
// inside its length and the table, be a safe path and be no longer than
// the target allows (each name and the whole); at most
// PAYLOAD_DIRECTORY_CAP entries.
int ReadDirectoryTable(const uint8_t* table, uint64_t size, bool windowsRules, std::vector<std::string_view>* entries);

// The folder a directory entry names, in terms of entries: the first entry
// naming the same folder (itself when it is the first) and the first entry
// of its parent folder.
constexpr int32_t FOLDER_PARENT_ROOT = -1;     // directly in the working folder (or the working folder)
constexpr int32_t FOLDER_PARENT_MISSING = -2;  // its parent is not listed before it
struct PAYLOAD_FOLDER {
    int32_t same;
    int32_t parent;
    bool isRoot;  // the working folder itself (no name)
};

// The inflated file table: the records must fit, every name must end with a
// NUL inside its field, be safe and fit the path limit, the directory index
// must be below the directory count, the member must lie inside the
// archive section, and no name may be one the target takes for another
// entry of the same folder (see PAYLOAD_NAMES); at most PAYLOAD_FILE_CAP
// records.  Work is linear in the tables.  folders (may be null) receives
// each directory entry's folder.
// failedRecord (may be null) receives the index of the record at fault, or
// the record count when the fault is not one record's.
int CheckFileTable(const uint8_t* table, uint64_t size, const std::vector<std::string_view>& directories,
                   uint32_t archiveSize, bool windowsRules, std::vector<PAYLOAD_FOLDER>* folders = nullptr,
                   uint64_t* failedRecord = nullptr);

// Finds the subfield si1 si2 in the FEXTRA field of the gzip stream that
// starts at member: true, with its data and length, only when the header
// is a gzip header with an extra field that lies whole inside size bytes
// and holds the subfield; false for stored bytes and for plain headers.
bool FindGzipSubfield(const uint8_t* member, uint64_t size, uint8_t si1, uint8_t si2, const uint8_t** data,
                      uint16_t* length);
// The Unix mode a member carries (its 'A' 'u' subfield), or 0 when it
// carries none.
uint32_t MemberUnixMode(const uint8_t* member, uint64_t size);
// Whether a directory-table member marks the payload's names as UTF-8.
bool MemberNamesAreUtf8(const uint8_t* member, uint64_t size);

// The reader's own rules on this platform.
#if defined(_WIN32)
constexpr bool NATIVE_PATH_RULES_WINDOWS = true;
#else
constexpr bool NATIVE_PATH_RULES_WINDOWS = false;
#endif
