// The stub's command line: its switches, response files and the command's arguments.
#include "switches.h"

#include <string.h>

#include "gstring.h"
#include "gstrlst.h"
#include "port/gport.h"

namespace arcexe {

namespace {

struct WORD_AT {
    size_t start;  // where the word begins in the command line
    std::string text;
};

// The words of a command line as the library's splitter (quoted, no
// escapes) cuts them, each with the offset it starts at, so that the line
// can be cut before a word and split again to the same words.
std::vector<WORD_AT> WordsOf(const char* line)
{
    std::vector<WORD_AT> words;
    const size_t length = strlen(line);
    std::string token;
    size_t start = 0;
    bool inWord = false, inQuotes = false;
    auto add = [&]() {
        words.push_back(WORD_AT{start, token});
        token.clear();
        inWord = false;
    };
    for (size_t i = 0; i < length; ++i) {
        const char c = line[i];
        if (!inWord && (inQuotes || (c != ' ' && c != '\t'))) {
            inWord = true;
            start = i;
        }
        if ((c == ' ' || c == '\t') && !inQuotes) {
            if (!token.empty())
                add();
            inWord = false;
        } else if (c == '"') {
            if (inQuotes)
                add();  // a closing quote ends a word, even an empty one
            inQuotes = !inQuotes;
        } else if (c == '\\' && i + 1 < length && line[i + 1] == '"') {
            token += '"';
            ++i;
        } else
            token += c;
    }
    if (inQuotes || !token.empty())
        add();
    return words;
}

bool SameText(const std::string& text, const char* wanted)
{
    if (text.size() != strlen(wanted))
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (tolower(static_cast<unsigned char>(text[i])) != tolower(static_cast<unsigned char>(wanted[i])))
            return false;
    return true;
}

bool StartsWith(const std::string& text, const char* wanted)
{
    return text.size() >= strlen(wanted) && SameText(text.substr(0, strlen(wanted)), wanted);
}

// A response file that can be read: an existing file, not a folder, that
// opens for reading.
bool Readable(const GSTRING& path)
{
    const DWORD attributes = PortGetFileAttributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    HANDLE file = PortCreateFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    PortCloseHandle(file);
    return true;
}

}  // namespace

bool ParseSwitches(const char* commandLine, SWITCHES* switches)
{
    *switches = SWITCHES();
    // The words after "--" go to the command untouched; only the line
    // before it is read for switches and response files.
    const std::vector<WORD_AT> words = WordsOf(commandLine);
    std::string switchLine = commandLine;
    for (size_t i = 1; i < words.size(); ++i)
        if (words[i].text == "--") {
            switchLine.resize(words[i].start);
            for (size_t k = i + 1; k < words.size(); ++k)
                switches->commandArguments.push_back(words[k].text);
            break;
        }

    GARG_LIST args(switchLine.c_str());
    for (int i = 0; i < args.Items(); ++i) {
        GARG* arg = args[i];
        const std::string text(static_cast<const char*>(arg->GetText()), size_t(arg->GetText().Length()));
        if (text.empty() || (text[0] != '/' && text[0] != '-'))
            continue;  // a plain word: not read
        if (arg->IsSwitch("@") && text.size() >= 2 && text[1] == '@') {
            if (!Readable(arg->Value()) && switches->unreadableFile.empty())
                switches->unreadableFile = static_cast<const char*>(arg->Value());
            continue;
        }
        const std::string name = text.compare(0, 2, "--") == 0 ? text.substr(2) : text.substr(1);
        if (SameText(name, "?") || SameText(name, "h") || SameText(name, "help"))
            switches->help = true;
        else if (SameText(name, "list"))
            switches->list = true;
        else if (SameText(name, "check"))
            switches->check = true;
        else if (SameText(name, "noexec"))
            switches->noexec = true;
        else if (SameText(name, "quiet"))
            switches->quiet = true;
        else if (StartsWith(name, "target") &&
                 (name.size() == 6 || name[6] == '=' || name[6] == ' ' || name[6] == '\t')) {
            // "--target DIR", "--target=DIR", or a response file's "target DIR".
            std::string value;
            bool given = true;
            if (name.size() > 6)
                value = name.substr(7);
            else if (i + 1 < args.Items())
                value = static_cast<const char*>(args[++i]->GetText());
            else
                given = false;
            if (!given || value.empty()) {
                if (switches->unknownSwitch.empty())
                    switches->unknownSwitch = text;
            } else if (!switches->hasDest) {
                switches->hasDest = true;
                switches->dest = value;
            }
        } else if (StartsWith(name, "dest")) {
            // Dest=FOLDER, and DestFOLDER as the library matches "Dest".
            std::string value = name.substr(4);
            if (!value.empty() && value[0] == '=')
                value.erase(0, 1);
            if (!switches->hasDest) {
                switches->hasDest = true;
                switches->dest = value;
            }
        } else if (switches->unknownSwitch.empty())
            switches->unknownSwitch = text;
    }
    return switches->unknownSwitch.empty() && switches->unreadableFile.empty();
}

std::string QuotePosixArgument(const std::string& argument)
{
    bool plain = !argument.empty();
    for (char c : argument)
        if (!(isalnum(static_cast<unsigned char>(c)) || strchr("_./:=@%+,-", c)))
            plain = false;
    if (plain)
        return argument;
    std::string quoted = "'";
    for (char c : argument) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string QuoteWindowsArgument(const std::string& argument)
{
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos)
        return argument;
    // Backslashes are literal except before a quote: there each one is
    // doubled, and so are those before the closing quote.
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else
            quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

std::string AppendArguments(const std::string& command, const std::vector<std::string>& arguments, bool windowsRules)
{
    std::string line = command;
    for (const std::string& argument : arguments)
        line += " " + (windowsRules ? QuoteWindowsArgument(argument) : QuotePosixArgument(argument));
    return line;
}

}  // namespace arcexe
