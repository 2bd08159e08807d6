// The rules a name must meet to be packed, and the exclude and store
// patterns.
#include <fnmatch.h>
#include <string.h>

#include "payload_writer.h"

// Checks UTF-8 one sequence at a time. Lead bytes C2-DF, E0-EF and F0-F4 take 1, 2 or 3
// continuation bytes; C0, C1, F5 and up, and stray continuation bytes are refused. For example, C3
// A9 gives more=1, code=3, then 3<<6 | 0x29 = 0xE9.
bool IsUtf8Text(const std::string& text)
{
    const unsigned char* at = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = at + text.size();
    while (at < end) {
        const unsigned char lead = *at++;
        if (lead < 0x80)
            continue;
        int more;
        uint32_t code;
        if (lead >= 0xC2 && lead <= 0xDF)
            more = 1, code = lead & 0x1F;
        else if (lead >= 0xE0 && lead <= 0xEF)
            more = 2, code = lead & 0x0F;
        else if (lead >= 0xF0 && lead <= 0xF4)
            more = 3, code = lead & 0x07;
        else
            return false;
        // A sequence cut short by the end of the text fails here, before any byte past the end is
        // read.
        if (end - at < more)
            return false;
        for (int i = 0; i < more; ++i, ++at) {
            if ((*at & 0xC0) != 0x80)
                return false;
            code = code << 6 | (*at & 0x3F);
        }
        // No overlong forms, no surrogates, nothing past U+10FFFF.
        if ((more == 2 && code < 0x800) || (more == 3 && code < 0x10000) || (code >= 0xD800 && code <= 0xDFFF) ||
            code > 0x10FFFF)
            return false;
    }
    return true;
}

// Returns the first problem found, or an empty string when the name may be packed. The order of
// the checks decides which message is reported.
std::string PayloadNameProblem(const std::string& name, bool windowsTarget)
{
    // The record's name field is zero-filled and the name is copied in, so keeping one byte spare
    // leaves the name terminated.
    if (name.size() > FILE_NAME_SIZE - 1)
        return "name longer than 255 bytes";
    if (name.find('\\') != std::string::npos)
        return "name contains a backslash, the payload's separator";
    if (windowsTarget) {
        for (unsigned char c : name)
            if (c < 32 || strchr("<>:\"|?*", c))
                return "name contains a character Windows does not allow";
        if (name.back() == '.' || name.back() == ' ')
            return "name ends with a dot or blank, which Windows drops";
        if (IsWindowsDeviceName(name))
            return "name is a Windows device name";
        // Names beyond ASCII reach Windows as UTF-8 through its wide calls.
        if (!IsUtf8Text(name))
            return "name is not UTF-8 text, which a Windows installer cannot carry";
    }
    if (!IsSafeFileName(name, windowsTarget))
        return "name cannot be a file name in the payload";
    return std::string();
}

// A pattern matches the whole relative path, where FNM_PATHNAME keeps '*' from crossing '/', or
// else just the last component. So "*.log" matches "a/b/x.log" through "x.log".
bool MatchesAny(const std::vector<std::string>& patterns, const std::string& relative)
{
    const size_t slash = relative.find_last_of('/');
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    for (const std::string& pattern : patterns)
        if (fnmatch(pattern.c_str(), relative.c_str(), FNM_PATHNAME) == 0 ||
            fnmatch(pattern.c_str(), name.c_str(), 0) == 0)
            return true;
    return false;
}
