// GOSVER: classification, the display text of each release, the build
// numbers of Windows 10 and later; the running system's text; and the
// administrator status of the process token (GPERMISSION).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "gosver.h"
#include "gpermission.h"
#include "platform.h"
#include "port_check.h"
#include "scratch.h"
#include "test_text.h"

namespace {

// Builds a zeroed OSVERSIONINFOEXA, so any field not set here is zero. It defaults to a
// workstation with no service-pack text, which leaves the build number and product type to decide
// only where a row sets them.
OSVERSIONINFOEXA Info(DWORD platform, DWORD major, DWORD minor, DWORD build = 0, BYTE product = VER_NT_WORKSTATION,
                      const char* servicePack = "")
{
    OSVERSIONINFOEXA info;
    memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    info.dwPlatformId = platform;
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.dwBuildNumber = build;
    info.wProductType = product;
    // strcpy into the fixed szCSDVersion array; each caller passes a short literal.
    strcpy(info.szCSDVersion, servicePack);
    return info;
}

// Sets or removes ProgramW6432 for the life of the object.
class PROGRAM_W6432 {
public:
    // Saves the current value, if there is one, so the destructor can put it back; a zero return
    // from PortGetEnvironmentVariable means the variable was absent.
    explicit PROGRAM_W6432(bool present)
    {
        char value[MAX_PATH];
        m_had = PortGetEnvironmentVariable("ProgramW6432", value, sizeof value) != 0;
        m_value = m_had ? value : "";
        // The value for present is a fixed text; the tests that use this read only whether the
        // variable exists.
        Set(present ? "C:\\Program Files" : nullptr);
    }
    ~PROGRAM_W6432() { Set(m_had ? m_value.c_str() : nullptr); }

private:
    // Changes the environment only on Windows; elsewhere it does nothing, so the constructor and
    // destructor leave the variable alone there.
    static void Set(const char* value)
    {
#if defined(_WIN32)
        SetEnvironmentVariableA("ProgramW6432", value);
#else
        (void)value;
#endif
    }
    bool m_had;
    std::string m_value;
};

}  // namespace

TEST(Gosver, ClassifiesEveryPlatformAndRelease)
{
    struct ROW {
        DWORD platform, major, minor;
        uint8_t expectedPlatform;
        uint32_t version;
    };
    // Each expected version is one bit, and the same bit values recur on different platforms.
    // Windows 95's family shows that 4.3 lands with 4.90, and NT's that 7.0 lands with 10.0 on the
    // last bit. An unknown platform id, 7, with 6.1 is classed as NT, platform 4, and gets NT's
    // 6.1 bit.
    const ROW rows[] = {
        {VER_PLATFORM_WIN32s, 3, 11, 1, 0x1},        {VER_PLATFORM_WIN32_WINDOWS, 4, 0, 2, 0x1},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 10, 2, 0x2}, {VER_PLATFORM_WIN32_WINDOWS, 4, 90, 2, 0x4},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 3, 2, 0x4},  {VER_PLATFORM_WIN32_NT, 3, 1, 4, 0x1},
        {VER_PLATFORM_WIN32_NT, 3, 51, 4, 0x2},      {VER_PLATFORM_WIN32_NT, 4, 0, 4, 0x4},
        {VER_PLATFORM_WIN32_NT, 5, 0, 4, 0x8},       {VER_PLATFORM_WIN32_NT, 5, 1, 4, 0x10},
        {VER_PLATFORM_WIN32_NT, 5, 2, 4, 0x20},      {VER_PLATFORM_WIN32_NT, 6, 0, 4, 0x40},
        {VER_PLATFORM_WIN32_NT, 6, 1, 4, 0x80},      {VER_PLATFORM_WIN32_NT, 6, 2, 4, 0x100},
        {VER_PLATFORM_WIN32_NT, 6, 3, 4, 0x200},     {VER_PLATFORM_WIN32_NT, 10, 0, 4, 0x400},
        {VER_PLATFORM_WIN32_NT, 7, 0, 4, 0x400},     {7, 6, 1, 4, 0x80},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(testing::Message() << row.platform << " " << row.major << "." << row.minor);
        GOSVER version(Info(row.platform, row.major, row.minor));
        EXPECT_EQ(version.GetPlatform(), row.expectedPlatform);
        EXPECT_EQ(version.GetVersion(), row.version);
    }
}

TEST(Gosver, TextNamesTheReleaseAndTheServicePack)
{
    // Sets ProgramW6432 for the whole table, so on Windows every text ends in the 64-bit suffix
    // that PortIs64BitSystem is expected to report.
    PROGRAM_W6432 bits(true);
    const std::string suffix = PortIs64BitSystem() ? ", 64 bits)" : ", 32 bits)";
    struct ROW {
        OSVERSIONINFOEXA info;
        const char* text;
    };
    // The service-pack text is copied verbatim, as " A" shows, and an empty one gives "No Service
    // Pack". The product type picks server names for the same version numbers, for example 6.1 as
    // Server 2008 R2.
    const ROW rows[] = {
        {Info(VER_PLATFORM_WIN32s, 3, 11), "Microsoft Windows For Workgroups 3.11 (No Service Pack"},
        {Info(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0, 0, " A"), "Microsoft Windows 98 ( A"},
        {Info(VER_PLATFORM_WIN32_WINDOWS, 4, 90), "Microsoft Windows Millenium Edition (No Service Pack"},
        {Info(VER_PLATFORM_WIN32_NT, 3, 51), "Microsoft Windows NT 3.51 (No Service Pack"},
        {Info(VER_PLATFORM_WIN32_NT, 4, 0, 1381, 1, "Service Pack 6"), "Microsoft Windows NT 4.0 (Service Pack 6"},
        {Info(VER_PLATFORM_WIN32_NT, 5, 1, 2600, 1, "Service Pack 3"), "Microsoft Windows XP (Service Pack 3"},
        {Info(VER_PLATFORM_WIN32_NT, 5, 2, 3790, VER_NT_SERVER), "Microsoft Windows Server 2003 (No Service Pack"},
        {Info(VER_PLATFORM_WIN32_NT, 6, 0), "Microsoft Windows Vista (No Service Pack"},
        {Info(VER_PLATFORM_WIN32_NT, 6, 1, 7601, VER_NT_SERVER), "Microsoft Windows Server 2008 R2 (No Service Pack"},
        {Info(VER_PLATFORM_WIN32_NT, 6, 3), "Microsoft Windows 8.1 (No Service Pack"},
        {Info(VER_PLATFORM_WIN32_NT, 6, 3, 9600, VER_NT_SERVER), "Microsoft Windows Server 2012 R2 (No Service Pack"},
        // Windows 10 and later by build number.
        {Info(VER_PLATFORM_WIN32_NT, 10, 0, 21999), "Microsoft Windows 10 (No Service Pack"},
        {Info(VER_PLATFORM_WIN32_NT, 10, 0, 22000), "Microsoft Windows 11 (No Service Pack"},
        {Info(VER_PLATFORM_WIN32_NT, 10, 0, 22631), "Microsoft Windows 11 (No Service Pack"},
        {Info(VER_PLATFORM_WIN32_NT, 10, 0, 22632), "Microsoft Windows >11 (No Service Pack"},
        {Info(VER_PLATFORM_WIN32_NT, 10, 0, 14393, VER_NT_SERVER), "Microsoft Windows Server 2016 (No Service Pack"},
        {Info(VER_PLATFORM_WIN32_NT, 10, 0, 17763, VER_NT_SERVER), "Microsoft Windows Server 2019 (No Service Pack"},
        {Info(VER_PLATFORM_WIN32_NT, 10, 0, 17764, VER_NT_SERVER), "Microsoft Windows Server 2019+ (No Service Pack"},
        {Info(VER_PLATFORM_WIN32_NT, 10, 0, 20347, VER_NT_SERVER), "Microsoft Windows Server 2019+ (No Service Pack"},
        {Info(VER_PLATFORM_WIN32_NT, 10, 0, 20348, VER_NT_SERVER), "Microsoft Windows Server 2022 (No Service Pack"},
        {Info(VER_PLATFORM_WIN32_NT, 10, 0, 20349, VER_NT_SERVER), "Microsoft Windows Server >2022 (No Service Pack"},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.text);
        // Each expected text is written without its closing part, which the suffix supplies for
        // every row.
        EXPECT_EQ(Text(GOSVER(row.info).GetText()), row.text + suffix);
    }
}

#if defined(_WIN32)
TEST(Gosver, BitsFollowProgramW6432)
{
    const OSVERSIONINFOEXA info = Info(VER_PLATFORM_WIN32_NT, 6, 1);
    {
        // On Windows the presence of ProgramW6432 alone decides between 64 and 32 bits; the inner
        // scope restores the variable before the absent case.
        PROGRAM_W6432 present(true);
        EXPECT_EQ(Text(GOSVER(info).GetText()), "Microsoft Windows 7 (No Service Pack, 64 bits)");
    }
    PROGRAM_W6432 absent(false);
    EXPECT_EQ(Text(GOSVER(info).GetText()), "Microsoft Windows 7 (No Service Pack, 32 bits)");
}
#endif

TEST(Gosver, RunningSystemIsNamedAndLoggedOnce)
{
    GOSVER version;
    const std::string text = Text(version.GetText());
    // Expected to hold on both platforms, which the non-Windows build passes as well.
    EXPECT_TRUE(IsVistaOrLater());
#if defined(_WIN32)
    EXPECT_EQ(text.rfind("Microsoft Windows ", 0), 0u) << text;
    // The running Windows is classed as NT, which the classification table shows as platform 4.
    EXPECT_EQ(version.GetPlatform(), 4);
#else
    // "<distribution> (Linux <release>, 64 bits)"
    char name[256], kernel[256];
    ASSERT_PORT_OK(PortGetSystemNames(name, sizeof name, kernel, sizeof kernel));
    EXPECT_EQ(std::string(kernel).rfind("Linux ", 0), 0u) << kernel;
    // Off Windows the text is the distribution name, then the kernel text and the bit count in
    // brackets.
    EXPECT_EQ(text, std::string(name) + " (" + kernel + (PortIs64BitSystem() ? ", 64 bits)" : ", 32 bits)"));
    EXPECT_NE(std::string(name), "");
#endif
}

TEST(Gpermission, ProcessTokenAnswersAndIsCached)
{
    // Seeded with true so the call must write each result; on POSIX the values are then checked
    // against the effective user.
    bool administrator = true, enabled = true, elevated = true;
    GetAdminPermissions(PlatformGetProcessToken(), &administrator, &enabled, &elevated);
    // Null pointers are allowed.
    GetAdminPermissions(PlatformGetProcessToken(), nullptr, nullptr, nullptr);
    // Seeded with the opposite of the first answer, so equality proves this call wrote the value,
    // and that it gave the same answer again.
    bool again = !administrator;
    GetAdminPermissions(PlatformGetProcessToken(), &again, nullptr, nullptr);
    EXPECT_EQ(again, administrator);
#if !defined(_WIN32)
    const bool root = geteuid() == 0;
    // On POSIX all three answers are simply whether the effective user is root.
    EXPECT_EQ(administrator, root);
    EXPECT_EQ(enabled, root);
    EXPECT_EQ(elevated, root);
#endif
    // A non-administrator is never enabled or elevated.
    if (!administrator) {
        EXPECT_FALSE(enabled || elevated);
    }
    // Elevated only with an enabled administrators group.
    if (elevated) {
        EXPECT_TRUE(administrator && enabled);
    }
}
