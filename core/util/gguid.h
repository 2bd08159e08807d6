// GGUID: one 128-bit globally unique identifier in the Windows layout, made
// fresh, empty, or from its text form.
#pragma once

#include <stdint.h>

#include "gstring.h"

class GGUID {
public:
    // create: a fresh GUID (CoCreateGuid); otherwise all 16 bytes 0.
    explicit GGUID(bool create = false);
    // From its text (see FromString); a text that does not parse leaves the
    // empty GUID.
    explicit GGUID(const char* text);

    // Sets all bytes to 0, drops '{' and '}' at both ends of a copy of the
    // text and, unless nothing is left, converts the
    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" form.  A text that does not
    // convert is reported (module "GGUID", "UuidFromString( text )") and
    // gives false with the empty GUID.
    bool FromString(const GSTRING& text);
    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, the form
    // Windows writes.
    GSTRING ToString() const;

    bool IsEmpty() const;
    bool operator==(const GGUID& other) const;
    bool operator!=(const GGUID& other) const { return !(*this == other); }

    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

static_assert(sizeof(GGUID) == 16, "a GGUID is the 16 bytes of a GUID");
