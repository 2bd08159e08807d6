// Small helpers of the extraction driver: the creation of a folder with its
// ancestors and owned temporary names.  They stand in for the library's
// path and temporary-file classes until the driver moves onto those.
#pragma once

#include <string>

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
