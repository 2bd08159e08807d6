// A whole-payload check in memory: everything the stub checks, plus every
// gzip stream's CRC and length, without writing anything.  Used by
// "arcpack verify" and "arcpack list" and by the fuzz target.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "payload.h"

// Inflates one member as the stub's gzip reader does: one or more gzip
// streams back to back are inflated (bytes after a stream that do not start
// another one are ignored); data that does not start with the gzip magic
// passes through unchanged.  With out null only the length is counted.
// Fails on a damaged stream, or when the result would pass limit bytes.
bool InflateMember(const uint8_t* data, size_t size, std::string* out, uint64_t* length, uint64_t limit,
                   std::string* problem);
// Whether a member flagged as compressed begins as a gzip stream (or is
// empty): the gzip reader would pass anything else through as it is, so a
// member that does not is damaged.
bool MemberStartsAsStream(const uint8_t* member, size_t size);
// The same with a caller's inflater (kept between members); returns the
// GZIP_RESULT.
class GZIP_INFLATER;
int InflateMember(GZIP_INFLATER& inflater, const uint8_t* data, size_t size, std::string* out, uint64_t* length,
                  uint64_t limit, std::string* problem);

// The two tables as the stub reads them: inflated in memory within their
// caps (each at most PAYLOAD_TABLE_CAP, both within PayloadTableBudget of
// the payload's size), every entry and record checked, each directory
// entry's folder found.  The installer and verify share it, so that their
// limits are the same.
struct PAYLOAD_TABLES {
    std::string directoryTable;
    std::string fileTable;
    std::vector<std::string_view> entries;  // into directoryTable
    std::vector<PAYLOAD_FOLDER> folders;
    uint32_t fileCount = 0;
    // Where a failure lies: the table (0 directories, 1 files), the
    // inflation problem of a table, the record at fault (see
    // CheckFileTable).
    int failedTable = 0;
    std::string problem;
    uint64_t failedRecord = 0;

    const uint8_t* Record(uint32_t index) const
    {
        return reinterpret_cast<const uint8_t*>(fileTable.data()) + 4 + uint64_t(index) * FILE_RECORD_SIZE;
    }
};
// Returns PAYLOAD_OK or the stub's error number.  May throw std::bad_alloc.
int ReadPayloadTables(GZIP_INFLATER& inflater, const PAYLOAD_LAYOUT& layout, bool windowsRules, PAYLOAD_TABLES* tables);

struct PAYLOAD_REPORT {
    int error = PAYLOAD_OK;  // the stub's error number, 0 for a sound payload
    std::string detail;      // what is wrong and where
    PAYLOAD_LAYOUT layout;
    std::vector<std::string> directories;
    std::vector<ARC_FILE_RECORD> records;
    std::vector<uint64_t> sizes;  // the extracted size of each file (when members were checked)
    // Of a sound payload: what the stub would report as a failed file or
    // folder, and members that inflate to more than 1000 times their size.
    std::vector<std::string> warnings;
};

// Checks a payload as the stub would read it, with the stub's caps, so that
// the verdict is the stub's.  With checkMembers every
// compressed member is inflated (and discarded) to check its CRC and
// length.  Returns report->error.
int CheckPayload(const uint8_t* data, uint32_t size, bool windowsRules, bool checkMembers, PAYLOAD_REPORT* report);
