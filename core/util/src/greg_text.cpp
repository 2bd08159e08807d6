// GREG_ITEM, the value record of the registry family, and its value text:
// the writer (Export) and the line reader (Import), byte for byte the
// registry-export style text of the file store's value files.
#include <ctype.h>
#include <string.h>

#include <new>

#include <string>

#include "debug.h"
#include "gdir.h"
#include "greg.h"
#include "rf.h"
#include "snprintf.h"

namespace {

// Copies the bytes using the length that GetData reports, so later byte-by-byte scans see exactly
// Length() characters, embedded zeros included.
std::string Bytes(const GSTRING& text)
{
    const char* data = nullptr;
    int length = 0;
    text.GetData(data, length);
    return std::string(data, size_t(length));
}

GSTRING WithoutTrailingBackslashes(const GSTRING& text)
{
    GSTRING copy(text);
    copy.Trim("\\", false, true);
    return copy;
}

// Returns -1 for any character that is not a hexadecimal digit, so callers test for a negative
// result. Both letter cases are accepted.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string TrimBlanks(const std::string& text)
{
    size_t first = 0, last = text.size();
    while (first < last && IsBlank(text[first]))
        ++first;
    while (last > first && IsBlank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    const size_t length = strlen(prefix);
    if (text.size() < length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (tolower((unsigned char)text[i]) != tolower((unsigned char)prefix[i]))
            return false;
    return true;
}

// Hex digits only, value at most max; an empty text is 0.
bool ParseHexText(const std::string& text, uint32_t max, uint32_t* value)
{
    // Accumulates in 64 bits and checks against max after every digit, so no digit string can
    // overflow. With max 0xFF, "100" fails at its third digit (256), while "0ff" passes.
    uint64_t v = 0;
    for (char c : text) {
        const int digit = HexValue(c);
        if (digit < 0)
            return false;
        v = v * 16 + uint64_t(digit);
        if (v > max)
            return false;
    }
    *value = uint32_t(v);
    return true;
}

// The decimal counterpart, used for the "(N)" type of hex data. Unlike ParseHexText, an empty text
// is refused, and "4294967296" fails at its last digit because the value passes 0xFFFFFFFF.
bool ParseDecimalText(const std::string& text, uint32_t* value)
{
    if (text.empty())
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
        if (v > 0xFFFFFFFFu)
            return false;
    }
    *value = uint32_t(v);
    return true;
}

// Reports the message and returns false, so Import can end any malformed case with a single return
// statement.
bool ImportError(const char* message)
{
    DebugError(__FILE__, __LINE__, "GREG_ITEM", message);
    return false;
}

// Holds only the five long root names that Export writes and ReadsBack accepts. Import matches
// them case-sensitively, so a key line naming HKEY_CURRENT_CONFIG, or spelling a root in lower
// case, is refused.
const struct {
    HKEY root;
    const char* longName;
} IMPORT_ROOTS[] = {
    {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},       {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},
    {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},         {HKEY_USERS, "HKEY_USERS"},
    {HKEY_PERFORMANCE_DATA, "HKEY_PERFORMANCE_DATA"},
};

// The backslash sequences of a string value: \" \\ \n \r \t and \x with
// one or two hexadecimal digits; any other pair stays as it stands.
std::string DecodeString(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A backslash at the very end has no partner and is copied as it stands.
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        const char next = text[i + 1];
        switch (next) {
        case '"':
        case '\\':
            out += next;
            ++i;
            continue;
        case 'n':
            out += '\n';
            ++i;
            continue;
        case 'r':
            out += '\r';
            ++i;
            continue;
        case 't':
            out += '\t';
            ++i;
            continue;
        default: break;
        }
        // Takes one or two hex digits greedily: "\x41z" gives byte 0x41 then "z", and "\x7z" gives
        // byte 7 then "z". A bare "\x" with no digit falls through and stays as text.
        if ((next == 'x' || next == 'X') && i + 2 < text.size() && HexValue(text[i + 2]) >= 0) {
            int value = HexValue(text[i + 2]);
            size_t used = 3;
            if (i + 3 < text.size() && HexValue(text[i + 3]) >= 0) {
                value = value * 16 + HexValue(text[i + 3]);
                used = 4;
            }
            out += char(value);
            i += used - 1;
            continue;
        }
        out += c;  // the pair stays; the next character is read normally
    }
    return out;
}

}  // namespace

// Looks the root up among seven fixed handles; any other root yields an empty string.
const char* GRegRootName(HKEY root, bool shortName)
{
    static const struct {
        HKEY root;
        const char* longName;
        const char* shortName;
    } NAMES[] = {
        {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", "HKCR"},
        {HKEY_CURRENT_USER, "HKEY_CURRENT_USER", "HKCU"},
        {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "HKLM"},
        {HKEY_USERS, "HKEY_USERS", "HKU"},
        {HKEY_PERFORMANCE_DATA, "HKEY_PERFORMANCE_DATA", "HKPD"},
        {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG", "HKCC"},
        {HKEY_DYN_DATA, "HKEY_DYN_DATA", "HKDD"},
    };
    for (const auto& name : NAMES)
        if (name.root == root)
            return shortName ? name.shortName : name.longName;
    return "";
}

// The store appends this prefix to its home folder to form the root's folder; HKEY_LOCAL_MACHINE
// gives "HKLM\". KeyFolder refuses a root whose prefix is empty.
const char* GRegRootPrefix(HKEY root)
{
    static const struct {
        HKEY root;
        const char* prefix;
    } PREFIXES[] = {
        {HKEY_CLASSES_ROOT, "HKCR\\"}, {HKEY_CURRENT_USER, "HKCU\\"},     {HKEY_LOCAL_MACHINE, "HKLM\\"},
        {HKEY_USERS, "HKU\\"},         {HKEY_PERFORMANCE_DATA, "HKPD\\"}, {HKEY_CURRENT_CONFIG, "HKCC\\"},
        {HKEY_DYN_DATA, "HKDD\\"},
    };
    for (const auto& prefix : PREFIXES)
        if (prefix.root == root)
            return prefix.prefix;
    return "";
}

// ---------------------------------------------------------------- GREG_ITEM

GREG_ITEM::GREG_ITEM() : m_deleted(true), m_type(0), m_data(nullptr), m_dataLength(0), m_root(nullptr) {}

// m_data is null before SetData runs, so the delete inside SetData frees nothing, and the copy
// gets its own buffer rather than sharing the other item's.
GREG_ITEM::GREG_ITEM(const GREG_ITEM& other)
    : m_deleted(other.m_deleted), m_type(other.m_type), m_keyPath(other.m_keyPath), m_name(other.m_name),
      m_data(nullptr), m_dataLength(0), m_root(other.m_root)
{
    SetData(other.m_data, other.m_dataLength);
}

GREG_ITEM& GREG_ITEM::operator=(const GREG_ITEM& other)
{
    // The self check matters: SetData frees m_data before copying from its source, so assigning an
    // item to itself would copy from freed memory.
    if (this != &other) {
        m_deleted = other.m_deleted;
        m_type = other.m_type;
        m_keyPath = other.m_keyPath;
        m_name = other.m_name;
        m_root = other.m_root;
        SetData(other.m_data, other.m_dataLength);
    }
    return *this;
}

GREG_ITEM::~GREG_ITEM() { delete[] m_data; }

// Both setters drop trailing backslashes, so a key path given as "SOFTWARE\X\" is kept as
// "SOFTWARE\X" and Export never writes "\]".
void GREG_ITEM::SetKeyPath(const GSTRING& path) { m_keyPath = WithoutTrailingBackslashes(path); }

void GREG_ITEM::SetName(const GSTRING& name) { m_name = WithoutTrailingBackslashes(name); }

// Always frees the old buffer first. A zero length leaves no buffer and returns null. A null
// source gives an uninitialized buffer for the caller to fill through the returned pointer, as
// Import does for strings. If allocation fails, the item keeps no data and a length of 0.
unsigned char* GREG_ITEM::SetData(const void* source, DWORD length)
{
    RF rf("GREG_ITEM::SetData");
    delete[] m_data;
    m_data = nullptr;
    m_dataLength = 0;
    if (!length)
        return nullptr;
    m_data = new (std::nothrow) unsigned char[length];
    if (!m_data) {
        DebugAssert(__FILE__, __LINE__, "GREG_ITEM", "m_data");
        return nullptr;
    }
    m_dataLength = length;
    if (source)
        memcpy(m_data, source, length);
    return m_data;
}

// Appends to out rather than replacing it. A header line is written for key records, or for values
// when withKey is set. lineFeeds adds the line ends and the wrapped hex lines that the store's
// line reader joins again.
void GREG_ITEM::Export(GSTRING& out, bool withKey, bool lineFeeds) const
{
    RF rf("GREG_ITEM::Export");
    std::string text;
    text.reserve(1024);
    if (m_type == GREG_KEY_TYPE || withKey) {
        text += '[';
        // Only a key record carries the deletion mark in its header; a deleted value is marked on
        // its own line as "=-".
        if (m_type == GREG_KEY_TYPE && m_deleted)
            text += '-';
        // These are the five roots that IMPORT_ROOTS knows. For any other root the header holds
        // only the key path, and ReadsBack refuses such an item when the key is written.
        if (m_root == HKEY_CLASSES_ROOT || m_root == HKEY_CURRENT_USER || m_root == HKEY_LOCAL_MACHINE ||
            m_root == HKEY_USERS || m_root == HKEY_PERFORMANCE_DATA) {
            text += GRegRootName(m_root, false);
            text += '\\';
        }
        text += Bytes(m_keyPath);
        text += ']';
        if (lineFeeds)
            text += '\n';
    }
    if (m_type != GREG_KEY_TYPE) {
        const std::string name = Bytes(m_name);
        // An empty name is written as @ without quotes, and Import maps "@" back to the empty
        // name.
        if (name.empty())
            text += "@=";
        else
            text += '"' + name + "\"=";
        if (m_deleted) {
            text += '-';
        } else if (m_type == REG_SZ) {
            text += '"';
            // Stops at the first zero byte or at the data length, whichever comes first, so the
            // terminator that Import adds is never written out.
            for (DWORD i = 0; i < m_dataLength && m_data[i]; ++i) {
                const char c = char(m_data[i]);
                switch (c) {
                case '\t': text += "\\t"; break;
                case '\r': text += "\\r"; break;
                case '\n': text += "\\n"; break;
                case '"': text += "\\\""; break;
                case '\\': text += "\\\\"; break;
                default: text += c; break;
                }
            }
            text += '"';
        } else if (m_type == REG_DWORD) {
            // Builds the number little-endian from up to four bytes, with missing high bytes left
            // zero. Data bytes 01 02 give 0x0201, written "dword:00000201".
            uint32_t value = 0;
            for (DWORD i = 0; i < 4 && i < m_dataLength; ++i)
                value |= uint32_t(m_data[i]) << (8 * i);
            char digits[16];
            GSnprintf(digits, sizeof digits, "%08x", (unsigned)value);
            text += "dword:";
            text += digits;
        } else {
            std::string kind;
            if (m_type != REG_BINARY) {
                // Unsigned: the reader takes the type as an unsigned number.
                char number[16];
                GSnprintf(number, sizeof number, "%u", unsigned(m_type));
                kind = std::string("(") + number + ")";
            }
            text += "hex" + kind + ":";
            // Wrapping starts earlier for longer names and types. Name "ab" with no type gives
            // (2+0+5)/3 = 2, so a break goes before byte 23 (2+23 = 25), then before byte 48, and
            // before every 25th byte after that.
            const size_t columns = (name.size() + kind.size() + 5) / 3;
            static const char HEX[] = "0123456789abcdef";
            for (DWORD i = 0; i < m_dataLength; ++i) {
                if (i > 0)
                    text += ',';
                // The break comes after the comma and ends the line with a backslash. The store's
                // reader drops that backslash and the two leading spaces, then appends the next
                // line, so "ab,\" plus "  cd" joins back as "ab,cd".
                if (lineFeeds && (columns + i) % 25 == 0)
                    text += "\\\n  ";
                text += HEX[m_data[i] >> 4];
                text += HEX[m_data[i] & 15];
            }
        }
        if (lineFeeds)
            text += '\n';
    }
    out += text.c_str();
}

// Fills this item from one complete line: either a key line in brackets or a value assignment. On
// a false return the item may already be partly changed.
bool GREG_ITEM::Import(const GSTRING& line)
{
    RF rf("GREG_ITEM::Import");
    const std::string text = Bytes(line);
    if (!text.empty() && text[0] == '[') {
        m_type = GREG_KEY_TYPE;
        SetData(nullptr, 0);
        std::string rest = text.substr(1);
        // "[-" marks a deleted key. The mark is removed before the closing bracket is checked, so
        // "[-]" fails as an unknown root.
        m_deleted = !rest.empty() && rest[0] == '-';
        if (m_deleted)
            rest.erase(0, 1);
        if (rest.empty() || rest.back() != ']')
            return ImportError("key line does not end with ']' on import");
        rest.pop_back();
        const size_t slash = rest.find('\\');
        const std::string rootName = rest.substr(0, slash);
        const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
        HKEY root = nullptr;
        // The root is the text before the first backslash. "[HKEY_LOCAL_MACHINE\SOFTWARE\X]" gives
        // root HKEY_LOCAL_MACHINE, key path "SOFTWARE\X" and name "X".
        for (const auto& known : IMPORT_ROOTS)
            if (rootName == known.longName)
                root = known.root;
        if (!root)
            return ImportError("Unknown root key on import");
        m_root = root;
        SetKeyPath(path.c_str());
        const std::string kept = Bytes(m_keyPath);
        const size_t last = kept.rfind('\\');
        SetName(last == std::string::npos ? kept.c_str() : kept.substr(last + 1).c_str());
        return true;
    }
    if (text.empty() || (text[0] != '"' && text[0] != '@'))
        return ImportError("Expected value name on import");
    // The first '=' ends the name, which is why ReadsBack refuses names that contain '=': such a
    // name would be cut short here.
    const size_t equals = text.find('=');
    if (equals == std::string::npos)
        return ImportError("Malformed value assignment on import");
    std::string name = text.substr(0, equals);
    if (name[0] == '"')
        name.erase(0, 1);
    while (!name.empty() && IsBlank(name.back()))
        name.pop_back();
    if (name.empty() || (name.back() != '"' && name.back() != '@'))
        return ImportError("Malformed value name on import");
    // For "\"ab\" =", the opening quote, the blanks and the closing quote are removed, leaving ab.
    // For "@=", the name stays "@" until the next step empties it.
    if (name.back() == '"')
        name.pop_back();
    if (name == "@")
        name.clear();
    std::string data = text.substr(equals + 1);
    size_t lead = 0;
    while (lead < data.size() && IsBlank(data[lead]))
        ++lead;
    data.erase(0, lead);

    SetName(name.c_str());
    // A value line carries no key, so root and path are cleared. ParseValueText keeps the key from
    // the preceding key line by copying only the type, name, data and deleted state of this item.
    m_root = nullptr;
    m_keyPath.Empty();
    m_deleted = false;
    SetData(nullptr, 0);
    // A deleted value has type 0 and no data, matching the "=-" that Export writes for any deleted
    // value.
    if (data == "-") {
        m_deleted = true;
        m_type = 0;
        return true;
    }
    // The last character must be the closing quote. Everything between the quotes is decoded, and
    // the stored data gets a terminating zero, so "a\tb" becomes four bytes: a, tab, b, zero.
    if (!data.empty() && data[0] == '"') {
        m_type = REG_SZ;
        std::string value = data.substr(1);
        if (value.empty() || value.back() != '"')
            return ImportError("Malformed string value on import");
        value.pop_back();
        const std::string decoded = DecodeString(value);
        unsigned char* buffer = SetData(nullptr, DWORD(decoded.size() + 1));
        if (buffer) {
            memcpy(buffer, decoded.data(), decoded.size());
            buffer[decoded.size()] = 0;
        }
        return true;
    }
    if (StartsWithNoCase(data, "dword:")) {
        m_type = REG_DWORD;
        std::string digits = data.substr(6);
        // Only spaces are trimmed here. An empty digit text is accepted and gives 0, because
        // ParseHexText treats empty text as 0.
        while (!digits.empty() && digits.front() == ' ')
            digits.erase(0, 1);
        while (!digits.empty() && digits.back() == ' ')
            digits.pop_back();
        uint32_t value = 0;
        if (!ParseHexText(digits, 0xFFFFFFFFu, &value))
            return ImportError("Malformed dword value on import");
        // Stored little-endian, the order Export reads back, so "dword:00000201" becomes the bytes
        // 01 02 00 00.
        const unsigned char bytes[4] = {(unsigned char)value, (unsigned char)(value >> 8), (unsigned char)(value >> 16),
                                        (unsigned char)(value >> 24)};
        SetData(bytes, 4);
        return true;
    }
    if (StartsWithNoCase(data, "hex")) {
        m_type = REG_BINARY;
        size_t at = 3;
        // "hex(N):" carries a decimal type, and plain "hex:" means REG_BINARY. Export writes "(N)"
        // for every type except REG_BINARY, so each type reads back unchanged.
        if (at < data.size() && data[at] == '(') {
            const size_t close = data.find(')', at);
            uint32_t type = 0;
            // GREG_KEY_TYPE would turn the value into a key record.
            if (close == std::string::npos || !ParseDecimalText(data.substr(at + 1, close - at - 1), &type) ||
                type == GREG_KEY_TYPE)
                return ImportError("Malformed data type on import");
            m_type = type;
            at = close + 1;
        }
        if (at >= data.size() || data[at] != ':')
            return ImportError("Expected binary data on import");
        const std::string rest = data.substr(at + 1);
        // "hex:" with nothing after it is valid and leaves the value with no data.
        if (TrimBlanks(rest).empty())
            return true;
        std::string bytes;
        size_t from = 0;
        for (;;) {
            const size_t comma = rest.find(',', from);
            const std::string piece =
                TrimBlanks(rest.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
            uint32_t value = 0;
            // Each comma-separated piece, trimmed of blanks, must be at most 0xFF. An empty piece
            // counts as 00, so "01,,02" yields three bytes.
            if (!ParseHexText(piece, 0xFF, &value))
                return ImportError("Malformed binary data on import");
            bytes += char(value);
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
        SetData(bytes.data(), DWORD(bytes.size()));
        return true;
    }
    return ImportError("Malformed value data on import");
}

// Tells whether Export's text would read back to this item; WriteValueFile checks it before
// writing anything.
bool GREG_ITEM::ReadsBack(bool withKey) const
{
    RF rf("GREG_ITEM::ReadsBack");
    const std::string path = Bytes(m_keyPath);
    // A control byte would split the header line. The store's reader also cuts a line at any ';'
    // outside quotes, and the key path is not quoted.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F || c == ';')
            return false;
    // When the key is written, the root must be one that Import recognizes.
    if (withKey && m_root != HKEY_CLASSES_ROOT && m_root != HKEY_CURRENT_USER && m_root != HKEY_LOCAL_MACHINE &&
        m_root != HKEY_USERS && m_root != HKEY_PERFORMANCE_DATA)
        return false;
    if (m_type == GREG_KEY_TYPE)
        return false;
    const std::string name = Bytes(m_name);
    // The name sits between quotes and is not escaped, so a '"' would end it early, and an '='
    // would end it at Import's first '='. A ';' is allowed because it is inside the quotes.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '=' || c == '"')
            return false;
    return true;
}

GSTRING GRegValidateValueName(const GSTRING& name, bool warn)
{
    RF rf("GRegValidateValueName", RF::RF_ALLOW_RESULT_OBJECT);
    std::string text = Bytes(name);
    std::string kept;
    for (char c : text)
        if (c != '.')
            kept += c;
    // After reporting removed dots, the function clears warn, so the reserved-character step below
    // is called with warn false.
    if (kept.size() != text.size() && warn) {
        GSTRING message("Illegal chars found in value name: ");
        message += name;
        DebugWarning(__FILE__, __LINE__, "GREG", message);
        warn = false;
    }
    return GRemoveReservedFilesystemCharsFromString(GSTRING(kept.c_str()), warn);
}
