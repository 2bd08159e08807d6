// The registry peer's request handler: how it reads a request line, which
// key paths it refuses, and its replies from a file store in a scratch
// folder.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "greg.h"
#include "gsock.h"
#include "gticksource.h"
#include "peer.h"
#include "port/gport.h"
#include "server.h"
#include "trace_capture.h"

#if !defined(_WIN32)
#include <stdlib.h>
#endif

namespace {

TEST(RegPeerParse, RequestLines)
{
    // A request is a command word and three double-quoted fields, each after exactly one space.
    // The third field runs to the quote that ends the line, so it may hold unescaped quotes.
    // Refused: empty input, missing fields, an unended third field, a doubled space, an unquoted
    // field and a leading space.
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
    // Names that only begin with a device name, such as COM10 or nul_x, are accepted.
    EXPECT_TRUE(RegPeerSafeKey("CONSOLE\\COM10\\nul_x", cleaned));
    // Refused: dot components, forward slashes, a drive colon, and components ending in a dot or
    // space. Also refused are wildcard and shell characters, device names in any case with or
    // without an extension, control characters, and a 256-character name.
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
                                              "a;b",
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

// Points the registry home variable at the scratch root for each test, where the handler's file
// store then lives, and restores the earlier value afterwards. Every change is followed by
// GRegMrFsRedResetHome.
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
        // An empty home unsets the variable, so a variable that was set but empty before the test
        // comes back unset.
        if (home.empty())
            unsetenv(PORT_REGISTRY_HOME_VARIABLE);
        else
            setenv(PORT_REGISTRY_HOME_VARIABLE, home.c_str(), 1);
#endif
        GRegMrFsRedResetHome();
    }
    // Read when the fixture is built, before SetUp changes the variable; an absent variable reads
    // as empty.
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
    // Order matters in this session. Setting a value in P before P exists gives KEY_NOT_FOUND, and
    // creating P\Q also makes P, so creating P afterwards gives SUBKEY_EXISTS. The root is matched
    // without regard to case, and creation outside Software\Orbelund or under HKCU is denied. A
    // path climbing with .. gives ERR-BAD_KEY. A space as the second field with the full path in
    // the third checks the same key as the path split across both fields.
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
    // Each value is stored as a file named kv_ plus the value name, in a folder per key part,
    // holding the full key header and the value line.
    EXPECT_EQ(ReadBytes(Path("HKLM/Software/Orbelund/P/kv_v")),
              "[HKEY_LOCAL_MACHINE\\Software\\Orbelund\\P]\n\"v\"=dword:0000002a\n");
    EXPECT_FALSE(Exists(Path("HKCU")));
}

TEST_F(RegPeerAnswers, AReplyPastTheClientsLimitIsRefused)
{
    // A 60000-character string comes back whole. The hex text of 40000 zero bytes, 4 + 2 + 3 ×
    // 39999 = 120003 characters, is refused with ERR-VALUE_TOO_LONG, so the reply limit lies
    // between the two.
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

// ------------------------------------------------------------ the server

bool WaitUntil(const std::function<bool()>& condition, uint64_t milliseconds = 60000)
{
    // Polls every millisecond against the real tick count, not the test clock g_now, and gives up
    // after the limit, one minute by default.
    const uint64_t end = PortGetTickCount64() + milliseconds;
    while (!condition()) {
        if (PortGetTickCount64() > end)
            return false;
        PortSleep(1);
    }
    return true;
}

// This is the clock the server reads through GTickSourceSet; tests advance it by hand so that
// limits depend only on the test's steps. The counters are atomic because the poller thread
// updates them while the test reads them.
std::atomic<int64_t> g_now{0};
int64_t Now() { return g_now.load(); }
std::atomic<int> g_opened{0}, g_closed{0}, g_refused{0};

void CountLog(const char* mark, const char*)
{
    // The marks "+ ", "- " and "! " count opened, closed and refused connections; the log text is
    // ignored.
    const std::string kind = mark;
    if (kind == "+ ")
        ++g_opened;
    else if (kind == "- ")
        ++g_closed;
    else if (kind == "! ")
        ++g_refused;
}

const char CHECK_ROOT[] = "REG_CHECKKEY \"HKLM\" \" \" \"\"\r\n";

// A server on 127.0.0.1, polled by a thread of the test, on the test's
// clock.
class RegPeerServer : public RegPeerAnswers {
protected:
    void StartServer(unsigned long maxConnections, uint32_t idleMilliseconds)
    {
        // Listening on port 0 lets the system choose a port, which is read back with GetPort. The
        // server object lives only on the poller thread and polls until m_stop is set.
        g_now = 5000000;
        g_opened = g_closed = g_refused = 0;
        GTickSourceSet(Now);
        ASSERT_TRUE(m_listener.Listen("127.0.0.1", 0, 64));
        m_port = m_listener.GetPort();
        m_poller = std::thread([this, maxConnections, idleMilliseconds] {
            REGPEER_SERVER server(m_listener, maxConnections, idleMilliseconds, CountLog);
            while (!m_stop)
                server.Poll(20);
        });
    }
    void TearDown() override
    {
        // The poller is stopped and joined before the listener it uses is closed; the base
        // teardown then restores the home variable.
        m_stop = true;
        if (m_poller.joinable())
            m_poller.join();
        m_listener.Close();
        GTickSourceSet(nullptr);
        PortClearFaults();
        RegPeerAnswers::TearDown();
    }
    // One request on a connection of its own: the reply line, "(closed)"
    // when the connection ends first (a minute at most).
    std::string Ask(const std::string& request)
    {
        // base is deleted here only when the connect fails; otherwise it is handed to sock.
        GSOCK_TCP* base = new GSOCK_TCP;
        if (!base->Connect("127.0.0.1", m_port)) {
            delete base;
            return "(no connection)";
        }
        GSOCK sock(base);
        std::atomic<bool> finished{false};
        // The guard closes the socket when the exchange ends or after a minute, so a silent server
        // cannot block ReadLine for good. A failed write or read leaves the reply as "(closed)".
        std::thread guard([&] {
            WaitUntil([&] { return finished.load(); });
            sock.Close();
        });
        std::string reply = "(closed)";
        GSTRING line;
        if (sock.Write(request.data(), int(request.size())) && sock.ReadLine(line, '\n', 100000))
            reply = static_cast<const char*>(line);
        finished = true;
        guard.join();
        return reply;
    }
    // A client that has sent part of a request line.
    GSOCK* Drip(const char* bytes)
    {
        // The line is left unended, and the caller must delete the returned socket.
        GSOCK_TCP* base = new GSOCK_TCP;
        EXPECT_TRUE(base->Connect("127.0.0.1", m_port));
        GSOCK* sock = new GSOCK(base);
        EXPECT_TRUE(sock->Write(bytes, int(strlen(bytes))));
        return sock;
    }

    GSOCK_LISTENER m_listener;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_poller;
};

TEST_F(RegPeerServer, AFullServerDropsTheLongestWaitingForNewRequests)
{
    // Two places and no idle limit. The drips connect one fake second apart, so the first has
    // waited longest, and each request needs a place while both places are held. The four requests
    // closing plus at least one dropped drip make up the five closes waited for.
    StartServer(2, 0);
    std::vector<GSOCK*> drips;
    for (int i = 0; i < 2; ++i) {
        drips.push_back(Drip("REG_CHE"));
        g_now += 1000;
    }
    ASSERT_TRUE(WaitUntil([] { return g_opened.load() == 2; }));
    // Every place is taken by a client that never ends its line; new
    // requests are served all the same.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Ask(CHECK_ROOT), "OK-") << "request " << i;
    // The four ended by themselves; a drip client, which never ends its
    // line, was dropped for them.
    EXPECT_TRUE(WaitUntil([] { return g_closed.load() >= 5; }));
    for (GSOCK* drip : drips)
        delete drip;
}

TEST_F(RegPeerServer, TheIdleLimitCountsFromTheStartOfARequestLine)
{
    // The limit is 5000 fake ms. The drip's line starts with R at the first clock value, and each
    // step adds 1000 ms and sends one byte. After the sixth step the line is 6000 ms old, over the
    // limit, even though its newest byte is fresh. The steady client sends whole requests every
    // third step, at most 3000 ms apart, and is kept.
    StartServer(8, 5000);
    GSOCK* drip = Drip("R");
    ASSERT_TRUE(WaitUntil([] { return g_opened.load() == 1; }));
    // Whole requests, each well within the limit, keep a connection.
    GSOCK_TCP* base = new GSOCK_TCP;
    ASSERT_TRUE(base->Connect("127.0.0.1", m_port));
    GSOCK steady(base);
    ASSERT_TRUE(WaitUntil([] { return g_opened.load() == 2; }));
    // One byte a second: the line never ends, and the connection is cut
    // once its line has taken more than the limit, though its last byte
    // is recent.
    const char rest[] = "EG_CHECKKEY \"HKLM\" \" \" \"\"";
    int sent = 0;
    for (; sent < 12 && g_closed.load() == 0; ++sent) {
        g_now += 1000;
        if (!drip->Write(&rest[sent], 1))
            break;
        if (sent % 3 == 0) {
            GSTRING line;
            ASSERT_TRUE(steady.Write(CHECK_ROOT)) << sent;
            ASSERT_TRUE(steady.ReadLine(line, '\n', 100000)) << sent;
            EXPECT_EQ(std::string(static_cast<const char*>(line)), "OK-");
        }
    }
    EXPECT_TRUE(WaitUntil([] { return g_closed.load() == 1; }));
    GSTRING line;
    if (g_closed.load() == 1) {
        // Once one connection has been closed, a short read on the drip must fail.
        EXPECT_FALSE(drip->ReadLine(line, '\n', 100)) << "cut by the peer";
    }
    delete drip;
    EXPECT_TRUE(steady.Write(CHECK_ROOT));
    EXPECT_TRUE(steady.ReadLine(line, '\n', 100000)) << "the steady client is still served";
}

TEST_F(RegPeerServer, AThreadThatCannotStartIsARefusedConnection)
{
    // Count 1 fails the server's next thread start. That connection is counted as refused and
    // closed before any reply, so Ask gets "(closed)".
    StartServer(4, 0);
    PortInjectFault(PORT_FAULT::BEGIN_THREAD, 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(Ask(CHECK_ROOT), "(closed)");
    EXPECT_EQ(g_refused.load(), 1);
    EXPECT_EQ(Ask(CHECK_ROOT), "OK-") << "the peer goes on";
}

}  // namespace
