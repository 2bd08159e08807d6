// Small helpers shared by the unit tests.
#pragma once

#include <string>

#include "gstring.h"
#include "port/gport.h"

// The system's own words for an error code: the port layer's table on
// POSIX, the system message table on Windows (Wine words them its own way).
inline std::string ErrorText(DWORD code)
{
    char text[256];
    PortFormatMessage(code, text, sizeof text);
    return text;
}

// Whether the test runs under Wine, whose behaviour differs from Windows in
// places the tests note.
inline bool RunningUnderWine()
{
#if defined(_WIN32)
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

// The bytes of a GSTRING, a borrowed view included, without making it owned.
inline std::string Text(const GSTRING& text)
{
    const char* data = nullptr;
    int length = 0;
    text.GetData(data, length);
    return std::string(data, size_t(length));
}
