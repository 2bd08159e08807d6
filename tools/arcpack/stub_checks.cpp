// The stub's own table checks, run on the tables arcpack is about to
// write.
#include "stub_checks.h"

#include <string.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "payload.h"

// The stub's refusal of a tree, in its own words.
std::string StubRefusal(int number, const std::string& where)
{
    return "the installer would refuse this tree with \"Internal error " + std::to_string(number) + "\" (" +
           PayloadErrorText(number) + ")" + (where.empty() ? "" : ": " + where);
}

// The stub's checks of the tables (counts, caps, path limits, names that
// are one file on the target), made with the stub's own code on the tables
// as they will be, members aside.
bool CheckTablesAsTheStub(const PACK_TREE& tree, const std::string& directoryTable, bool windowsRules,
                          std::string* error)
{
    if (tree.directories.size() > PAYLOAD_DIRECTORY_CAP) {
        *error = StubRefusal(PAYLOAD_TOO_MANY_DIRECTORIES, std::to_string(tree.directories.size()) + " folders");
        return false;
    }
    if (tree.files.size() > PAYLOAD_FILE_CAP) {
        *error = StubRefusal(PAYLOAD_TOO_MANY_FILES, std::to_string(tree.files.size()) + " files");
        return false;
    }
    if (directoryTable.size() > PAYLOAD_TABLE_CAP) {
        *error = StubRefusal(PAYLOAD_TABLE_TOO_LARGE, "the directory table");
        return false;
    }
    std::vector<std::string_view> entries;
    if (int number = ReadDirectoryTable(reinterpret_cast<const uint8_t*>(directoryTable.data()), directoryTable.size(),
                                        windowsRules, &entries)) {
        std::string where;
        for (const std::string& text : tree.directories)
            if (PayloadPathLength(text) > PayloadPathLimit(windowsRules) || where.empty())
                where = text;
        *error = StubRefusal(number, number == PAYLOAD_PATH_TOO_LONG ? "folder " + where : "");
        return false;
    }
    std::string names(4 + tree.files.size() * FILE_RECORD_SIZE, '\0');
    PutU32(reinterpret_cast<uint8_t*>(&names[0]), uint32_t(tree.files.size()));
    for (size_t i = 0; i < tree.files.size(); ++i) {
        ARC_FILE_RECORD record;
        memset(&record, 0, sizeof record);
        record.directoryIndex = tree.files[i].directoryIndex;
        memcpy(record.name, tree.files[i].name.data(), std::min<size_t>(tree.files[i].name.size(), FILE_NAME_SIZE - 1));
        EncodeFileRecord(record, reinterpret_cast<uint8_t*>(&names[4 + i * FILE_RECORD_SIZE]));
    }
    uint64_t failed = 0;
    if (int number = CheckFileTable(reinterpret_cast<const uint8_t*>(names.data()), names.size(), entries, 0,
                                    windowsRules, nullptr, &failed)) {
        std::string where;
        if (failed < tree.files.size())
            where = tree.directories[tree.files[failed].directoryIndex] + tree.files[failed].name;
        else if (number == PAYLOAD_NAME_CLASH)
            where = "a name of the 8.3 form with a '~' beside a long name Windows may shorten to it";
        *error = StubRefusal(number, where);
        return false;
    }
    return true;
}
