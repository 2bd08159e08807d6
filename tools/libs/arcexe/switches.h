// The stub's command line: its switches, response files and the command's arguments.
#pragma once

#include <string>
#include <vector>

namespace arcexe {

struct SWITCHES {
    bool help = false;
    bool list = false;
    bool check = false;
    bool noexec = false;
    bool quiet = false;
    bool hasDest = false;  // Dest or target was given (the first one counts)
    std::string dest;
    // The words after "--", for the command.
    std::vector<std::string> commandArguments;
    // Why the command line is refused (empty when it is not): the first
    // unknown switch, or the first response file that cannot be read.
    std::string unknownSwitch;
    std::string unreadableFile;
};

// Reads a whole command line (program path first, the library's splitting
// rules) into switches.  Before "--" every word starting with '/' or '-'
// is a switch, in the forms /x, -x and --x, compared without regard to
// case; response files (/@FILE) add their lines as switches.  Returns
// false when the line is refused (see SWITCHES).
bool ParseSwitches(const char* commandLine, SWITCHES* switches);

// The arguments appended to a command with the quoting of the platform
// whose rules are asked for: POSIX shell words, or words that the Windows
// runtime's command-line splitting gives back.
std::string QuotePosixArgument(const std::string& argument);
std::string QuoteWindowsArgument(const std::string& argument);
std::string AppendArguments(const std::string& command, const std::vector<std::string>& arguments, bool windowsRules);

}  // namespace arcexe
