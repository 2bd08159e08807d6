// GOSVER: the system's version and its display name, and the checks built
// on it.
//
// On Windows the version comes from GetVersionExA and is classified by
// platform (1 Win32s, 2 the Windows 95 family, 4 the NT family) and by one
// bit per release; GetText names it ("Microsoft Windows 7 (Service Pack 1,
// 64 bits)").  On Linux the numbers are the kernel's and the text has the
// same form with the distribution's name from /etc/os-release and the
// kernel in place of the service pack: "Debian GNU/Linux 12 (bookworm)
// (Linux 6.1.0-18-amd64, 64 bits)".  IsVistaOrLater is true on Linux: what
// the library keeps for current Windows (the registry's file store, for
// one) is what Linux gets.
#pragma once

#include <stdint.h>

#include "gstring.h"
#include "port/gport_platform.h"

class GOSVER {
public:
    // Reads and classifies the running system's version.
    GOSVER();
    // Classifies the given version information (for tests and for callers
    // that hold one).
    explicit GOSVER(const OSVERSIONINFOEXA& info);
    virtual ~GOSVER() {}

    GSTRING GetText() const;
    uint8_t GetPlatform() const { return m_platform; }
    uint32_t GetVersion() const { return m_version; }
    const OSVERSIONINFOEXA& GetInfo() const { return m_info; }

private:
    void Classify();

    uint8_t m_platform;
    uint32_t m_version;
    OSVERSIONINFOEXA m_info;
};

// The release name of a Windows 10-or-later build: the desktop generation
// ("10", "11", ">11") and the server year ("2016", "2019", "2019+",
// "2022", ">2022").
const char* GOSVERDesktopGeneration(uint32_t build);
const char* GOSVERServerYear(uint32_t build);

// On the first call: traces the version text (module "GOSVER") and keeps
// the version information.
void GOSVERLogOnce();
// True for Windows Vista (major version 6) or later, and on Linux.
bool IsVistaOrLater();
