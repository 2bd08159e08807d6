// GGUID: fresh, empty and parsed GUIDs over the port layer's GUID calls.
#include "gguid.h"

#include <string.h>

#include "debug.h"
#include "port/gport_guid.h"
#include "rf.h"
#include "snprintf.h"

// With create false all fields stay zero. Otherwise the port's 16 new bytes are split into the
// four fields, copied raw, so the multi-byte fields take the machine's byte order.
GGUID::GGUID(bool create) : Data1(0), Data2(0), Data3(0), Data4{}
{
    RF rf("GGUID::GGUID");
    if (!create)
        return;
    uint8_t bytes[16];
    PortCreateGuid(bytes);
    memcpy(&Data1, bytes, 4);
    memcpy(&Data2, bytes + 4, 2);
    memcpy(&Data3, bytes + 6, 2);
    memcpy(Data4, bytes + 8, 8);
}

GGUID::GGUID(const char* text) : Data1(0), Data2(0), Data3(0), Data4{}
{
    RF rf("GGUID::GGUID");
    FromString(GSTRING(text));
}

// The fields are zeroed first, so a failed parse leaves the zero GUID. Surrounding braces are
// trimmed, so text with or without braces parses, and text that is empty after trimming returns
// true.
bool GGUID::FromString(const GSTRING& text)
{
    RF rf("GGUID::FromString");
    Data1 = 0;
    Data2 = Data3 = 0;
    memset(Data4, 0, sizeof Data4);
    GSTRING copy(text);
    copy.Trim("{}", true, true);
    if (copy.IsEmpty())
        return true;
    uint8_t bytes[16];
    const long hresult = DebugHresultFromWin32(PortUuidFromString(copy, bytes));
    // A negative value means failure under the HRESULT convention. The report quotes the text as
    // it was passed in, braces included.
    if (hresult < 0) {
        GSTRING call("UuidFromString( ");
        call += text;
        call += " )";
        DebugFunctionFailed(__FILE__, __LINE__, "GGUID", hresult, call);
        return false;
    }
    memcpy(&Data1, bytes, 4);
    memcpy(&Data2, bytes + 4, 2);
    memcpy(&Data3, bytes + 6, 2);
    memcpy(Data4, bytes + 8, 8);
    return true;
}

GSTRING GGUID::ToString() const
{
    RF rf("GGUID::ToString", RF::RF_ALLOW_RESULT_OBJECT);
    char text[40];
    // The output is 38 characters: 32 hex digits, four dashes and two braces. With the terminator
    // that is 39, which fits the 40-byte buffer.
    GSnprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(Data1), unsigned(Data2),
              unsigned(Data3), Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6], Data4[7]);
    return GSTRING(text);
}

bool GGUID::IsEmpty() const
{
    // Every call compares against one default-constructed GGUID, which all calls share.
    static const GGUID none;
    return *this == none;
}

bool GGUID::operator==(const GGUID& other) const
{
    return Data1 == other.Data1 && Data2 == other.Data2 && Data3 == other.Data3 &&
           memcmp(Data4, other.Data4, sizeof Data4) == 0;
}
