#include "payload_check.h"

#include <string.h>

#include <set>
#include <string_view>

#include "gzip.h"

namespace {

std::string Number(uint64_t value) { return std::to_string(value); }

}  // namespace

namespace {

struct COLLECT {
    std::string* out;
    uint64_t* length;
};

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
    if (out)
        out->clear();
    *length = 0;
    COLLECT collect = {out, length};
    const int result = inflater.Inflate(data, size, Collect, &collect, limit);
    switch (result) {
    case GZIP_OK: break;
    case GZIP_TRUNCATED: *problem = "the gzip stream ends early"; break;
    case GZIP_TOO_LARGE: *problem = "inflates to more than " + Number(limit) + " bytes"; break;
    case GZIP_NO_MEMORY: *problem = "not enough memory to inflate it"; break;
    default: *problem = "damaged gzip stream"; break;
    }
    return result;
}

bool InflateMember(const uint8_t* data, size_t size, std::string* out, uint64_t* length, uint64_t limit,
                   std::string* problem)
{
    GZIP_INFLATER inflater;
    return InflateMember(inflater, data, size, out, length, limit, problem) == GZIP_OK;
}

namespace {

// What the stub would report as a failed file or folder of a sound
// payload, and members that inflate far beyond their packed size.
void Warn(const PAYLOAD_REPORT& report, bool windowsRules, std::vector<std::string>* warnings)
{
    std::set<std::vector<std::string_view>> listed;
    listed.insert({});  // the working folder
    for (const std::string& entry : report.directories) {
        std::vector<std::string_view> parts = DirectoryComponents(entry);
        if (!parts.empty()) {
            std::vector<std::string_view> parent(parts.begin(), parts.end() - 1);
            if (!listed.count(parent))
                warnings->push_back("directory '" + entry +
                                    "' is listed without its parent folder: the stub cannot create it");
            for (std::string_view part : parts)
                if (part.size() > 255)
                    warnings->push_back("directory '" + entry + "' has a name longer than 255 characters");
        }
        listed.insert(parts);
    }
    // The shortest working folder on Windows ("C:\x\") leaves 254 of
    // MAX_PATH's 260 characters; Linux allows 4095.
    const size_t limit = windowsRules ? 254 : 4095;
    for (size_t i = 0; i < report.records.size(); ++i) {
        const ARC_FILE_RECORD& record = report.records[i];
        std::string path = report.directories[record.directoryIndex] + record.name;
        const size_t length = path.compare(0, 2, ".\\") == 0 ? path.size() - 2 : path.size();
        if (length > limit)
            warnings->push_back("'" + path + "' is longer than " + Number(limit) +
                                " characters: the stub cannot create it");
        if (record.compressed && report.sizes[i] > uint64_t(record.size) * 1000)
            warnings->push_back("'" + path + "' inflates to more than 1000 times its packed size (" +
                                Number(record.size) + " to " + Number(report.sizes[i]) + " bytes)");
    }
}

}  // namespace

int CheckPayload(const uint8_t* data, uint32_t size, bool windowsRules, bool checkMembers, PAYLOAD_REPORT* report)
{
    *report = PAYLOAD_REPORT();
    auto fail = [report](int error, const std::string& detail) {
        report->error = error;
        report->detail = std::string(PayloadErrorText(error)) + (detail.empty() ? "" : ": " + detail);
        return error;
    };
    if (int error = ReadPayloadLayout(data, size, &report->layout))
        return fail(error, "");
    const PAYLOAD_LAYOUT& layout = report->layout;

    // The tables as the stub inflates them: over the cap is its own error.
    GZIP_INFLATER inflater;
    std::string directoryTable, fileTable, problem;
    uint64_t length = 0;
    auto tableError = [](int result) {
        return result == GZIP_TOO_LARGE   ? PAYLOAD_TABLE_TOO_LARGE
               : result == GZIP_NO_MEMORY ? PAYLOAD_NO_MEMORY
                                          : PAYLOAD_TABLE_UNREADABLE;
    };
    if (int result = InflateMember(inflater, layout.DirectoryMember(), layout.DirectoryMemberSize(), &directoryTable,
                                   &length, PAYLOAD_TABLE_CAP, &problem))
        return fail(tableError(result),
                    "directory table at archive offset " + Number(layout.directoryTableOffset) + ": " + problem);
    if (int result = InflateMember(inflater, layout.FileMember(), layout.FileMemberSize(), &fileTable, &length,
                                   PAYLOAD_TABLE_CAP, &problem))
        return fail(tableError(result),
                    "file table at archive offset " + Number(layout.fileTableOffset) + ": " + problem);

    std::vector<std::string_view> entries;
    if (int error = ReadDirectoryTable(reinterpret_cast<const uint8_t*>(directoryTable.data()), directoryTable.size(),
                                       windowsRules, &entries))
        return fail(error, "in the directory table");
    for (std::string_view entry : entries)
        report->directories.emplace_back(entry);
    if (int error = CheckFileTable(reinterpret_cast<const uint8_t*>(fileTable.data()), fileTable.size(), entries,
                                   layout.archiveSize, windowsRules)) {
        // Name the first record that breaks the rule.
        const uint64_t count = fileTable.size() >= 4 ? GetU32(reinterpret_cast<const uint8_t*>(fileTable.data())) : 0;
        for (uint64_t i = 0; i < count && 4 + (i + 1) * FILE_RECORD_SIZE <= fileTable.size(); ++i) {
            std::string one(4 + FILE_RECORD_SIZE, '\0');
            PutU32(reinterpret_cast<uint8_t*>(&one[0]), 1);
            memcpy(&one[4], fileTable.data() + 4 + i * FILE_RECORD_SIZE, FILE_RECORD_SIZE);
            if (CheckFileTable(reinterpret_cast<const uint8_t*>(one.data()), one.size(), entries, layout.archiveSize,
                               windowsRules))
                return fail(error, "file record " + Number(i));
        }
        return fail(error, "in the file table");
    }

    const uint32_t count = GetU32(reinterpret_cast<const uint8_t*>(fileTable.data()));
    report->records.resize(count);
    report->sizes.assign(count, 0);
    for (uint32_t i = 0; i < count; ++i) {
        ARC_FILE_RECORD& record = report->records[i];
        DecodeFileRecord(reinterpret_cast<const uint8_t*>(fileTable.data()) + 4 + uint64_t(i) * FILE_RECORD_SIZE,
                         &record);
        report->sizes[i] = record.size;
        if (checkMembers && record.compressed) {
            if (InflateMember(inflater, layout.archive + record.offset, record.size, nullptr, &report->sizes[i],
                              UINT64_MAX, &problem)) {
                report->error = PAYLOAD_MEMBER_DAMAGED;
                report->detail = "member of file record " + Number(i) + " (" +
                                 report->directories[record.directoryIndex] + record.name + ") at archive offset " +
                                 Number(record.offset) + ": " + problem;
                return report->error;
            }
        }
    }
    if (layout.sectionCount >= 2 && layout.commandType != SECTION_COMMAND_NOWAIT &&
        layout.commandType != SECTION_COMMAND_WAIT)
        return fail(PAYLOAD_BAD_COMMAND_TYPE, "type " + Number(layout.commandType));
    Warn(*report, windowsRules, &report->warnings);
    return PAYLOAD_OK;
}
