#include "driver_support.h"

#include "port/gport.h"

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
