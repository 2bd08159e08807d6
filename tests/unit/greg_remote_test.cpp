// The command connection of a remote GREG.  A scripted peer inside the test
// (a thread on 127.0.0.1) records the request bytes exactly and answers
// from a table, malformed, split and missing replies included; then the
// real peer program, regpeer, serves each request type from its file store
// and a bounded load of concurrent connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "greg.h"
#include "greg_remote.h"
#include "gticksource.h"
#include "port/gport.h"
#include "trace_capture.h"

namespace {

// Polls the condition once a millisecond against the port's tick count and returns false once the
// deadline passes with the condition still false. The 30-second default only bounds a hang, so a
// passing run returns as soon as the condition holds.
bool WaitUntil(const std::function<bool()>& condition, uint64_t milliseconds = 30000)
{
    const uint64_t end = PortGetTickCount64() + milliseconds;
    while (!condition()) {
        if (PortGetTickCount64() > end)
            return false;
        PortSleep(1);
    }
    return true;
}

// Goes through the GSTRING's const char* view, so the result ends at the first NUL byte.
std::string Text(const GSTRING& text) { return static_cast<const char*>(text); }

// Fake clock for the watchdog test. It is installed with GTickSourceSet(Now) and moved by the test
// thread while other threads read it, hence atomic.
std::atomic<int64_t> g_now{0};
int64_t Now() { return g_now.load(); }

// ------------------------------------------------------- scripted peer

struct STEP {
    // Written to the client exactly as given, line end included, so each row chooses CR LF, a bare
    // LF or no line end at all.
    std::string reply;
    bool close = false;     // close instead of replying
    bool silent = false;    // never reply
    bool bytewise = false;  // one send per byte
};

// Accepts one connection and, for each request line it reads (recorded
// with its CR LF), plays the next step.
class SCRIPTED_PEER {
public:
    explicit SCRIPTED_PEER(std::vector<STEP> steps) : m_steps(std::move(steps))
    {
        m_listening = m_listener.Listen("127.0.0.1", 0, 4);
        if (m_listening)
            m_thread = std::thread([this] { Run(); });
    }
    // Joins the serving thread, so the client must be disconnected or deleted first. Run ends only
    // on a failed read or write, a close step, or an Accept that times out.
    ~SCRIPTED_PEER() { Finish(); }

    // A command connection to this peer (owned by the caller).
    GREG_COMMAND_CONNECTION* Connect()
    {
        // The socket is connected after the command connection wraps it. On failure the
        // expectation is recorded but a connection is still returned, so callers need no null
        // check.
        auto* base = new GSOCK_TCP;
        auto* connection = new GREG_COMMAND_CONNECTION(base);
        EXPECT_TRUE(m_listening && base->Connect("127.0.0.1", m_listener.GetPort()));
        return connection;
    }
    // Waits until the client has gone.
    void Finish()
    {
        // The joinable check lets a test call Finish and then lets the destructor call it again.
        if (m_thread.joinable())
            m_thread.join();
    }
    std::vector<std::string> Requests()
    {
        // Copied under the lock because Run appends from its own thread while the silent-peer test
        // polls this.
        std::lock_guard<std::mutex> hold(m_lock);
        return m_requests;
    }

private:
    void Run()
    {
        // Waits for one client only. With none in time the thread ends having recorded nothing,
        // and no later connection is ever accepted.
        GSOCK_TCP* accepted = m_listener.Accept(30000);
        if (!accepted)
            return;
        // Reads go through the raw accepted socket, while replies and the close go through this
        // wrapper.
        GSOCK sock(accepted);
        std::string pending;
        size_t step = 0;
        for (;;) {
            size_t end;
            // Reads until one whole line is buffered. A request split over several reads is
            // joined, and bytes past the first line feed stay in pending for the next turn, so two
            // requests arriving in one read are recorded one by one.
            while ((end = pending.find('\n')) == std::string::npos) {
                char buffer[4096];
                int got = 0;
                // A failed read, for example when the client closes, ends the peer. A partial line
                // still in pending is never recorded.
                if (!accepted->Read_Internal(buffer, int(sizeof buffer), &got))
                    return;
                pending.append(buffer, size_t(got));
            }
            {
                std::lock_guard<std::mutex> hold(m_lock);
                // Stored with its CR LF so tests compare the exact wire bytes.
                m_requests.push_back(pending.substr(0, end + 1));
            }
            pending.erase(0, end + 1);
            // Requests beyond the script are recorded but never answered, so a client waiting for
            // that reply would block.
            if (step >= m_steps.size())
                continue;
            const STEP& now = m_steps[step++];
            // The request was recorded before the close, so the test still sees what was sent.
            if (now.close) {
                sock.Close();
                return;
            }
            // No reply is sent; the client stays in its read until its own timeout acts.
            if (now.silent)
                continue;
            // One write per byte makes the client assemble the reply from many small reads.
            if (now.bytewise) {
                for (char c : now.reply)
                    if (!sock.Write(&c, 1))
                        return;
            } else if (!sock.Write(now.reply.data(), int(now.reply.size()))) {
                return;
            }
        }
    }

    std::vector<STEP> m_steps;
    GSOCK_LISTENER m_listener;
    bool m_listening = false;
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::string> m_requests;
};

// The values index REQUESTS, so their order must match that table.
enum COMMAND { CHECK, CREATE, GET, SET };

// Runs one exchange with every flag given; the flags that came back set,
// joined with commas.
bool RunCommand(GREG_COMMAND_CONNECTION& connection, COMMAND command, std::string& flags, std::string& value)
{
    // Every flag starts false, so any flag in the result was set by the connection.
    bool found = false, keyNotFound = false, exists = false, denied = false, valueNotFound = false;
    // A non-empty start value. The GET rows expect an empty text after a failure, which shows that
    // the call clears its output rather than leaving it unchanged.
    GSTRING text = "stale";
    bool ok = false;
    switch (command) {
    // CHECK and CREATE pass an empty second argument; REQUESTS shows that it reaches the wire as a
    // single blank between quotes.
    case CHECK: ok = connection.CheckKey("HKLM", "", "Software\\A", found, &keyNotFound); break;
    case CREATE: ok = connection.CreateKey("HKLM", "", "Software\\A", &keyNotFound, &exists, &denied); break;
    case GET:
        ok = connection.GetValue("HKLM", "Software\\A", "v", text, &keyNotFound, &valueNotFound);
        value = Text(text);
        break;
    // The value text is already in export form. The request wraps it in one more pair of quotes
    // without escaping the quotes inside, as the last REQUESTS entry shows.
    case SET: ok = connection.SetValue("HKLM", "Software\\A", "\"v\"=dword:00000001", &keyNotFound, &denied); break;
    }
    // A fixed order keeps the joined text stable. For example, keyNotFound and accessDenied both
    // set give "keyNotFound,accessDenied".
    const std::pair<bool, const char*> all[] = {{found, "found"},
                                                {keyNotFound, "keyNotFound"},
                                                {exists, "subKeyExists"},
                                                {denied, "accessDenied"},
                                                {valueNotFound, "valueNotFound"}};
    flags.clear();
    for (const auto& flag : all)
        if (flag.first)
            flags += std::string(flags.empty() ? "" : ",") + flag.second;
    return ok;
}

// The exact bytes each COMMAND must put on the wire, CR LF included, indexed by the enum value.
const char* const REQUESTS[] = {
    "REG_CHECKKEY \"HKLM\" \" \" \"Software\\A\"\r\n",
    "REG_CREATEKEY \"HKLM\" \" \" \"Software\\A\"\r\n",
    "REG_GETVALUE \"HKLM\" \"Software\\A\" \"v\"\r\n",
    "REG_SETVALUE \"HKLM\" \"Software\\A\" \"\"v\"=dword:00000001\"\r\n",
};

class GregRemote : public TraceSinks {
protected:
    void SetUp() override
    {
        // Events are captured so the tests can count what the socket and the watchdog report.
        TraceSinks::SetUp();
        CaptureEvents();
    }
    void TearDown() override
    {
        // Removes any fake tick source, so a test that installed Now does not leave later tests on
        // its clock.
        GTickSourceSet(nullptr);
        TraceSinks::TearDown();
    }
};

TEST_F(GregRemote, EveryReplyWordIsClassified)
{
    // One reply per row. Each row checks the return value, the flags that came back, the GET text,
    // the last reply and the one request sent.
    struct ROW {
        COMMAND command;
        std::string reply;  // as sent; "" with close: no reply at all
        // The expected return value of the call.
        bool ok;
        // The expected flags as RunCommand joins them, or "" when none was set.
        std::string flags;
        std::string value{};  // GETVALUE only
        bool close = false;
        bool bytewise = false;
    };
    // Together with the 9 bytes of "OK-VALUE:", this gives a reply line of exactly 100000 bytes
    // before its line feed, which must still be accepted. AReplyPastTheLimitFailsAndCloses sends
    // one byte more.
    const std::string longValue(100000 - 9, 'v');
    // Reply words match whatever their case, while the text after "OK-VALUE:" keeps its case. Each
    // command accepts only its own "OK-SPECIAL:" words. It fails on the other words, on a blank
    // after the word, on an unknown prefix and on a closed connection. A bare LF ends a line just
    // as CR LF does. For CHECK, "OK-" sets found, KEY_NOT_FOUND sets keyNotFound, and
    // SUBKEY_NOT_FOUND succeeds with no flag set.
    const std::vector<ROW> rows = {
        {CHECK, "OK-\r\n", true, "found"},
        {CHECK, "ok-\n", true, "found"},
        {CHECK, "OK-SPECIAL:KEY_NOT_FOUND\r\n", true, "keyNotFound"},
        {CHECK, "ok-special:Key_Not_Found\r\n", true, "keyNotFound"},
        {CHECK, "OK-SPECIAL:SUBKEY_NOT_FOUND\r\n", true, ""},
        {CHECK, "OK-SPECIAL:SUBKEY_EXISTS\r\n", false, ""},
        {CHECK, "OK-SPECIAL:ACCESS_DENIED\r\n", false, ""},
        {CHECK, "OK-SPECIAL:\r\n", false, ""},
        {CHECK, "OK-VALUE:x\r\n", false, ""},
        {CHECK, "OK- \r\n", false, ""},
        {CHECK, "\r\n", false, ""},
        {CHECK, "ERR-BAD_KEY\r\n", false, ""},
        {CHECK, "", false, "", "", true},
        {CHECK, "OK-SPECIAL:KEY_NOT_FOUND\r\n", true, "keyNotFound", "", false, true},
        {CREATE, "OK-\r\n", true, ""},
        {CREATE, "OK-SPECIAL:SUBKEY_EXISTS\r\n", true, "subKeyExists"},
        {CREATE, "oK-sPeCiAl:access_denied\r\n", true, "accessDenied"},
        {CREATE, "OK-SPECIAL:KEY_NOT_FOUND\r\n", true, "keyNotFound"},
        {CREATE, "OK-SPECIAL:SUBKEY_NOT_FOUND\r\n", false, ""},
        {CREATE, "OK-SPECIAL:VAL_NOT_FOUND\r\n", false, ""},
        {CREATE, "OK-SPECIAL:ACCESS_DENIED \r\n", false, ""},
        {CREATE, "NO\r\n", false, ""},
        {CREATE, "", false, "", "", true},
        {GET, "OK-VALUE:\"v\"=dword:00000001\r\n", true, "", "\"v\"=dword:00000001"},
        {GET, "ok-value:Mixed Case Kept\r\n", true, "", "Mixed Case Kept"},
        {GET, "OK-VALUE:\r\n", true, "", ""},
        {GET, "OK-VALUE:" + longValue + "\n", true, "", longValue},
        {GET, "OK-VALUE:a;b\r\n", true, "", "a;b", false, true},
        {GET, "OK-\r\n", false, ""},
        {GET, "OK-VALUE\r\n", false, ""},
        {GET, "OK-SPECIAL:VAL_NOT_FOUND\r\n", true, "valueNotFound"},
        {GET, "OK-SPECIAL:KEY_NOT_FOUND\r\n", true, "keyNotFound"},
        {GET, "OK-SPECIAL:ACCESS_DENIED\r\n", false, ""},
        {GET, "", false, "", "", true},
        {SET, "OK-\r\n", true, ""},
        {SET, "OK-SPECIAL:ACCESS_DENIED\r\n", true, "accessDenied"},
        {SET, "OK-SPECIAL:KEY_NOT_FOUND\r\n", true, "keyNotFound"},
        {SET, "OK-SPECIAL:SUBKEY_EXISTS\r\n", false, ""},
        {SET, "OK-VALUE:x\r\n", false, ""},
        {SET, "", false, "", "", true},
    };
    // A new peer and connection for each row, so every exchange starts with nothing left over from
    // an earlier reply.
    for (const ROW& row : rows) {
        // Only the first 40 bytes of the reply go into the label, which keeps the 100000-byte row
        // readable.
        SCOPED_TRACE(REQUESTS[row.command] + std::string(" answered ") + row.reply.substr(0, 40) +
                     (row.close ? "(closed)" : "") + (row.bytewise ? " byte by byte" : ""));
        STEP step;
        step.reply = row.reply;
        step.close = row.close;
        step.bytewise = row.bytewise;
        SCRIPTED_PEER peer({step});
        GREG_COMMAND_CONNECTION* connection = peer.Connect();
        std::string flags, value;
        EXPECT_EQ(RunCommand(*connection, row.command, flags, value), row.ok);
        EXPECT_EQ(flags, row.flags);
        if (row.command == GET) {
            // Compared with EXPECT_TRUE, printing only the size, so a mismatch on the long value
            // does not print both texts in full.
            EXPECT_TRUE(value == (row.ok ? row.value : "")) << value.size() << " bytes";
        }
        // The last reply is the line as received, whatever its kind.
        std::string line = row.reply;
        // The last reply is the line without its line end: every trailing line feed goes, then one
        // carriage return. For a closed row the expected line is empty.
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        EXPECT_TRUE(Text(connection->GetLastReply()) == line);
        // After every exchange, good or bad, the watchdog timeout is zero again.
        // ASilentPeerIsCutAfterFiveMinutes shows it set while a reply is awaited.
        EXPECT_EQ(connection->GetBase()->GetWatchdogTimeout(), 0u);
        // Disconnecting makes the peer's next read fail, so Finish can join.
        connection->Disconnect();
        delete connection;
        peer.Finish();
        // Exactly one request per row: no reply, however malformed, leads to a retry.
        EXPECT_EQ(peer.Requests(), std::vector<std::string>{REQUESTS[row.command]});
    }
}

TEST_F(GregRemote, AReplyPastTheLimitFailsAndCloses)
{
    // 9 + 99992 = 100001 bytes before the line feed, one more than the previous test accepts.
    SCRIPTED_PEER peer({STEP{"OK-VALUE:" + std::string(100000 - 8, 'x') + "\n"}});
    GREG_COMMAND_CONNECTION* connection = peer.Connect();
    GSTRING value;
    // Both flags start true so the test can see the failing call clear them.
    bool keyNotFound = true, valueNotFound = true;
    // An empty sub-key, which reaches the wire as a single blank between quotes.
    EXPECT_FALSE(connection->GetValue("HKLM", "", "v", value, &keyNotFound, &valueNotFound));
    EXPECT_FALSE(keyNotFound);
    EXPECT_FALSE(valueNotFound);
    // An over-long reply closes the socket rather than leaving the rest of the line to be read as
    // the next reply.
    EXPECT_FALSE(connection->GetBase()->IsOpen());
    // The last reply stays empty rather than holding a cut part of the line.
    EXPECT_EQ(Text(connection->GetLastReply()), "");
    EXPECT_EQ(TRACE_CAPTURE::EventsOf("GSOCK").size() >= 1u, true);
    // Closed: the next exchange sends nothing.
    bool found = true;
    // On a closed socket the check fails at once and found is cleared. Nothing is sent, as the
    // recorded requests below confirm.
    EXPECT_FALSE(connection->CheckKey("HKLM", "", "x", found, nullptr));
    EXPECT_FALSE(found);
    delete connection;
    peer.Finish();
    // Only the GETVALUE reached the peer.
    EXPECT_EQ(peer.Requests(), std::vector<std::string>{"REG_GETVALUE \"HKLM\" \" \" \"v\"\r\n"});
}

TEST_F(GregRemote, ARemoteGregSendsItsOperations)
{
    // One step per request, in this order: CHECKKEY, GETVALUE, CHECKKEY, SETVALUE, CREATEKEY
    // (answered with SUBKEY_EXISTS, which still counts as success), SETVALUE.
    SCRIPTED_PEER peer({STEP{"OK-\r\n"}, STEP{"OK-VALUE:\"n\"=dword:0000002a\r\n"}, STEP{"OK-\r\n"}, STEP{"OK-\r\n"},
                        STEP{"OK-SPECIAL:SUBKEY_EXISTS\r\n"}, STEP{"OK-\r\n"}});
    {
        GREG reg;
        // While a connection is bound the GREG works remotely, so Local reports false.
        reg.BindConnection(peer.Connect());
        EXPECT_FALSE(reg.Local());
        // Opening with an empty key path still sends a CHECKKEY, with an empty third argument.
        ASSERT_TRUE(reg.Open(HKEY_LOCAL_MACHINE, "", KEY_READ, true));
        DWORD number = 0;
        // The reply's dword text 0000002a is read as 42.
        EXPECT_TRUE(reg.GetValue("n", number, true));
        EXPECT_EQ(number, 42u);
        ASSERT_TRUE(reg.Open(HKEY_LOCAL_MACHINE, "Software\\A", KEY_READ, true));
        EXPECT_TRUE(reg.SetValue("t", GSTRING("q\"b\\"), REG_SZ));
        EXPECT_TRUE(reg.OpenOrCreate(HKEY_CURRENT_USER, "Software\\B", KEY_READ | KEY_WRITE));
        EXPECT_TRUE(reg.SetValue("d", DWORD(7)));
        // Closing gives up the connection, after which the GREG is local again.
        reg.Close();
        EXPECT_TRUE(reg.Local());
    }
    // The GREG went out of scope above and closed its connection, so the peer's read fails and
    // Finish can join.
    peer.Finish();
    // CHECKKEY and CREATEKEY carry the key path third, after a blank second argument. SETVALUE and
    // GETVALUE carry it second, with the value text or the name third.
    EXPECT_EQ(peer.Requests(), (std::vector<std::string>{
                                   "REG_CHECKKEY \"HKLM\" \" \" \"\"\r\n",
                                   "REG_GETVALUE \"HKLM\" \" \" \"n\"\r\n",
                                   "REG_CHECKKEY \"HKLM\" \" \" \"Software\\A\"\r\n",
                                   "REG_SETVALUE \"HKLM\" \"Software\\A\" \"\"t\"=\"q\\\"b\\\\\"\"\r\n",
                                   "REG_CREATEKEY \"HKCU\" \" \" \"Software\\B\"\r\n",
                                   "REG_SETVALUE \"HKCU\" \"Software\\B\" \"\"d\"=dword:00000007\"\r\n",
                               }));
}

TEST_F(GregRemote, ArgumentsTheLineCannotCarryAreNeverSent)
{
    // Each would end the request line early or an argument inside it, and
    // leave every later reply out of step.
    const std::string injected = "\r\nREG_SETVALUE \"HKLM\" \"Software\\A\" \"\"x\"=dword:00000001\"";
    // Only the one valid Open below gets an answer.
    SCRIPTED_PEER peer({STEP{"OK-\r\n"}});
    {
        GREG reg;
        reg.BindConnection(peer.Connect());
        ASSERT_TRUE(reg.Open(HKEY_LOCAL_MACHINE, "Software\\A", KEY_READ, true));
        // A name holding CR LF would split the request into two lines; the call fails before
        // anything is written.
        EXPECT_FALSE(reg.SetValue(("v" + injected).c_str(), DWORD(1)));
        EXPECT_FALSE(reg.SetValue("v\nw", DWORD(1)));
        DWORD value = 0;
        EXPECT_FALSE(reg.GetValue(("v" + injected).c_str(), value, true));
        EXPECT_FALSE(reg.GetValue("v\r", value, true));
        // The same holds for key paths, on Open and OpenOrCreate alike.
        EXPECT_FALSE(reg.Open(HKEY_LOCAL_MACHINE, ("Software\\A" + injected).c_str(), KEY_READ, true));
        EXPECT_FALSE(reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "Software\\A\nB", KEY_READ | KEY_WRITE));
    }
    // The peer's thread accepts a single connection, so nothing sent on this one could be
    // recorded. Here the return values carry the check.
    GREG_COMMAND_CONNECTION* connection = peer.Connect();
    GSTRING text;
    // A quote would end the sub-key argument of a value request.
    EXPECT_FALSE(connection->GetValue("HKLM", "Software\\A\" \"x", "v", text, nullptr, nullptr));
    // A quote in the root name is refused as well.
    EXPECT_FALSE(connection->GetValue("HK\"LM", "Software\\A", "v", text, nullptr, nullptr));
    delete connection;
    peer.Finish();
    // The only request on the wire is the one from the valid Open.
    EXPECT_EQ(peer.Requests(), std::vector<std::string>{"REG_CHECKKEY \"HKLM\" \" \" \"Software\\A\"\r\n"});
}

TEST_F(GregRemote, RepliesThatHoldNoValueFailAGet)
{
    // A deleted value, a key line, a deleted key and an empty text hold no value and must fail the
    // get. A real dword of zero must succeed.
    const struct {
        const char* reply;
        bool ok;
    } rows[] = {
        {"OK-VALUE:\"v\"=-\r\n", false},
        {"OK-VALUE:[HKEY_LOCAL_MACHINE\\Software\\X]\r\n", false},
        {"OK-VALUE:[-HKEY_LOCAL_MACHINE\\Software\\X]\r\n", false},
        {"OK-VALUE:\r\n", false},
        {"OK-VALUE:\"v\"=dword:00000000\r\n", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reply);
        // The first step answers the Open's CHECKKEY, the second the GETVALUE.
        SCRIPTED_PEER peer({STEP{"OK-\r\n"}, STEP{row.reply}});
        GREG reg;
        reg.BindConnection(peer.Connect());
        ASSERT_TRUE(reg.Open(HKEY_LOCAL_MACHINE, "Software\\X", KEY_READ, true));
        // Starting from 99 shows that the output is set to zero whether the call succeeds or
        // fails. Only the return value tells the last row's real zero apart.
        DWORD value = 99;
        EXPECT_EQ(reg.GetValue("v", value, true), row.ok);
        EXPECT_EQ(value, 0u);
        // Closing before Finish ends the peer's read loop, so the join does not wait for a
        // timeout.
        reg.Close();
        peer.Finish();
    }
}

TEST_F(GregRemote, NothingIsSentOnAClosedConnection)
{
    // A peer with no script: any request would be recorded, but none would be answered.
    SCRIPTED_PEER peer({});
    GREG_COMMAND_CONNECTION* connection = peer.Connect();
    // Closed before any exchange, so each call must fail without touching the socket.
    connection->Close();
    std::string flags, value;
    for (COMMAND command : {CHECK, CREATE, GET, SET})
        EXPECT_FALSE(RunCommand(*connection, command, flags, value));
    // None of the failed calls left a watchdog attached.
    EXPECT_EQ(connection->GetBase()->GetWatchdog(), nullptr);
    delete connection;
    peer.Finish();
    EXPECT_TRUE(peer.Requests().empty());
}

TEST_F(GregRemote, ASilentPeerIsCutAfterFiveMinutes)
{
    // The fake clock holds its start value before it is installed, so the first reading through
    // Now already sees it.
    g_now = 3000000;
    GTickSourceSet(Now);
    STEP silent;
    silent.silent = true;
    SCRIPTED_PEER peer({silent});
    GREG_COMMAND_CONNECTION* connection = peer.Connect();
    std::atomic<int> result{-1};
    // The exchange blocks, so it runs on its own thread; -1 in result means it has not returned
    // yet.
    std::thread exchange([&] {
        bool found = true;
        result = connection->CheckKey("HKLM", "", "Software\\A", found, nullptr) ? 1 : 0;
    });
    // First the request reaches the peer, then the client enters its line read. The timeout is
    // measured only from there.
    ASSERT_TRUE(WaitUntil([&] { return peer.Requests().size() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return connection->GetBase()->GetStep() == GSOCK_BASE::STEP_READLINE; }));
    // During the read the socket carries the connection's exchange timeout.
    EXPECT_EQ(connection->GetBase()->GetWatchdogTimeout(), GREG_COMMAND_CONNECTION::EXCHANGE_TIMEOUT);
    GWATCHDOG_SUPERVISOR* supervisor = GWATCHDOG_SUPERVISOR::Instance();
    ASSERT_NE(supervisor, nullptr);
    // Waits for supervisor passes rather than for time: three more passes mean that at least two
    // whole passes have read the clock as it now stands.
    uint64_t passes = supervisor->GetPasses() + 3;
    ASSERT_TRUE(WaitUntil([&] { return supervisor->GetPasses() >= passes; }));
    // Just short of five minutes the connection is still there.
    g_now += GREG_COMMAND_CONNECTION::EXCHANGE_TIMEOUT - 1;
    // The clock now stands one unit short of the timeout. After three more passes the exchange
    // must still be waiting and the socket must still be open.
    passes = supervisor->GetPasses() + 3;
    ASSERT_TRUE(WaitUntil([&] { return supervisor->GetPasses() >= passes; }));
    EXPECT_EQ(result.load(), -1);
    EXPECT_TRUE(connection->GetBase()->IsOpen());
    // The watchdog must end the exchange: without it the wait fails.
    g_now += 1;
    // Each poll moves the clock on by another 1000, so the deadline stays passed however long the
    // supervisor takes. WaitUntil's real-time bound only limits a hang.
    const bool ended = WaitUntil([&] {
        g_now += 1000;
        return result.load() >= 0;
    });
    // If the watchdog never acted, closing from here frees the blocked thread so the join cannot
    // hang; the assertion after the join then reports the failure.
    if (!ended)
        connection->Close();
    exchange.join();
    ASSERT_TRUE(ended);
    // The cut exchange returns false.
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(connection->GetBase()->IsOpen());
    EXPECT_EQ(connection->GetBase()->GetWatchdogTimeout(), 0u);
    // Exactly one watchdog event for the one cut.
    EXPECT_EQ(TRACE_CAPTURE::EventsOf("GWATCH_DOG_GSOCK").size(), 1u);
    delete connection;
    peer.Finish();
}

// Records the order of disconnects and destructions.
class RECORDING_CONNECTION : public GREG_COMMAND_CONNECTION {
public:
    // The base socket comes from the caller, as with the plain connection.
    RECORDING_CONNECTION(GSOCK_BASE* base, const std::string& name, std::vector<std::string>* log)
        : GREG_COMMAND_CONNECTION(base), m_name(name), m_log(log)
    {
    }
    // Runs before the base-class destructor, so this entry marks the start of the object's
    // destruction.
    ~RECORDING_CONNECTION() override { m_log->push_back(m_name + " destroyed"); }
    // Logs around the base Disconnect. The log then shows whatever happens in between, such as an
    // inner channel being disconnected, and whether this socket ended up closed.
    void Disconnect() override
    {
        m_log->push_back(m_name + " disconnect");
        GREG_COMMAND_CONNECTION::Disconnect();
        m_log->push_back(m_name + (GetBase()->IsOpen() ? " still open" : " closed"));
    }

private:
    std::string m_name;
    std::vector<std::string>* m_log;
};

TEST_F(GregRemote, CloseDisconnectsTheInnerChannelFirst)
{
    SCRIPTED_PEER outerPeer({}), innerPeer({});
    std::vector<std::string> log;
    // The plain connections only connect the sockets. Their bases are handed to recording
    // connections and the plain ones are deleted.
    GREG_COMMAND_CONNECTION* outerPlain = outerPeer.Connect();
    GREG_COMMAND_CONNECTION* innerPlain = innerPeer.Connect();
    auto* outer = new RECORDING_CONNECTION(outerPlain->GetBase(), "outer", &log);
    auto* inner = new RECORDING_CONNECTION(innerPlain->GetBase(), "inner", &log);
    // These references keep both bases reachable for the IsOpen checks after every connection that
    // used them has been destroyed.
    GSOCK_BASE_REF outerBase(outer->GetBase()), innerBase(inner->GetBase());
    delete outerPlain;
    delete innerPlain;
    // The outer connection takes the inner one; the log below shows that it disconnects and
    // destroys the inner one itself.
    outer->SetInnerChannel(inner);
    GREG reg;
    reg.BindConnection(outer);
    // Closing the GREG disconnects and destroys the bound outer connection.
    reg.Close();
    // The inner connection is disconnected, closed and destroyed in full inside the outer
    // Disconnect, before the outer socket closes.
    EXPECT_EQ(log, (std::vector<std::string>{"outer disconnect", "inner disconnect", "inner closed", "inner destroyed",
                                             "outer closed", "outer destroyed"}));
    EXPECT_FALSE(outerBase->IsOpen());
    EXPECT_FALSE(innerBase->IsOpen());
    outerPeer.Finish();
    innerPeer.Finish();
}

// ----------------------------------------------------- the real peer

// regpeer started for one test, with its store in the scratch folder and
// stopped (by its stop file) at the end.
class RegPeer : public ScratchEvents {
protected:
    void SetUp() override
    {
        ScratchEvents::SetUp();
        // All three files live in the scratch folder, so each test has its own.
        m_portFile = Path("port");
        m_stopFile = Path("stop");
        m_log = Path("requests.log");
        // The peer program's path as given at build time.
        std::string program = ARCEXE_REGPEER;
#if defined(_WIN32)
        std::replace(program.begin(), program.end(), '/', '\\');
#endif
        // Every path is quoted, so blanks in the scratch folder survive. The two limits bound how
        // long the peer runs in total and while idle.
        const std::string command = "\"" + program + "\" --home \"" + Path("store") + "\" --port-file \"" + m_portFile +
                                    "\" --stop-file \"" + m_stopFile + "\" --log \"" + m_log +
                                    "\" --max-seconds 600 --idle-seconds 120";
        PORT_STARTUP startup = {};
        // A failure here stops SetUp, and m_started stays false, so TearDown does not try to stop
        // a process that never started.
        ASSERT_TRUE(PortCreateProcess(command.c_str(), nullptr, &startup, &m_process)) << PortGetLastError();
        m_started = true;
        std::string text;
        // The peer writes its port followed by a line feed. Waiting for the line feed keeps a
        // partly written number from being parsed.
        ASSERT_TRUE(WaitUntil(
            [&] {
                text = ReadBytes(m_portFile);
                return text.find('\n') != std::string::npos;
            },
            60000));
        // stoul stops at the line feed.
        m_port = uint16_t(std::stoul(text));
        ASSERT_NE(m_port, 0);
    }
    void TearDown() override
    {
        if (m_started) {
            // The stop file asks the peer to exit; it must do so in time and with exit code 0.
            WriteBytes(m_stopFile, "stop\n");
            EXPECT_TRUE(PortWaitForProcess(m_process.process, 60000));
            // Starts non-zero, so a failed query also fails the expectation.
            DWORD code = 1;
            PortGetExitCodeProcess(m_process.process, &code);
            EXPECT_EQ(code, 0u);
            PortCloseProcess(&m_process);
        }
        ScratchEvents::TearDown();
    }
    GREG_COMMAND_CONNECTION* Connect()
    {
        // Unlike SCRIPTED_PEER::Connect, this connects the socket before wrapping it. The caller
        // owns the result.
        auto* base = new GSOCK_TCP;
        EXPECT_TRUE(base->Connect("127.0.0.1", m_port));
        return new GREG_COMMAND_CONNECTION(base);
    }
    // The log's lines that start with mark ("> " requests, "+ " and "- "
    // connections), without the mark.
    std::vector<std::string> LogLines(const std::string& mark)
    {
        std::vector<std::string> lines;
        // The peer may still be writing the log, so callers that need a complete log poll this
        // through WaitUntil.
        std::istringstream in(ReadBytes(m_log));
        std::string line;
        while (std::getline(in, line))
            if (line.compare(0, mark.size(), mark) == 0)
                lines.push_back(line.substr(mark.size()));
        return lines;
    }

    std::string m_portFile, m_stopFile, m_log;
    PORT_PROCESS m_process = {};
    bool m_started = false;
    uint16_t m_port = 0;
};

TEST_F(RegPeer, EveryRequestTypeAgainstThePeer)
{
    {
        GREG reg;
        // The GREG owns the bound connection until the end of this block.
        reg.BindConnection(Connect());
        // A key that is not there yet.
        EXPECT_FALSE(reg.Open(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Remote", KEY_READ, true));
        // The failed Open sent only its CHECKKEY; creating the key then takes a single CREATEKEY,
        // as the log below shows.
        ASSERT_TRUE(reg.OpenOrCreate(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Remote", KEY_READ | KEY_WRITE));
        EXPECT_TRUE(reg.SetValue("Count", DWORD(42)));
        // The tab, the quotes and the backslash travel escaped in the request line and come back
        // unchanged.
        EXPECT_TRUE(reg.SetValue("Text", GSTRING("tab\there \"quoted\" back\\slash"), REG_SZ));
        // With GREG_KEY_TYPE the type comes from the text. hex(3), the registry's binary type, is
        // sent as plain hex and read back as "hex:01,ff,00".
        EXPECT_TRUE(reg.SetValue("Bytes", GSTRING("hex(3):01,ff,00"), GREG_KEY_TYPE));
        ASSERT_TRUE(reg.Open(HKEY_LOCAL_MACHINE, "Software\\Orbelund\\Remote", KEY_READ, true));
        DWORD count = 0;
        EXPECT_TRUE(reg.GetValue("Count", count, true));
        EXPECT_EQ(count, 42u);
        GSTRING text;
        EXPECT_TRUE(reg.GetValue("Text", text, true));
        EXPECT_EQ(Text(text), "tab\there \"quoted\" back\\slash");
        EXPECT_TRUE(reg.GetValue("Bytes", text, true));
        EXPECT_EQ(Text(text), "hex:01,ff,00");
        // A missing value fails the get.
        EXPECT_FALSE(reg.GetValue("Missing", count, true));
        // Outside the store's values: refused.
        EXPECT_FALSE(reg.OpenOrCreate(HKEY_CURRENT_USER, "Software\\Elsewhere", KEY_READ | KEY_WRITE));
        // A path that would leave the store.
        EXPECT_FALSE(reg.Open(HKEY_LOCAL_MACHINE, "Software\\..\\..\\etc", KEY_READ, true));
    }
    // The peer keeps one file per value, store/<root>/<key path with '/'>/kv_<name>, holding the
    // key line and the value line.
    EXPECT_EQ(ReadBytes(Path("store/HKLM/Software/Orbelund/Remote/kv_Count")),
              "[HKEY_LOCAL_MACHINE\\Software\\Orbelund\\Remote]\n\"Count\"=dword:0000002a\n");
    // The peer received each request exactly as sent.
    EXPECT_TRUE(WaitUntil([&] { return LogLines("- ").size() == 1; }));
    // The peer logs each request without its CR LF.
    EXPECT_EQ(LogLines("> "),
              (std::vector<std::string>{
                  "REG_CHECKKEY \"HKLM\" \" \" \"Software\\Orbelund\\Remote\"",
                  "REG_CREATEKEY \"HKLM\" \" \" \"Software\\Orbelund\\Remote\"",
                  "REG_SETVALUE \"HKLM\" \"Software\\Orbelund\\Remote\" \"\"Count\"=dword:0000002a\"",
                  "REG_SETVALUE \"HKLM\" \"Software\\Orbelund\\Remote\" \"\"Text\"=\"tab\\there \\\"quoted\\\" "
                  "back\\\\slash\"\"",
                  "REG_SETVALUE \"HKLM\" \"Software\\Orbelund\\Remote\" \"\"Bytes\"=hex:01,ff,00\"",
                  "REG_CHECKKEY \"HKLM\" \" \" \"Software\\Orbelund\\Remote\"",
                  "REG_GETVALUE \"HKLM\" \"Software\\Orbelund\\Remote\" \"Count\"",
                  "REG_GETVALUE \"HKLM\" \"Software\\Orbelund\\Remote\" \"Text\"",
                  "REG_GETVALUE \"HKLM\" \"Software\\Orbelund\\Remote\" \"Bytes\"",
                  "REG_GETVALUE \"HKLM\" \"Software\\Orbelund\\Remote\" \"Missing\"",
                  "REG_CREATEKEY \"HKCU\" \" \" \"Software\\Elsewhere\"",
                  "REG_CHECKKEY \"HKLM\" \" \" \"Software\\..\\..\\etc\"",
              }));
    // The refusals the GREG asserted on.
    std::vector<std::string> asserted;
    // The message is cut after the quote that closes the asserted expression. Searching from
    // position 6 skips the opening quote of "TEXT:'", so "TEXT:'bSubKeyFound' more" becomes
    // "TEXT:'bSubKeyFound'".
    for (const CAPTURED_EVENT& event : TRACE_CAPTURE::EventsOf("GREG"))
        if (event.code == TRACE_ASSERT)
            asserted.push_back(event.message.substr(0, event.message.find('\'', 6) + 1));
    EXPECT_EQ(asserted,
              (std::vector<std::string>{"TEXT:'bSubKeyFound'", "TEXT:'! bValNotFound'", "TEXT:'! bAccessDenied'"}));
}

TEST_F(RegPeer, ManyConnectionsAtOnceLoseNothing)
{
    // 24 clients of 15 rounds each.
    const int CLIENTS = 24;
    const int ROUNDS = 15;
    std::vector<std::thread> clients;
    std::atomic<int> verified{0};
    std::atomic<int> failures{0};
    for (int client = 0; client < CLIENTS; ++client) {
        // Each thread has its own GREG, connection and key, so no two clients touch the same
        // value. client is captured by value.
        clients.emplace_back([&, client] {
            GREG reg;
            reg.BindConnection(Connect());
            const std::string key = "Software\\Orbelund\\Load\\C" + std::to_string(client);
            // A failure ends that client's thread and is counted; the totals below then fall
            // short.
            if (!reg.OpenOrCreate(HKEY_LOCAL_MACHINE, key.c_str(), KEY_READ | KEY_WRITE)) {
                ++failures;
                return;
            }
            for (int round = 0; round < ROUNDS; ++round) {
                DWORD back = 0;
                // Each round writes the round number and reads it back over the same connection.
                if (!reg.SetValue("Round", DWORD(round)) || !reg.GetValue("Round", back, true) ||
                    back != DWORD(round)) {
                    ++failures;
                    return;
                }
                ++verified;
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(verified.load(), CLIENTS * ROUNDS);
    // Every connection was served and closed.
    EXPECT_TRUE(WaitUntil([&] { return LogLines("- ").size() == size_t(CLIENTS); }));
    EXPECT_EQ(LogLines("+ ").size(), size_t(CLIENTS));
    // Each client sends one CREATEKEY, then one SETVALUE and one GETVALUE per round: 24 x (1 + 2 x
    // 15) = 744 requests.
    EXPECT_EQ(LogLines("> ").size(), size_t(CLIENTS * (1 + 2 * ROUNDS)));
    // Each client's last round is 14, stored as dword:0000000e.
    for (int client = 0; client < CLIENTS; ++client)
        EXPECT_EQ(ReadBytes(Path("store/HKLM/Software/Orbelund/Load/C" + std::to_string(client) + "/kv_Round")),
                  "[HKEY_LOCAL_MACHINE\\Software\\Orbelund\\Load\\C" + std::to_string(client) +
                      "]\n\"Round\"=dword:0000000e\n");
}

}  // namespace
