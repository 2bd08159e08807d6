#include "payload_check.h"

#include <string.h>
#include <zlib.h>

namespace {

constexpr size_t CHUNK = 1 << 16;

std::string Number(uint64_t value) { return std::to_string(value); }

}  // namespace

bool InflateMember(const uint8_t* data, size_t size, std::string* out, uint64_t* length, uint64_t limit,
                   std::string* problem)
{
    if (out)
        out->clear();
    *length = 0;
    if (size < 2 || data[0] != 0x1F || data[1] != 0x8B) {
        // Not gzip: the reader passes it through.
        if (size > limit) {
            *problem = "more than " + Number(limit) + " bytes";
            return false;
        }
        if (out)
            out->assign(reinterpret_cast<const char*>(data), size);
        *length = size;
        return true;
    }
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        *problem = "cannot start inflate";
        return false;
    }
    unsigned char buffer[CHUNK];
    size_t at = 0;
    bool ok = true;
    while (ok) {
        z.next_in = const_cast<Bytef*>(data + at);
        z.avail_in = uInt(size - at > 0x40000000u ? 0x40000000u : size - at);
        const size_t offered = z.avail_in;
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        int status = inflate(&z, Z_NO_FLUSH);
        const size_t produced = sizeof buffer - z.avail_out;
        at += offered - z.avail_in;
        *length += produced;
        if (*length > limit) {
            *problem = "inflates to more than " + Number(limit) + " bytes";
            ok = false;
            break;
        }
        if (out)
            out->append(reinterpret_cast<char*>(buffer), produced);
        if (status == Z_STREAM_END) {
            // Another gzip stream may follow; anything else is ignored.
            if (size - at >= 2 && data[at] == 0x1F && data[at + 1] == 0x8B) {
                inflateReset(&z);
                continue;
            }
            break;
        }
        if (status != Z_STREAM_END && produced == 0 && offered == z.avail_in && at == size) {
            *problem = "the gzip stream ends early";
            ok = false;
        }
        else if (status != Z_OK && status != Z_BUF_ERROR) {
            *problem = std::string("damaged gzip stream (") + (z.msg ? z.msg : "inflate error") + ")";
            ok = false;
        }
    }
    inflateEnd(&z);
    return ok;
}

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

    std::string directoryTable, fileTable, problem;
    uint64_t length = 0;
    if (!InflateMember(layout.DirectoryMember(), layout.DirectoryMemberSize(), &directoryTable, &length,
                       TABLE_CHECK_LIMIT, &problem))
        return fail(PAYLOAD_TABLE_UNREADABLE, "directory table at archive offset " +
                                                  Number(layout.directoryTableOffset) + ": " + problem);
    if (!InflateMember(layout.FileMember(), layout.FileMemberSize(), &fileTable, &length, TABLE_CHECK_LIMIT,
                       &problem))
        return fail(PAYLOAD_TABLE_UNREADABLE,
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
            if (!InflateMember(layout.archive + record.offset, record.size, nullptr, &report->sizes[i], UINT64_MAX,
                               &problem)) {
                report->error = PAYLOAD_MEMBER_DAMAGED;
                report->detail = "member of file record " + Number(i) + " (" + report->directories[record.directoryIndex] +
                                 record.name + ") at archive offset " + Number(record.offset) + ": " + problem;
                return report->error;
            }
        }
    }
    if (layout.sectionCount >= 2 && layout.commandType != SECTION_COMMAND_NOWAIT &&
        layout.commandType != SECTION_COMMAND_WAIT)
        return fail(PAYLOAD_BAD_COMMAND_TYPE, "type " + Number(layout.commandType));
    return PAYLOAD_OK;
}
