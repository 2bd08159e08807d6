#include "driver_support.h"

#include <set>

#include "port/gport.h"

namespace {

constexpr size_t MAX_RESPONSE_FILES = 256;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

std::string TrimSpaces(const std::string& text, const char* blanks = " ")
{
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool ReadWholeFile(const std::string& path, std::string* content)
{
    HANDLE file = PortCreateFile(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    char chunk[65536];
    DWORD done = 0;
    content->clear();
    while (PortReadFile(file, chunk, sizeof chunk, &done) && done)
        content->append(chunk, done);
    PortCloseHandle(file);
    return true;
}

}  // namespace

bool DRIVER_ARG::IsSwitch(const std::string& name)
{
    const bool isSwitch = !text.empty() && (text[0] == '-' || text[0] == '/');
    if (name.empty())
        return !isSwitch;
    if (!isSwitch || text.size() < name.size() + 1)
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (Lower(text[i + 1]) != Lower(name[i]))
            return false;
    valueOffset = name.size() + 1;
    return true;
}

std::string DRIVER_ARG::Value() const
{
    std::string value = text.substr(valueOffset);
    if (!value.empty() && value[0] == '=')
        value.erase(0, 1);
    return value;
}

std::vector<std::string> DRIVER_ARGS::Split(const char* text)
{
    std::vector<std::string> words;
    std::string token;
    bool quoted = false;
    for (const char* c = text; *c; ++c) {
        if ((*c == ' ' || *c == '\t') && !quoted) {
            token = TrimSpaces(token);
            if (!token.empty())
                words.push_back(token);
            token.clear();
        }
        else if (*c == '"') {
            if (quoted) {
                words.push_back(token);  // a closing quote ends the word, even an empty one
                token.clear();
            }
            quoted = !quoted;
        }
        else if (*c == '\\' && c[1] == '"') {
            token += '"';
            ++c;
        }
        else
            token += *c;
    }
    if (quoted)
        words.push_back(token);
    else {
        token = TrimSpaces(token);
        if (!token.empty())
            words.push_back(token);
    }
    return words;
}

DRIVER_ARGS::DRIVER_ARGS(const char* commandLine)
{
    std::vector<std::string> words = Split(commandLine);
    for (size_t i = 1; i < words.size(); ++i)
        m_items.push_back(DRIVER_ARG{words[i]});

    std::set<std::string> expanded;
    for (size_t k = 0;; ++k) {
        DRIVER_ARG* response = Find("@", k);
        if (!response)
            break;
        std::string name = response->Value();
        if (!expanded.insert(name).second || expanded.size() > MAX_RESPONSE_FILES)
            continue;
        std::string content;
        if (!ReadWholeFile(name, &content))
            continue;
        size_t start = 0;
        while (start <= content.size()) {
            size_t end = content.find('\n', start);
            if (end == std::string::npos)
                end = content.size();
            std::string line = content.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            line = TrimSpaces(line, " \t");
            if (!line.empty())
                m_items.push_back(DRIVER_ARG{line[0] == '-' ? line : "-" + line});
            start = end + 1;
        }
    }
}

DRIVER_ARG* DRIVER_ARGS::Find(const std::string& name, size_t occurrence)
{
    size_t seen = 0;
    for (DRIVER_ARG& arg : m_items)
        if (arg.IsSwitch(name) && seen++ == occurrence)
            return &arg;
    return nullptr;
}

bool DriverCreatePath(const std::string& path)
{
    if (path.empty())
        return false;
    DWORD attributes = PortGetFileAttributes(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Create every level from the first missing one on.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '\\' && path[at] != '/')
            continue;
        std::string level = path.substr(0, at);
        if (level.size() == 2 && level[1] == ':')
            continue;  // a drive
        if (PortGetFileAttributes(level.c_str()) == INVALID_FILE_ATTRIBUTES)
            PortCreateDirectory(level.c_str());
    }
    attributes = PortGetFileAttributes(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

const std::string& DRIVER_TEMP_NAME::Filename()
{
    if (m_name.empty()) {
        char dir[MAX_PATH + 1];
        char name[MAX_PATH + 16];
        DWORD length = PortGetTempPath(dir, sizeof dir);
        if (length && length < sizeof dir) {
            if (PortGetTempFileName(dir, "GTF", name) ||
                (DriverCreatePath(dir) && PortGetTempFileName(dir, "GTF", name)))
                m_name = name;
        }
    }
    return m_name;
}

DRIVER_TEMP_NAME::~DRIVER_TEMP_NAME()
{
    if (!m_name.empty()) {
        PortDeleteFile(m_name.c_str());
        PortDeleteFile((m_name + ".obk").c_str());
    }
}
