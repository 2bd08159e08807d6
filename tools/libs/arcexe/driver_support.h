// The extraction driver's owned temporary names: they stand in for the
// library's temporary-file class until the driver moves onto it.
#pragma once

#include <string>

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
