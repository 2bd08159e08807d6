/*
 * Checks a payload in memory the way the stub reads it, without writing anything. The layout is
 * read first. Both gzip tables are then inflated within one shared budget and checked by
 * ReadPayloadTables, which the installer also uses. When asked, each compressed member is also
 * inflated, with its output discarded and only its length counted. CheckPayload fills a
 * PAYLOAD_REPORT with the stub's error number, a detail naming where the fault lies and, for a
 * sound payload, warnings. One GZIP_INFLATER serves the two tables and then every member in turn.
 */
#include "payload_check.h"

#include <string.h>

#include <new>
#include <set>
#include <string_view>

#include "gzip.h"

namespace {

std::string Number(uint64_t value) { return std::to_string(value); }

}  // namespace

namespace {

// Sink context for Collect: length is always advanced, while out may be null so that bytes are
// only counted.
struct COLLECT {
    std::string* out;
    uint64_t* length;
};

// Inflate's output callback: it always returns true, so inflation never stops here, and the append
// may throw std::bad_alloc.
bool Collect(void* context, const void* data, size_t size)
{
    COLLECT* collect = static_cast<COLLECT*>(context);
    *collect->length += size;
    if (collect->out)
        collect->out->append(static_cast<const char*>(data), size);
    return true;
}

}  // namespace

int InflateMember(GZIP_INFLATER& inflater, const uint8_t* data, size_t size, std::string* out, uint64_t* length,
                  uint64_t limit, std::string* problem)
{
    // Reset first so that out and length hold only this call's output; problem is written only on
    // a failure.
    if (out)
        out->clear();
    *length = 0;
    COLLECT collect = {out, length};
    const int result = inflater.Inflate(data, size, Collect, &collect, limit);
    switch (result) {
    case GZIP_OK: break;
    case GZIP_TRUNCATED: *problem = "the gzip stream ends early"; break;
    // With a limit of 4096 the problem reads "inflates to more than 4096 bytes".
    case GZIP_TOO_LARGE: *problem = "inflates to more than " + Number(limit) + " bytes"; break;
    case GZIP_NO_MEMORY: *problem = "not enough memory to inflate it"; break;
    default: *problem = "damaged gzip stream"; break;
    }
    return result;
}

bool MemberStartsAsStream(const uint8_t* member, size_t size)
{
    // An empty member passes as a stream, but a single byte cannot hold the two-byte magic and
    // fails.
    return !size || (size >= 2 && member[0] == 0x1F && member[1] == 0x8B);
}

bool InflateMember(const uint8_t* data, size_t size, std::string* out, uint64_t* length, uint64_t limit,
                   std::string* problem)
{
    GZIP_INFLATER inflater;
    return InflateMember(inflater, data, size, out, length, limit, problem) == GZIP_OK;
}

namespace {

// What the stub would report as a failed folder of a sound payload, and
// members that inflate far beyond their packed size.  (Paths and names too
// long for the target are refused before.)
void Warn(const PAYLOAD_REPORT& report, const std::vector<PAYLOAD_FOLDER>& folders, std::vector<std::string>* warnings)
{
    // A folder without its parent warns once, at its first entry; a later entry of the same path
    // has same pointing at that first entry.
    for (size_t i = 0; i < folders.size(); ++i)
        if (folders[i].parent == FOLDER_PARENT_MISSING && folders[i].same == int32_t(i))
            warnings->push_back("directory '" + report.directories[i] +
                                "' is listed without its parent folder: the stub cannot create it");
    for (size_t i = 0; i < report.records.size(); ++i) {
        const ARC_FILE_RECORD& record = report.records[i];
        // The product is taken in 64 bits so it cannot wrap; a 100-byte member that inflates to
        // 100001 bytes warns.
        if (record.compressed && report.sizes[i] > uint64_t(record.size) * 1000)
            warnings->push_back("'" + report.directories[record.directoryIndex] + record.name +
                                "' inflates to more than 1000 times its packed size (" + Number(record.size) + " to " +
                                Number(report.sizes[i]) + " bytes)");
    }
}

}  // namespace

int ReadPayloadTables(GZIP_INFLATER& inflater, const PAYLOAD_LAYOUT& layout, bool windowsRules, PAYLOAD_TABLES* tables)
{
    // Both tables share this budget: used grows by the directory table's inflated length, so the
    // file table gets only what is left.
    const uint64_t budget = PayloadTableBudget(layout.size);
    uint64_t used = 0;
    auto inflate = [&](int which, const uint8_t* member, uint32_t size, std::string* table) {
        // Set before inflating, so that a failure names the table that caused it.
        tables->failedTable = which;
        const uint64_t left = budget - used;
        // The lesser of what is left and the per-table cap; this choice later decides which error
        // a too-large table reports.
        const uint64_t limit = left < PAYLOAD_TABLE_CAP ? left : PAYLOAD_TABLE_CAP;
        // The gzip trailer tells the size to expect (modulo 4 GiB): one
        // allocation for a sound table, within the limit for any other.
        if (size >= 18 && member[0] == 0x1F && member[1] == 0x8B) {
            // Reserve only up to the limit, so a forged trailer cannot ask for more memory than
            // the cap allows.
            const uint64_t expected = GetU32(member + size - 4);
            table->reserve(size_t(expected < limit ? expected : limit));
        }
        uint64_t length = 0;
        switch (InflateMember(inflater, member, size, table, &length, limit, &tables->problem)) {
        case GZIP_OK: used += length; return int(PAYLOAD_OK);
        case GZIP_TOO_LARGE:
            // Reaching the full cap means the table itself is too large; reaching a smaller limit
            // means the two tables together outgrew the payload.
            return int(limit == PAYLOAD_TABLE_CAP ? PAYLOAD_TABLE_TOO_LARGE : PAYLOAD_TABLES_OUT_OF_PROPORTION);
        case GZIP_NO_MEMORY: return int(PAYLOAD_NO_MEMORY);
        default: return int(PAYLOAD_TABLE_UNREADABLE);
        }
    };
    if (int error = inflate(0, layout.DirectoryMember(), layout.DirectoryMemberSize(), &tables->directoryTable))
        return error;
    if (int error = inflate(1, layout.FileMember(), layout.FileMemberSize(), &tables->fileTable))
        return error;
    // Inflation succeeded, so the problem text is cleared; CheckPayload uses an empty problem to
    // tell a check failure from an inflation failure.
    tables->problem.clear();
    tables->failedTable = 0;
    if (int error = ReadDirectoryTable(reinterpret_cast<const uint8_t*>(tables->directoryTable.data()),
                                       tables->directoryTable.size(), windowsRules, &tables->entries))
        return error;
    tables->failedTable = 1;
    if (int error =
            CheckFileTable(reinterpret_cast<const uint8_t*>(tables->fileTable.data()), tables->fileTable.size(),
                           tables->entries, layout.archiveSize, windowsRules, &tables->folders, &tables->failedRecord))
        return error;
    // Reads the count from the first four bytes of the file table that CheckFileTable has just
    // accepted.
    tables->fileCount = GetU32(reinterpret_cast<const uint8_t*>(tables->fileTable.data()));
    return PAYLOAD_OK;
}

int CheckPayload(const uint8_t* data, uint32_t size, bool windowsRules, bool checkMembers, PAYLOAD_REPORT* report)
{
    *report = PAYLOAD_REPORT();
    // Builds the report's detail as the stub's error text, followed by ": detail" when a detail is
    // given.
    auto fail = [report](int error, const std::string& detail) {
        report->error = error;
        report->detail = std::string(PayloadErrorText(error)) + (detail.empty() ? "" : ": " + detail);
        return error;
    };
    if (int error = ReadPayloadLayout(data, size, &report->layout))
        return fail(error, "");
    const PAYLOAD_LAYOUT& layout = report->layout;

    // The tables as the stub reads them, with the same code and caps.
    GZIP_INFLATER inflater;
    PAYLOAD_TABLES tables;
    int error = PAYLOAD_OK;
    // ReadPayloadTables may throw std::bad_alloc; it is reported as the stub's no-memory error,
    // not passed on.
    try {
        error = ReadPayloadTables(inflater, layout, windowsRules, &tables);
    }
    catch (const std::bad_alloc&) {
        error = PAYLOAD_NO_MEMORY;
    }
    if (error) {
        // An inflation failure names the table and its archive offset together with the gzip
        // problem.
        if (!tables.problem.empty())
            return fail(error,
                        std::string(tables.failedTable
                                        ? "file table at archive offset " + Number(layout.fileTableOffset)
                                        : "directory table at archive offset " + Number(layout.directoryTableOffset)) +
                            ": " + tables.problem);
        // These errors have no single place to name.
        if (error == PAYLOAD_NO_MEMORY || error == PAYLOAD_TABLES_OUT_OF_PROPORTION)
            return fail(error, "");
        if (tables.failedTable == 0)
            return fail(error, "in the directory table");
        // failedRecord names a record only when it is below the count stored in the table;
        // otherwise the table as a whole is at fault.
        const uint64_t records =
            tables.fileTable.size() >= 4 ? GetU32(reinterpret_cast<const uint8_t*>(tables.fileTable.data())) : 0;
        if (tables.failedRecord < records)
            return fail(error, "file record " + Number(tables.failedRecord));
        return fail(error, "in the file table");
    }
    for (std::string_view entry : tables.entries)
        report->directories.emplace_back(entry);
    const std::string& fileTable = tables.fileTable;
    std::string problem;

    const uint32_t count = GetU32(reinterpret_cast<const uint8_t*>(fileTable.data()));
    uint32_t unchecked = 0;  // members kept as raw bytes, which no checksum guards
    report->records.resize(count);
    report->sizes.assign(count, 0);
    for (uint32_t i = 0; i < count; ++i) {
        ARC_FILE_RECORD& record = report->records[i];
        DecodeFileRecord(reinterpret_cast<const uint8_t*>(fileTable.data()) + 4 + uint64_t(i) * FILE_RECORD_SIZE,
                         &record);
        // Each size starts as the packed size; it is replaced by the inflated length when members
        // are checked.
        report->sizes[i] = record.size;
        if (!record.compressed && record.size)
            ++unchecked;
        if (checkMembers && record.compressed) {
            const uint8_t* member = layout.archive + record.offset;
            const bool stream = MemberStartsAsStream(member, record.size);
            if (!stream)
                problem = "not a gzip stream (its first bytes are damaged)";
            if (!stream ||
                InflateMember(inflater, member, record.size, nullptr, &report->sizes[i], UINT64_MAX, &problem)) {
                report->error = PAYLOAD_MEMBER_DAMAGED;
                report->detail = "member of file record " + Number(i) + " (" +
                                 report->directories[record.directoryIndex] + record.name + ") at archive offset " +
                                 Number(record.offset) + ": " + problem;
                return report->error;
            }
        }
    }
    // The command type is checked only after every member, so member damage is reported first.
    if (layout.sectionCount >= 2 && layout.commandType != SECTION_COMMAND_NOWAIT &&
        layout.commandType != SECTION_COMMAND_WAIT)
        return fail(PAYLOAD_BAD_COMMAND_TYPE, "type " + Number(layout.commandType));
    // Warnings are gathered only once the whole payload has passed.
    Warn(*report, tables.folders, &report->warnings);
    if (unchecked)
        report->warnings.push_back(Number(unchecked) + (unchecked == 1 ? " file is" : " files are") +
                                   " kept as raw bytes without a checksum (an older build): damage to them "
                                   "cannot be found");
    return PAYLOAD_OK;
}
