// Names of the tables keyed by folder and folded text, one hash look-up a
// name: the cost is linear in the tables whatever their shape.
#include "payload_names.h"

#include <string.h>

#include <unordered_set>

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// The characters Windows keeps from a long name for its short name: no
// blanks or dots, a few replaced by '_'.
std::string ShortNameBase(std::string_view name)
{
    const size_t dot = name.rfind('.');
    std::string_view base = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
    std::string out;
    for (char c : base) {
        if (c == ' ' || c == '.')
            continue;
        out += strchr("+,;=[]", c) ? '_' : Upper(c);
        if (out.size() == 6)
            break;
    }
    return out;
}

// Whether Windows keeps a name as it is (no short name is made for it):
// at most 8 characters, an optional dot and at most 3 more, none of them
// a blank or one that a short name replaces.
bool IsShortForm(std::string_view name)
{
    const size_t dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    if (base.empty() || base.size() > 8)
        return false;
    if (dot != std::string_view::npos) {
        const std::string_view extension = name.substr(dot + 1);
        if (extension.size() > 3 || extension.find('.') != std::string_view::npos)
            return false;
    }
    for (char c : name)
        if (c == ' ' || strchr("+,;=[]", c))
            return false;
    return true;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool LooksLikeShortName(std::string_view name, std::string_view* prefix)
{
    if (!IsShortForm(name))
        return false;
    const std::string_view base = name.substr(0, name.find('.'));
    const size_t tilde = base.find('~');
    if (tilde == std::string_view::npos || tilde + 1 == base.size())
        return false;
    for (size_t i = tilde + 1; i < base.size(); ++i)
        if (base[i] < '0' || base[i] > '9')
            return false;
    *prefix = base.substr(0, tilde);
    return true;
}

std::string PAYLOAD_NAMES::Fold(std::string_view text) const
{
    std::string out(text);
    if (m_windows)
        for (char& c : out)
            c = Upper(c);
    return out;
}

std::string PAYLOAD_NAMES::ChildKey(char tag, int32_t parent, std::string_view name) const
{
    std::string key(1 + sizeof parent, tag);
    memcpy(&key[1], &parent, sizeof parent);
    key += Fold(name);
    return key;
}

void PAYLOAD_NAMES::NoteShortName(int32_t parent, std::string_view name)
{
    std::string_view prefix;
    if (m_windows && LooksLikeShortName(name, &prefix))
        m_shortNames.push_back(SHORT_NAME{parent, Fold(prefix)});
}

void PAYLOAD_NAMES::AddFolders(const std::vector<std::string_view>& entries, std::vector<PAYLOAD_FOLDER>* folders)
{
    m_folders.clear();
    m_folders.reserve(entries.size());
    m_keys.reserve(entries.size() * 2);
    for (size_t i = 0; i < entries.size(); ++i) {
        // The entry's names joined by '\', without empty ones and ".".
        const std::string_view entry = entries[i];
        std::string path = "D";
        size_t lastStart = 0;  // where the last name starts in path
        size_t start = 0;
        while (start < entry.size()) {
            size_t end = start;
            while (end < entry.size() && !IsSeparator(entry[end]))
                ++end;
            const std::string_view part = entry.substr(start, end - start);
            if (!part.empty() && part != ".") {
                if (path.size() > 1)
                    path += '\\';
                lastStart = path.size();
                path += Fold(part);
            }
            start = end + 1;
        }
        PAYLOAD_FOLDER folder{int32_t(i), FOLDER_PARENT_ROOT, path.size() == 1};
        if (!folder.isRoot) {
            const std::string_view name = std::string_view(path).substr(lastStart);
            if (lastStart > 1) {
                auto parent = m_keys.find(path.substr(0, lastStart - 1));
                folder.parent = parent == m_keys.end() ? FOLDER_PARENT_MISSING : parent->second;
            }
            auto known = m_keys.emplace(path, int32_t(i));
            if (!known.second)
                folder.same = known.first->second;
            else if (folder.parent != FOLDER_PARENT_MISSING) {
                m_keys.emplace(ChildKey('C', folder.parent, name), int32_t(i));
                NoteShortName(folder.parent, name);
            }
        }
        m_folders.push_back(folder);
    }
    if (folders)
        *folders = m_folders;
}

bool PAYLOAD_NAMES::AddFile(uint32_t directory, std::string_view name)
{
    const PAYLOAD_FOLDER& folder = m_folders[directory];
    const int32_t parent = folder.isRoot ? FOLDER_PARENT_ROOT : folder.same;
    std::string key = ChildKey('C', parent, name);
    if (m_keys.count(key))
        return false;  // a folder of that name
    key[0] = 'F';
    if (!m_keys.emplace(std::move(key), -1).second && m_windows)
        return false;
    NoteShortName(parent, name);
    return true;
}

bool PAYLOAD_NAMES::CheckShortNames()
{
    if (m_shortNames.empty())
        return true;
    // The short-name prefixes that the long names of those folders may
    // be given: the first 1 to 6 kept characters (LONGNA~1, LONG~12), and
    // the first two followed by four hex digits (LO1A2B~1).
    std::unordered_set<int32_t> folders;
    for (const SHORT_NAME& name : m_shortNames)
        folders.insert(name.parent);
    std::unordered_set<std::string> prefixes;
    for (const auto& entry : m_keys) {
        const std::string& key = entry.first;
        if (key[0] == 'D')
            continue;
        int32_t parent;
        memcpy(&parent, &key[1], sizeof parent);
        const std::string_view name = std::string_view(key).substr(1 + sizeof parent);
        if (!folders.count(parent) || IsShortForm(name))
            continue;
        const std::string base = ShortNameBase(name);
        for (size_t length = 1; length <= base.size(); ++length)
            prefixes.insert(ChildKey('P', parent, base.substr(0, length)));
        if (base.size() >= 2)
            prefixes.insert(ChildKey('P', parent, base.substr(0, 2) + "#"));
    }
    for (const SHORT_NAME& name : m_shortNames) {
        if (prefixes.count(ChildKey('P', name.parent, name.prefix)))
            return false;
        const std::string& p = name.prefix;
        if (p.size() == 6 && IsHex(p[2]) && IsHex(p[3]) && IsHex(p[4]) && IsHex(p[5]) &&
            prefixes.count(ChildKey('P', name.parent, p.substr(0, 2) + "#")))
            return false;
    }
    return true;
}
