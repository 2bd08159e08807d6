// GWSTRING: wide copies of strings for the wide system calls, and back.
#include "gvariant.h"

#include <limits.h>

#include <new>

#include "rf.h"

namespace {

const PORT_WCHAR g_emptyWide[1] = {0};

int WideLength(const PORT_WCHAR* text)
{
    int length = 0;
    if (text)
        while (text[length] && length < INT_MAX - 1)
            ++length;
    return length;
}

}  // namespace

GWSTRING::GWSTRING(const GSTRING& text) : m_wstring(nullptr) { Assign(text); }

GWSTRING::~GWSTRING() { Free(); }

void GWSTRING::Free()
{
    delete[] m_wstring;
    m_wstring = nullptr;
}

void GWSTRING::Alloc(int size)
{
    RF rf("GWSTRING::Alloc");
    Free();
    if (size < 0) {
        DebugAssert(__FILE__, __LINE__, "GWSTRING", "size>=0");
        return;
    }
    if (!size)
        return;
    // All zero: whatever a failed conversion leaves is still terminated.
    m_wstring = new (std::nothrow) PORT_WCHAR[(size_t)size + 1]();
    if (!m_wstring)
        DebugAssert(__FILE__, __LINE__, "GWSTRING", "m_wstring");
}

void GWSTRING::Assign(const GSTRING& text)
{
    RF rf("GWSTRING::Assign");
    const char* narrow;
    int length;
    text.GetData(narrow, length);  // a view need not be terminated
    if (length >= INT_MAX - 1) {
        Free();
        return;
    }
    Alloc(length + 1);
    if (!m_wstring || !length)
        return;
    // Every narrow character gives at most one wide one (a four-byte UTF-8
    // sequence gives two), so the room always suffices.
    int stored = PortMultiByteToWideChar(PORT_CP_ACP, narrow, length, m_wstring, length + 1);
    if (stored > 0)
        m_wstring[stored] = 0;
}

GWSTRING::operator const PORT_WCHAR*() const { return m_wstring ? m_wstring : g_emptyWide; }

GSTRING GWSTRING::FromWide(const PORT_WCHAR* text)
{
    RF rf("GWSTRING::FromWide", RF::RF_ALLOW_RESULT_OBJECT);
    GSTRING result;
    int length = WideLength(text);
    if (!length)
        return result;
    int needed = PortWideCharToMultiByte(PORT_CP_ACP, text, length, nullptr, 0);
    if (needed <= 0 || needed >= INT_MAX - 1)
        return result;
    char* buffer = result.GetBuffer(needed);
    if (!buffer)
        return result;
    int stored = PortWideCharToMultiByte(PORT_CP_ACP, text, length, buffer, needed);
    buffer[stored > 0 ? stored : 0] = 0;
    return result;
}
