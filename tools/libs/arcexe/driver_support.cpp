/*
 * Makes a temporary file name on first request and deletes that file and its ".obk" sibling when
 * the owner is destroyed.
 */
#include "driver_support.h"

#include "gdir.h"
#include "port/gport.h"

const std::string& DRIVER_TEMP_NAME::Filename()
{
    // While the name is still empty, each call tries again.
    if (m_name.empty()) {
        char dir[MAX_PATH + 1];
        char name[MAX_PATH + 16];
        DWORD length = PortGetTempPath(dir, sizeof dir);
        if (length && length < sizeof dir) {
            // If the first try fails, GCreatePath is run on the directory and the name is asked
            // for once more.
            if (PortGetTempFileName(dir, "GTF", name) ||
                (GCreatePath(dir) && PortGetTempFileName(dir, "GTF", name)))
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
