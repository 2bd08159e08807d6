// The start-up globals: what each holds once built, the FastLoopback read,
// the release function.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <set>
#include <string>

#include "debug.h"
#include "greg.h"
#include "gstartup.h"
#include "platform.h"
#include "port/gport.h"
#include "port/gport_registry.h"
#include "port/gport_thread.h"
#include "registry_home.h"
#include "test_text.h"

namespace {

// The globals read the registry before main: run by hand, without the
// variable ctest sets, this program must still keep out of the machine's
// own settings, so the variable is set before any other global is built.
__attribute__((init_priority(101))) REGISTRY_HOME_GUARD g_registryHomeGuard("gstartup-test");

TEST(Gstartup, EveryGlobalIsBuiltWithItsValue)
{
    EXPECT_EQ(GStartupGlobalsLinked(), 10);
    EXPECT_EQ(Text(g_startupTexts[0]), "");
    EXPECT_EQ(Text(g_startupTexts[1]), "");
    EXPECT_EQ(Text(g_startupTexts[2]), "$");
    EXPECT_EQ(Text(g_startupTexts[3]), "$0.00");
    for (const GSTRING& text : g_startupSpareTexts)
        EXPECT_TRUE(text.IsEmpty());
    EXPECT_EQ(Text(g_startupSeparator), "/");
    EXPECT_TRUE(g_threadSettingsRefreshTime == GTimeTick(0));
    EXPECT_EQ(g_startupObject, nullptr);
    // Tests run on the thread that built the globals.
    EXPECT_EQ(g_startupThreadId, PortCurrentThreadId());
    EXPECT_TRUE(DebugIsMainThread());
    EXPECT_TRUE(g_nullGuid.IsEmpty());
    EXPECT_EQ(std::string((const char*)&g_allOnesGuid, 16), std::string(16, '\xff'));
    EXPECT_EQ(g_watchdogSupervisorLock.OwnerThreadId(), 0u);
}

TEST(Gstartup, ReservedWords)
{
    EXPECT_EQ(g_reservedWords.size(), 107u);
    for (const char* word : {"ACCESS", "PCTREE", "PRIVLEGES", "VARCHAR2", "WITH"})
        EXPECT_EQ(g_reservedWords.count(word), 1u) << word;
    EXPECT_EQ(g_reservedWords.count("PRIVILEGES"), 0u);
    for (const std::string& word : g_reservedWords)
        for (char c : word)
            EXPECT_FALSE(c >= 'a' && c <= 'z') << word;
}

TEST(Gstartup, WindowMessagesAreRegistered)
{
    std::set<uint32_t> ids;
    for (int i = 0; i < STARTUP_WINDOW_MESSAGES; ++i) {
        SCOPED_TRACE(g_windowMessageNames[i]);
        EXPECT_EQ(std::string(g_windowMessageNames[i]).rfind("MCB_", 0), 0u);
        EXPECT_GE(g_windowMessages[i], 0xC000u);
        EXPECT_LE(g_windowMessages[i], 0xFFFFu);
        ids.insert(g_windowMessages[i]);
        EXPECT_EQ(PortRegisterWindowMessage(g_windowMessageNames[i]), g_windowMessages[i])
            << "the same name, the same id";
    }
    EXPECT_EQ(ids.size(), size_t(STARTUP_WINDOW_MESSAGES));
    EXPECT_STREQ(g_windowMessageNames[0], "MCB_GETORBELUNDSTYLE");
    EXPECT_STREQ(g_windowMessageNames[32], "MCB_REGISTERFILTERCHANGEDCALLBACK");
}

TEST(Gstartup, FastLoopbackWasReadThroughTheStore)
{
    EXPECT_EQ(g_fastLoopback.first, 0u);
    // What the store holds now is what start-up read (or created).
    EXPECT_EQ(g_fastLoopback.setting,
              GRegGetValue("Software\\Orbelund\\Perf\\Gsock", "FastLoopback", 12345, false, false, false));
    GREG reg;
    EXPECT_TRUE(reg.MrRedirect(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Perf\\Gsock"));
}

class COUNTED_OBJECT : public GSTARTUP_OBJECT {
public:
    explicit COUNTED_OBJECT(int* deleted) : m_deleted(deleted) {}
    ~COUNTED_OBJECT() override
    {
        ++*m_deleted;
        EXPECT_EQ(g_startupObject, nullptr) << "the pointer is cleared first";
    }

private:
    int* m_deleted;
};

// Changes the globals: the last test of the program.
TEST(GstartupZ, ReleaseDeletesTheObjectThenEmptiesTheStrings)
{
    GStartupGlobalsRelease();
    EXPECT_EQ(Text(g_startupTexts[2]), "$") << "without an object nothing happens";
    int deleted = 0;
    g_startupObject = new COUNTED_OBJECT(&deleted);
    GStartupGlobalsRelease();
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(g_startupObject, nullptr);
    for (const GSTRING& text : g_startupTexts)
        EXPECT_TRUE(text.IsEmpty());
    EXPECT_EQ(Text(g_startupSeparator), "/") << "only the four strings of the first item";
}

}  // namespace

namespace {

bool g_releasedBeforeCleanup = false;
void ObserveRelease(void*) { g_releasedBeforeCleanup = g_startupObject == nullptr; }

}  // namespace

// The platform shutdown releases the globals first, then runs its cleanup
// table; only the call that brings the count to 0 does.
TEST(GstartupZ, PlatformExitReleasesTheGlobalsBeforeItsCleanupTable)
{
    int deleted = 0;
    g_startupObject = new COUNTED_OBJECT(&deleted);
    ASSERT_TRUE(PlatformInitialize(nullptr));
    ASSERT_TRUE(PlatformInitialize(nullptr));
    ASSERT_TRUE(PlatformAddCleanup(ObserveRelease, nullptr));
    PlatformExit();
    EXPECT_EQ(deleted, 0);
    PlatformExit();
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(g_startupObject, nullptr);
    EXPECT_TRUE(g_releasedBeforeCleanup);
}
