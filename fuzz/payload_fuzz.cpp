// Fuzz target: the payload reader exactly as the stub meets an installer's
// bytes.  The whole in-memory check runs with both path rules and member
// inflation on; then the reader's pieces are driven one by one on whatever
// the layout check hands back, so a fault in any of them shows up here even
// when CheckPayload would stop earlier.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "payload.h"
#include "payload_check.h"

namespace {

// The tables the fuzzer can reach are small; a generous limit keeps a
// deflate bomb inside one fuzz input from eating the memory budget.
constexpr uint64_t FUZZ_TABLE_LIMIT = 64u << 20;

void Touch(const ARC_FILE_RECORD& record)
{
    // Read every decoded field so that a bad decode is seen by the sanitizers.
    volatile uint64_t sink = record.directoryIndex + record.offset + record.size + record.compressed +
                             record.creation.low + record.access.high + record.write.low + record.attributes;
    sink += strnlen(record.name, FILE_NAME_SIZE);
    (void)sink;
}

std::unique_ptr<uint8_t[]> ExactCopy(const std::string& bytes)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    memcpy(copy.get(), bytes.data(), bytes.size());
    return copy;
}

void ExercisePieces(const uint8_t* data, uint32_t size, bool windowsRules)
{
    PAYLOAD_LAYOUT layout;
    if (ReadPayloadLayout(data, size, &layout) != PAYLOAD_OK)
        return;
    if (layout.command && layout.commandSize) {
        volatile uint8_t first = layout.command[0];
        volatile uint8_t last = layout.command[layout.commandSize - 1];
        (void)first;
        (void)last;
    }

    std::string directoryTable, fileTable, problem;
    uint64_t length = 0;
    if (!InflateMember(layout.DirectoryMember(), layout.DirectoryMemberSize(), &directoryTable, &length,
                       FUZZ_TABLE_LIMIT, &problem))
        return;
    if (!InflateMember(layout.FileMember(), layout.FileMemberSize(), &fileTable, &length, FUZZ_TABLE_LIMIT, &problem))
        return;

    // Exact-size copies: a std::string's spare capacity and terminating NUL
    // would hide a read past a table's end from AddressSanitizer.
    const std::unique_ptr<uint8_t[]> directoryCopy = ExactCopy(directoryTable);
    const std::unique_ptr<uint8_t[]> fileCopy = ExactCopy(fileTable);

    std::vector<std::string_view> directories;
    const int directoryError =
        ReadDirectoryTable(directoryCopy.get(), directoryTable.size(), windowsRules, &directories);
    if (directoryError != PAYLOAD_OK)
        directories.clear();
    for (std::string_view entry : directories)
        IsSafeRelativePath(entry, !windowsRules);

    const uint8_t* table = fileCopy.get();
    const int fileError = CheckFileTable(table, fileTable.size(), directories, layout.archiveSize, windowsRules);
    // Decoding needs only whole records; run it over every whole record the
    // table holds, checked or not, since a record decodes the same either way.
    const uint64_t records = fileTable.size() >= 4 ? (fileTable.size() - 4) / FILE_RECORD_SIZE : 0;
    for (uint64_t i = 0; i < records && i < 4096; ++i) {
        ARC_FILE_RECORD record;
        DecodeFileRecord(table + 4 + i * FILE_RECORD_SIZE, &record);
        Touch(record);
        if (fileError == PAYLOAD_OK && i < GetU32(table)) {
            // A checked record's member lies inside the archive section.
            const uint8_t* member = layout.archive + record.offset;
            if (record.size) {
                volatile uint8_t edge = member[record.size - 1];
                (void)edge;
            }
            uint8_t raw[FILE_RECORD_SIZE];
            EncodeFileRecord(record, raw);
            ARC_FILE_RECORD again;
            DecodeFileRecord(raw, &again);
            if (again.offset != record.offset || again.size != record.size || strcmp(again.name, record.name) != 0)
                __builtin_trap();  // a checked record must survive a round trip
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The stub reads the payload as one block below 2 GiB.
    if (size > 0x7FFFFFFF)
        return 0;
    // libFuzzer hands over a heap block of exactly this size, so a read
    // past the payload's end is caught by AddressSanitizer as it is.
    const uint8_t* bytes = size ? data : nullptr;
    const uint32_t length = uint32_t(size);

    for (bool windowsRules : {true, false}) {
        PAYLOAD_REPORT report;
        const int error = CheckPayload(bytes, length, windowsRules, true, &report);
        if (error != report.error)
            __builtin_trap();  // the return value and the report must agree
        if (error == PAYLOAD_OK && report.records.size() != report.sizes.size())
            __builtin_trap();
        for (size_t i = 0; error == PAYLOAD_OK && i < report.records.size(); ++i)
            if (report.records[i].directoryIndex >= report.directories.size())
                __builtin_trap();  // a sound payload's records name listed directories
        ExercisePieces(bytes, length, windowsRules);
    }
    return 0;
}
