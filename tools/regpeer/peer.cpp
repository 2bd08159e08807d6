/*
 * Answers one request line of the registry peer protocol against the file store. RegPeerParse
 * splits the line into a command and three quoted arguments, and RegPeerAnswer maps the root name
 * to a handle and cleans the key with the store's own rule. It then passes the request to one of
 * four helpers: check key, create key, get value or set value. Replies are text: "OK-" for
 * success, "OK-SPECIAL:" with a reason for outcomes the client is expected to handle, and "ERR-"
 * for malformed requests or store failures. Writes are allowed only beneath one fixed key prefix.
 */
#include "peer.h"

#include <ctype.h>
#include <string.h>

#include <vector>

#include "greg.h"

namespace {

const char* const BAD_REQUEST = "ERR-BAD_REQUEST";
const char* const BAD_KEY = "ERR-BAD_KEY";

struct ROOT_NAME {
    const char* name;
    HKEY root;
};

// The match ignores case but not length, so "hklm" gives HKEY_LOCAL_MACHINE and "HKL" gives
// nullptr, which the caller reports as KEY_NOT_FOUND.
HKEY RootOf(const std::string& name)
{
    static const ROOT_NAME roots[] = {
        {"HKCR", HKEY_CLASSES_ROOT}, {"HKCU", HKEY_CURRENT_USER},     {"HKLM", HKEY_LOCAL_MACHINE},
        {"HKU", HKEY_USERS},         {"HKPD", HKEY_PERFORMANCE_DATA}, {"HKCC", HKEY_CURRENT_CONFIG},
        {"HKDD", HKEY_DYN_DATA},
    };
    for (const ROOT_NAME& entry : roots) {
        if (name.size() != strlen(entry.name))
            continue;
        bool same = true;
        for (size_t i = 0; same && i < name.size(); ++i)
            same = toupper((unsigned char)name[i]) == entry.name[i];
        if (same)
            return entry.root;
    }
    return nullptr;
}

// The protocol sends one blank for an empty argument.
std::string Argument(const std::string& text) { return text == " " ? std::string() : text; }

// The empty name is allowed; names longer than 255 bytes, or with control characters or DEL, are
// refused.
bool SafeValueName(const std::string& name)
{
    if (name.size() > 255)
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}

// Empty pieces are dropped, so "A\\\\B\\" gives {"A", "B"}; the loop ends once start moves past
// the last character.
std::vector<std::string> Pieces(const std::string& path)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            pieces.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string Join(const std::string& key, const std::string& subKey)
{
    if (key.empty())
        return subKey;
    if (subKey.empty())
        return key;
    return key + "\\" + subKey;
}

// The empty path means the root itself, which always exists; a store entry marked deleted counts
// as missing.
bool KeyExists(HKEY root, const std::string& path)
{
    if (path.empty())
        return true;
    GREG_ITEM item;
    return GRegMrFsRedKey(item, root, path.c_str(), GSTRING()) && !item.Deleted();
}

// The store keeps values below HKLM\Software\Orbelund only.
bool Writable(HKEY root, const std::string& path)
{
    // The path must match the prefix without regard to case and then end or continue with a
    // backslash, so "Software\\OrbelundX" is refused.
    static const char PREFIX[] = "software\\orbelund";
    const size_t length = sizeof PREFIX - 1;
    if (root != HKEY_LOCAL_MACHINE || path.size() < length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (tolower((unsigned char)path[i]) != PREFIX[i])
            return false;
    return path.size() == length || path[length] == '\\';
}

// The parent key is checked first, so a missing parent is reported even when the full path would
// also be missing.
std::string CheckKey(HKEY root, const std::string& key, const std::string& path)
{
    if (!KeyExists(root, key))
        return "OK-SPECIAL:KEY_NOT_FOUND";
    return KeyExists(root, path) ? "OK-" : "OK-SPECIAL:SUBKEY_NOT_FOUND";
}

// Each level is created from the top down, passing the path built so far as the parent; for
// example, "A\\B" creates A under "" and then B under "A". If the store fails partway, the levels
// already created stay.
std::string CreateKey(HKEY root, const std::string& key, const std::string& path)
{
    if (!KeyExists(root, key))
        return "OK-SPECIAL:KEY_NOT_FOUND";
    if (!Writable(root, path))
        return "OK-SPECIAL:ACCESS_DENIED";
    if (KeyExists(root, path))
        return "OK-SPECIAL:SUBKEY_EXISTS";
    std::string parent;
    for (const std::string& piece : Pieces(path)) {
        if (!GRegMrFsRedKeyCreate(root, piece.c_str(), parent.c_str()))
            return "ERR-STORE";
        parent = Join(parent, piece);
    }
    return "OK-";
}

std::string GetValue(HKEY root, const std::string& key, const std::string& name)
{
    if (!SafeValueName(name))
        return BAD_REQUEST;
    if (!KeyExists(root, key))
        return "OK-SPECIAL:KEY_NOT_FOUND";
    GREG_ITEM item;
    // A key entry with this name is not a value and is reported as missing.
    if (!GRegMrFsRedKeyValue(item, root, name.c_str(), key.c_str(), false) || item.Deleted() ||
        item.Type() == GREG_KEY_TYPE)
        return "OK-SPECIAL:VAL_NOT_FOUND";
    GSTRING line;
    item.Export(line, false, false);
    std::string reply = "OK-VALUE:";
    reply += static_cast<const char*>(line);
    // Replies longer than REGPEER_MAX_REPLY are refused instead of truncated.
    if (reply.size() > REGPEER_MAX_REPLY)
        return "ERR-VALUE_TOO_LONG";
    return reply;
}

std::string SetValue(HKEY root, const std::string& key, const std::string& valueLine)
{
    // Permission is checked before existence, so a missing key outside the writable prefix still
    // gets ACCESS_DENIED.
    if (!Writable(root, key))
        return "OK-SPECIAL:ACCESS_DENIED";
    if (!KeyExists(root, key))
        return "OK-SPECIAL:KEY_NOT_FOUND";
    GREG_ITEM item;
    if (valueLine.empty() || !item.Import(valueLine.c_str()) || item.Type() == GREG_KEY_TYPE ||
        !SafeValueName(static_cast<const char*>(item.Name())))
        return "ERR-BAD_VALUE";
    // The value is stored under the request's root and key, whatever the imported line named.
    item.SetRoot(root);
    item.SetKeyPath(key.c_str());
    return GRegMrFsRedKeyValueCreate(item, root, item.Name(), key.c_str()) ? "OK-" : "ERR-STORE";
}

}  // namespace

// The expected form is COMMAND "first" "second" "third", with single blanks between parts; for
// example, REG_GETVALUE "HKLM" "Software\\X" "Name". The first two arguments end at their next
// quote, while the third runs to the line's final quote, so only the third can contain quotes.
bool RegPeerParse(const std::string& line, REGPEER_REQUEST& request)
{
    request = REGPEER_REQUEST();
    const size_t blank = line.find(' ');
    if (blank == std::string::npos || blank == 0)
        return false;
    request.command = line.substr(0, blank);
    size_t at = blank + 1;
    std::string* first[2] = {&request.first, &request.second};
    for (std::string* argument : first) {
        if (at >= line.size() || line[at] != '"')
            return false;
        const size_t close = line.find('"', at + 1);
        if (close == std::string::npos)
            return false;
        *argument = line.substr(at + 1, close - at - 1);
        at = close + 1;
        if (line.compare(at, 1, " ") != 0)
            return false;
        ++at;
    }
    // The size test makes the opening and closing quotes two separate characters, so a lone quote
    // is refused.
    if (at >= line.size() || line[at] != '"' || line.size() < at + 2 || line.back() != '"')
        return false;
    request.third = line.substr(at + 1, line.size() - at - 2);
    return true;
}

bool RegPeerSafeKey(const std::string& key, std::string& cleaned)
{
    // The store's own rules: the peer refuses what the store would.
    GSTRING safe;
    // On refusal, cleaned is left empty.
    cleaned.clear();
    if (!GRegMrFsRedSafeKey(key.c_str(), safe))
        return false;
    cleaned = static_cast<const char*>(safe);
    return true;
}

// The checks run in a fixed order: syntax, command name, root, and then key. An unknown root is an
// answer (KEY_NOT_FOUND), not a malformed request.
std::string RegPeerAnswer(const std::string& line)
{
    REGPEER_REQUEST request;
    if (!RegPeerParse(line, request))
        return BAD_REQUEST;
    const std::string& command = request.command;
    const bool keyCommand = command == "REG_CHECKKEY" || command == "REG_CREATEKEY";
    if (!keyCommand && command != "REG_GETVALUE" && command != "REG_SETVALUE")
        return BAD_REQUEST;
    const HKEY root = RootOf(request.first);
    if (!root)
        return "OK-SPECIAL:KEY_NOT_FOUND";
    std::string key;
    // Only the key argument passes through Argument, so a single blank stands for the root's own
    // path.
    if (!RegPeerSafeKey(Argument(request.second), key))
        return BAD_KEY;
    if (keyCommand) {
        std::string subKey;
        if (!RegPeerSafeKey(request.third, subKey))
            return BAD_KEY;
        const std::string path = Join(key, subKey);
        return command == "REG_CHECKKEY" ? CheckKey(root, key, path) : CreateKey(root, key, path);
    }
    return command == "REG_GETVALUE" ? GetValue(root, key, request.third) : SetValue(root, key, request.third);
}
