// Which entries of a payload's tables are one folder or one file on the
// target, in time and memory linear in the tables: folders named twice
// (the same folder), files with a folder's name, and under the Windows
// rules names that differ only in ASCII case and 8.3 short names such as
// LONGNA~1 beside LONGNAME.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "payload.h"

class PAYLOAD_NAMES {
public:
    explicit PAYLOAD_NAMES(bool windowsRules) : m_windows(windowsRules) {}

    // The folder of every directory entry, in table order (see
    // PAYLOAD_FOLDER).
    void AddFolders(const std::vector<std::string_view>& entries, std::vector<PAYLOAD_FOLDER>* folders);
    // A file record's name in the folder of entry `directory` (after
    // AddFolders): false when it names a folder, or under the Windows rules
    // a file already added.  Under other rules a name added twice is one
    // file written twice, the later record winning.
    bool AddFile(uint32_t directory, std::string_view name);
    // Under the Windows rules: false when a name of the 8.3 form with a
    // '~' stands beside a long name of the same folder that Windows may
    // give that short name.  Call once, after every name was added.
    bool CheckShortNames();

private:
    std::string Fold(std::string_view text) const;
    std::string ChildKey(char tag, int32_t parent, std::string_view name) const;
    void NoteShortName(int32_t parent, std::string_view name);

    bool m_windows;
    std::vector<PAYLOAD_FOLDER> m_folders;
    // 'D' + the folded path of a folder (its names joined by '\'): its
    // first entry; 'C' + parent + folded name of a folder and 'F' + parent
    // + folded name of a file: the folder's first entry, or -1 for a file.
    std::unordered_map<std::string, int32_t> m_keys;
    struct SHORT_NAME {
        int32_t parent;
        std::string prefix;  // folded, the part before the '~'
    };
    std::vector<SHORT_NAME> m_shortNames;
};

// Under the Windows rules: whether a name has the form of a generated 8.3
// short name (at most 8 characters, a '~' followed by digits, at most a
// 3-character extension), and the part before the '~'.
bool LooksLikeShortName(std::string_view name, std::string_view* prefix);
