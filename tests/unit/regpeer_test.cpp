// The registry peer's request handler: how it reads a request line, which
// key paths it refuses, and its replies from a file store in a scratch
// folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "greg.h"
#include "peer.h"
#include "trace_capture.h"

#if !defined(_WIN32)
#include <stdlib.h>
#endif

namespace {

TEST(RegPeerParse, RequestLines)
{
    REGPEER_REQUEST request;
    ASSERT_TRUE(RegPeerParse("REG_SETVALUE \"HKLM\" \"Software\\A\" \"\"v\"=\"a \\\"q\\\"\"\"", request));
    EXPECT_EQ(request.command, "REG_SETVALUE");
    EXPECT_EQ(request.first, "HKLM");
    EXPECT_EQ(request.second, "Software\\A");
    EXPECT_EQ(request.third, "\"v\"=\"a \\\"q\\\"\"");
    ASSERT_TRUE(RegPeerParse("REG_CHECKKEY \"HKLM\" \" \" \"\"", request));
    EXPECT_EQ(request.second, " ");
    EXPECT_EQ(request.third, "");
    for (const char* bad : {"", "REG_CHECKKEY", "REG_CHECKKEY \"HKLM\" \" \"", "REG_CHECKKEY \"HKLM\" \" \" \"x",
                            "REG_CHECKKEY \"HKLM\"  \" \" \"x\"", "REG_CHECKKEY HKLM \" \" \"x\"",
                            " REG_CHECKKEY \"HKLM\" \" \" \"x\"", "REG_CHECKKEY \"HKLM\" \" \" \""}) {
        EXPECT_FALSE(RegPeerParse(bad, request)) << bad;
    }
}

TEST(RegPeerParse, KeyPathsThatCouldLeaveTheStoreAreRefused)
{
    std::string cleaned;
    EXPECT_TRUE(RegPeerSafeKey("\\Software\\\\Orbelund\\", cleaned));
    EXPECT_EQ(cleaned, "Software\\Orbelund");
    EXPECT_TRUE(RegPeerSafeKey("", cleaned));
    EXPECT_EQ(cleaned, "");
    EXPECT_TRUE(RegPeerSafeKey("a.b\\c d", cleaned));
    EXPECT_TRUE(RegPeerSafeKey("CONSOLE\\COM10\\nul_x", cleaned));
    const std::vector<std::string> refused = {"..",
                                              "Software\\..\\x",
                                              "a\\.\\b",
                                              "a/b",
                                              "../x",
                                              "c:\\x",
                                              "a\\b.",
                                              "a\\b ",
                                              "a*",
                                              "a?",
                                              "a\"b",
                                              "a<b",
                                              "a>b",
                                              "a|b",
                                              "CON",
                                              "a\\nul.txt",
                                              "Com7",
                                              "lpt1.x",
                                              std::string("a\x01"),
                                              std::string("a\nb"),
                                              std::string(256, 'k')};
    for (const std::string& bad : refused) {
        EXPECT_FALSE(RegPeerSafeKey(bad, cleaned)) << bad;
    }
}

class RegPeerAnswers : public ScratchEvents {
protected:
    void SetUp() override
    {
        ScratchEvents::SetUp();
        SetHome(m_root.string());
    }
    void TearDown() override
    {
        SetHome(m_saved);
        ScratchEvents::TearDown();
    }
    void SetHome(const std::string& home)
    {
#if defined(_WIN32)
        SetEnvironmentVariableA(PORT_REGISTRY_HOME_VARIABLE, home.empty() ? nullptr : home.c_str());
#else
        if (home.empty())
            unsetenv(PORT_REGISTRY_HOME_VARIABLE);
        else
            setenv(PORT_REGISTRY_HOME_VARIABLE, home.c_str(), 1);
#endif
        GRegMrFsRedResetHome();
    }
    std::string m_saved = [] {
        char home[MAX_PATH] = "";
        PortGetEnvironmentVariable(PORT_REGISTRY_HOME_VARIABLE, home, sizeof home);
        return std::string(home);
    }();
};

TEST_F(RegPeerAnswers, ARequestSession)
{
    struct EXCHANGE {
        const char* request;
        const char* reply;
    };
    const EXCHANGE session[] = {
        {"REG_CHECKKEY \"HKLM\" \" \" \"\"", "OK-"},
        {"REG_CHECKKEY \"HKLM\" \" \" \"Software\\Orbelund\\P\"", "OK-SPECIAL:SUBKEY_NOT_FOUND"},
        {"REG_CHECKKEY \"HKLM\" \"Software\\Nope\" \"P\"", "OK-SPECIAL:KEY_NOT_FOUND"},
        {"REG_CHECKKEY \"HKXX\" \" \" \"P\"", "OK-SPECIAL:KEY_NOT_FOUND"},
        {"REG_SETVALUE \"HKLM\" \"Software\\Orbelund\\P\" \"\"v\"=dword:00000001\"", "OK-SPECIAL:KEY_NOT_FOUND"},
        {"REG_CREATEKEY \"hklm\" \" \" \"Software\\Orbelund\\P\\Q\"", "OK-"},
        {"REG_CREATEKEY \"HKLM\" \" \" \"Software\\Orbelund\\P\"", "OK-SPECIAL:SUBKEY_EXISTS"},
        {"REG_CREATEKEY \"HKLM\" \" \" \"Software\\OrbelundX\"", "OK-SPECIAL:ACCESS_DENIED"},
        {"REG_CREATEKEY \"HKCU\" \" \" \"Software\\Orbelund\"", "OK-SPECIAL:ACCESS_DENIED"},
        {"REG_CREATEKEY \"HKLM\" \" \" \"Software\\Orbelund\\..\\..\\..\\x\"", "ERR-BAD_KEY"},
        {"REG_CHECKKEY \"HKLM\" \" \" \"Software\\Orbelund\\P\\Q\"", "OK-"},
        {"REG_CHECKKEY \"HKLM\" \"Software\\Orbelund\" \"P\"", "OK-"},
        {"REG_GETVALUE \"HKLM\" \"Software\\Orbelund\\P\" \"v\"", "OK-SPECIAL:VAL_NOT_FOUND"},
        {"REG_GETVALUE \"HKLM\" \"Software\\Orbelund\\Z\" \"v\"", "OK-SPECIAL:KEY_NOT_FOUND"},
        {"REG_SETVALUE \"HKLM\" \"Software\\Orbelund\\P\" \"\"v\"=dword:0000002a\"", "OK-"},
        {"REG_GETVALUE \"HKLM\" \"Software\\Orbelund\\P\" \"v\"", "OK-VALUE:\"v\"=dword:0000002a"},
        {"REG_SETVALUE \"HKLM\" \"Software\\Orbelund\\P\" \"\"s\"=\"a\\tb\\\\c\"\"", "OK-"},
        {"REG_GETVALUE \"HKLM\" \"Software\\Orbelund\\P\" \"s\"", "OK-VALUE:\"s\"=\"a\\tb\\\\c\""},
        {"REG_SETVALUE \"HKLM\" \"Software\\Orbelund\\P\" \"[HKEY_LOCAL_MACHINE\\x]\"", "ERR-BAD_VALUE"},
        {"REG_SETVALUE \"HKLM\" \"Software\\Orbelund\\P\" \"\"", "ERR-BAD_VALUE"},
        {"REG_SETVALUE \"HKLM\" \"Software\\Orbelund\\P\" \"v=1\"", "ERR-BAD_VALUE"},
        {"REG_SETVALUE \"HKCU\" \"Software\\Orbelund\\P\" \"\"v\"=dword:00000001\"", "OK-SPECIAL:ACCESS_DENIED"},
        {"REG_DELETEKEY \"HKLM\" \" \" \"Software\"", "ERR-BAD_REQUEST"},
        {"hello", "ERR-BAD_REQUEST"},
    };
    for (const EXCHANGE& exchange : session)
        EXPECT_EQ(RegPeerAnswer(exchange.request), exchange.reply) << exchange.request;
    EXPECT_EQ(ReadBytes(Path("HKLM/Software/Orbelund/P/kv_v")),
              "[HKEY_LOCAL_MACHINE\\Software\\Orbelund\\P]\n\"v\"=dword:0000002a\n");
    EXPECT_FALSE(Exists(Path("HKCU")));
}

TEST_F(RegPeerAnswers, AReplyPastTheClientsLimitIsRefused)
{
    ASSERT_EQ(RegPeerAnswer("REG_CREATEKEY \"HKLM\" \" \" \"Software\\Orbelund\\Big\""), "OK-");
    const std::string big(60000, 'b');
    ASSERT_EQ(RegPeerAnswer("REG_SETVALUE \"HKLM\" \"Software\\Orbelund\\Big\" \"\"b\"=\"" + big + "\"\""), "OK-");
    EXPECT_TRUE(RegPeerAnswer("REG_GETVALUE \"HKLM\" \"Software\\Orbelund\\Big\" \"b\"") ==
                "OK-VALUE:\"b\"=\"" + big + "\"");
    std::string bytes = "hex:";
    for (int i = 0; i < 40000; ++i)
        bytes += i ? ",00" : "00";
    ASSERT_EQ(RegPeerAnswer("REG_SETVALUE \"HKLM\" \"Software\\Orbelund\\Big\" \"\"h\"=" + bytes + "\""), "OK-");
    EXPECT_EQ(RegPeerAnswer("REG_GETVALUE \"HKLM\" \"Software\\Orbelund\\Big\" \"h\""), "ERR-VALUE_TOO_LONG");
}

}  // namespace
