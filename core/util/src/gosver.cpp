// GOSVER: version classification and text; the version cache.
#include "gosver.h"

#include <string.h>

#include "debug.h"
#include "port/gport.h"
#include "rf.h"

namespace {

// Filled once by GOSVERLogOnce and read by IsVistaOrLater.
bool g_versionCached = false;
OSVERSIONINFOEXA g_versionCache;

// Gives one bit per NT release. Major 6, minor 1 gives 0x80, which GetText shows as " 7" or "
// Server 2008 R2". Any major other than 3 to 6, such as 10, gives 0x400, and GetText then names
// the release from the build number.
uint32_t NtVersion(uint32_t major, uint32_t minor)
{
    switch (major) {
    case 3: return minor == 1 ? 0x1 : 0x2;
    case 4: return 0x4;
    case 5: return minor == 0 ? 0x8 : minor == 1 ? 0x10 : 0x20;
    case 6: return minor == 0 ? 0x40 : minor == 1 ? 0x80 : minor == 2 ? 0x100 : 0x200;
    default: return 0x400;
    }
}

}  // namespace

// Build 21999 gives "10", builds 22000 to 22631 give "11", and 22632 or above gives ">11".
const char* GOSVERDesktopGeneration(uint32_t build)
{
    if (build < 22000)
        return "10";
    return build <= 22631 ? "11" : ">11";
}

// Checked from the highest build down: 20348 gives "2022", 20349 gives ">2022", 18000 gives
// "2019+", 17763 gives "2019" and 14393 gives "2016".
const char* GOSVERServerYear(uint32_t build)
{
    if (build == 20348)
        return "2022";
    if (build > 20348)
        return ">2022";
    if (build == 17763)
        return "2019";
    if (build > 17763)
        return "2019+";
    return "2016";
}

GOSVER::GOSVER() : m_platform(0), m_version(0)
{
    RF rf("GOSVER::GOSVER");
    memset(&m_info, 0, sizeof m_info);
    m_info.dwOSVersionInfoSize = sizeof m_info;
    PortGetVersionInfo(&m_info);
    Classify();
}

// Classifies a version record supplied by the caller, without asking the port for the running
// system's record.
GOSVER::GOSVER(const OSVERSIONINFOEXA& info) : m_platform(0), m_version(0), m_info(info) { Classify(); }

// m_platform becomes 1, 2 or 4. For platform 2, minor 0 gives 0x1, minor 10 gives 0x2 and any
// other minor gives 0x4. Every platform id not listed is treated as 4 and classified by NtVersion.
void GOSVER::Classify()
{
    switch (m_info.dwPlatformId) {
    case VER_PLATFORM_WIN32s:
        m_platform = 1;
        m_version = 0x1;
        break;
    case VER_PLATFORM_WIN32_WINDOWS:
        m_platform = 2;
        m_version = m_info.dwMinorVersion == 0 ? 0x1 : m_info.dwMinorVersion == 10 ? 0x2 : 0x4;
        break;
    default:
        m_platform = 4;
        m_version = NtVersion(m_info.dwMajorVersion, m_info.dwMinorVersion);
        break;
    }
}

GSTRING GOSVER::GetText() const
{
    RF rf("GOSVER::GetText", RF::RF_ALLOW_RESULT_OBJECT);
    // An empty szCSDVersion is shown as "No Service Pack". The bitness is appended to this part in
    // both branches.
    GSTRING servicePack(m_info.szCSDVersion[0] ? m_info.szCSDVersion : "No Service Pack");
    servicePack += PortIs64BitSystem() ? ", 64 bits" : ", 32 bits";
    GSTRING text;
    if (m_info.dwPlatformId == PORT_PLATFORM_POSIX) {
        // The distribution's name; the kernel stands where the service
        // pack does (the port put it in the service-pack field).
        char name[256], kernel[256];
        PortGetSystemNames(name, sizeof name, kernel, sizeof kernel);
        text = name;
    } else {
        text = "Microsoft Windows";
        const bool workstation = m_info.wProductType == VER_NT_WORKSTATION;
        const uint32_t build = m_info.dwBuildNumber;
        if (m_platform == 1) {
            text += " For Workgroups";
            if (m_version == 0x1)
                text += " 3.11";
        } else if (m_platform == 2) {
            text += m_version == 0x1 ? " 95" : m_version == 0x2 ? " 98" : " Millenium Edition";
        } else {
            switch (m_version) {
            case 0x1: text += " NT 3.1"; break;
            case 0x2: text += " NT 3.51"; break;
            case 0x4: text += " NT 4.0"; break;
            case 0x8: text += " 2000"; break;
            case 0x10: text += " XP"; break;
            case 0x20: text += " Server 2003"; break;
            case 0x40: text += workstation ? " Vista" : " Server 2008"; break;
            case 0x80: text += workstation ? " 7" : " Server 2008 R2"; break;
            case 0x100: text += workstation ? " 8" : " Server 2012"; break;
            case 0x200: text += workstation ? " 8.1" : " Server 2012 R2"; break;
            // Example: a 64-bit workstation with major 10, build 22000 and no service pack text
            // gives "Microsoft Windows 11 (No Service Pack, 64 bits)".
            default:
                if (workstation) {
                    text += " ";
                    text += GOSVERDesktopGeneration(build);
                } else {
                    text += " Server ";
                    text += GOSVERServerYear(build);
                }
                break;
            }
        }
    }
    text += " (";
    text += servicePack;
    text += ")";
    return text;
}

// Traces the text and keeps the raw record on the first call; later calls return at once.
void GOSVERLogOnce()
{
    if (g_versionCached)
        return;
    RF rf("GOSVERLogOnce");
    GOSVER version;
    GSTRING text = version.GetText();
    DebugTrace(__FILE__, __LINE__, "GOSVER", text);
    g_versionCache = version.GetInfo();
    g_versionCached = true;
}

bool IsVistaOrLater()
{
    GOSVERLogOnce();
    // When PORT_WINDOWS_VERSIONS is false the cached major version is not consulted, and the
    // answer is always true.
    if (!PORT_WINDOWS_VERSIONS)
        return true;
    return g_versionCache.dwMajorVersion >= 6;
}
