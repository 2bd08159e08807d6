// The switches that only read the payload: list and check; nothing is written.
#include "inspect.h"

#include <stdint.h>

#include <string>
#include <vector>

#include "console.h"
#include "gzip.h"
#include "payload.h"
#include "payload_check.h"
#include "port/gport.h"

namespace arcexe {

namespace {

constexpr int EXIT_DAMAGED = 2;

// A payload path as this platform writes it: without the leading ".\" and
// with its own separator.
std::string Shown(const std::string& path)
{
    std::string text = path.compare(0, 2, ".\\") == 0 ? path.substr(2) : path;
    if (!NATIVE_PATH_RULES_WINDOWS)
        for (char& c : text)
            if (c == '\\')
                c = '/';
    return text;
}

// The payload read as the stub reads it, members not inflated; false
// (after one line saying why) when it cannot be.
bool ReadOwnPayload(PAYLOAD_REPORT* report)
{
    const BYTE* payload = nullptr;
    DWORD size = 0;
    PortGetOwnPayload(&payload, &size);
    if (CheckPayload(payload, size, NATIVE_PATH_RULES_WINDOWS, false, report) == PAYLOAD_OK)
        return true;
    Print("The payload is damaged: %s\n", report->detail.c_str());
    return false;
}

}  // namespace

int ListPayload()
{
    PAYLOAD_REPORT report;
    if (!ReadOwnPayload(&report))
        return EXIT_DAMAGED;
    // Each folder, then its files, in table order.
    std::vector<std::vector<size_t>> filesOf(report.directories.size());
    for (size_t i = 0; i < report.records.size(); ++i)
        filesOf[report.records[i].directoryIndex].push_back(i);
    for (size_t folder = 0; folder < report.directories.size(); ++folder) {
        const std::string shown = Shown(report.directories[folder]);
        if (!shown.empty())
            Print("%12s  %s\n", "<dir>", shown.c_str());
        for (size_t i : filesOf[folder]) {
            const ARC_FILE_RECORD& record = report.records[i];
            // A packed member's length is in its gzip trailer (modulo 4 GiB).
            const uint8_t* member = report.layout.archive + record.offset;
            const uint64_t length = record.compressed && record.size >= 18 && member[0] == 0x1F && member[1] == 0x8B
                                        ? GetU32(member + record.size - 4)
                                        : record.size;
            Print("%12llu  %s\n", static_cast<unsigned long long>(length), (shown + record.name).c_str());
        }
    }
    return 0;
}

int CheckWholePayload()
{
    PAYLOAD_REPORT report;
    if (!ReadOwnPayload(&report))
        return EXIT_DAMAGED;
    GZIP_INFLATER inflater;
    int damaged = 0;
    for (const ARC_FILE_RECORD& record : report.records) {
        if (!record.compressed)
            continue;  // a stored member has no checksum: its bounds were checked
        uint64_t length = 0;
        std::string problem;
        const uint8_t* member = report.layout.archive + record.offset;
        if (!MemberStartsAsStream(member, record.size))
            problem = "not a gzip stream";
        else if (InflateMember(inflater, member, record.size, nullptr, &length, UINT64_MAX, &problem) == GZIP_OK)
            continue;
        Print("Damaged: %s (%s)\n", Shown(report.directories[record.directoryIndex] + record.name).c_str(),
              problem.c_str());
        ++damaged;
    }
    if (damaged)
        return EXIT_DAMAGED;
    Print("OK\n");
    return 0;
}

}  // namespace arcexe
