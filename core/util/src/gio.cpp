// GIO: the parts of the I/O interface that do not depend on a device.
#include "gio.h"

#include <stdarg.h>

#include "debug.h"
#include "gstring.h"
#include "platform.h"
#include "rf.h"
#include "snprintf.h"

GIO::~GIO() {}

bool GIO::ReadLineBackwards(GSTRING&)
{
    DebugAssert(__FILE__, __LINE__, "GIO::ReadLineBackwards", "0");
    return false;
}

bool GIO::Flush() { return true; }

bool GIO::Printf(const char* format, ...)
{
    GSTRING text;
    va_list args;
    va_start(args, format);
    try {
        try {
            GSTRING::vasprintf(text, format, args);
        }
        catch (...) {
            GTraceCaughtException(__FILE__, __LINE__);
            throw;
        }
    }
    catch (...) {
        DebugLevelOut("Error: printf failed", "Error");
    }
    va_end(args);
    // Whatever was formatted still goes out.
    return Write(text);
}
