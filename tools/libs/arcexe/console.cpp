// Console messages of the stub: standard output, in order with the command's.
#include "console.h"

#include <stdarg.h>
#include <stdio.h>

#include "gstring.h"

namespace arcexe {

// Console messages go to standard output, flushed at once so that they
// stay in order with the started command's own output.
void Print(const char* format, ...)
{
    GSTRING text;
    va_list args;
    va_start(args, format);
    GSTRING::vasprintf(text, format, args);
    va_end(args);
    fputs(text, stdout);
    fflush(stdout);
}

void PrintErrorText(DWORD error)
{
    char text[256];
    PortFormatMessage(error, text, sizeof text);
    Print("%s\n", text);
}

}  // namespace arcexe
