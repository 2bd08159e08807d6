// Small helpers of the extraction driver: the argument list with its
// switch look-up and response files, the creation of a folder with its
// ancestors, and owned temporary names.  They stand in for the library's
// argument list, path and temporary-file classes until the driver moves
// onto those.
#pragma once

#include <string>
#include <vector>

// One argument of the command line.
struct DRIVER_ARG {
    std::string text;
    size_t valueOffset = 0;  // length of the switch part found by IsSwitch

    // Empty name: a plain argument.  Otherwise the text starts with - or /
    // and then the name, compared without regard to case.
    bool IsSwitch(const std::string& name);
    // The text after the switch, without one leading '='.
    std::string Value() const;
};

class DRIVER_ARGS {
public:
    // Splits the command line (program path first) with the quoting rules
    // of the library's splitter and expands "@" response files; a file
    // already expanded is not expanded again, so a file naming itself,
    // directly or through others, ends.
    explicit DRIVER_ARGS(const char* commandLine);

    // The first argument that is the switch name, or null.
    DRIVER_ARG* Find(const std::string& name, size_t occurrence = 0);
    const std::vector<DRIVER_ARG>& Items() const { return m_items; }

    // Quoted splitting without escapes, as the library's splitter does it.
    static std::vector<std::string> Split(const char* text);

private:
    std::vector<DRIVER_ARG> m_items;
};

// Creates a folder and every missing ancestor; true when it exists after.
bool DriverCreatePath(const std::string& path);

// A unique temporary file "GTF<hex>.tmp" in the temporary directory,
// removed with its ".obk" sibling when the owner goes.
class DRIVER_TEMP_NAME {
public:
    DRIVER_TEMP_NAME() = default;
    ~DRIVER_TEMP_NAME();
    DRIVER_TEMP_NAME(const DRIVER_TEMP_NAME&) = delete;
    DRIVER_TEMP_NAME& operator=(const DRIVER_TEMP_NAME&) = delete;

    // Generates the name on the first call; empty when none could be made.
    const std::string& Filename();

private:
    std::string m_name;
};
