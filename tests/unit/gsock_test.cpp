// The socket layer.  A scripted connection (primitives from a table) pins
// down what GSOCK_BASE does with every result: chunking, the line guard,
// peeking, the traffic trace, statistics, closing and the send lock.  Real
// TCP connections on 127.0.0.1 then show the same over the wire: long
// lines, replies in many pieces, a peer that closes mid-line, a silent
// peer cut by the watchdog (on a clock the test moves), and counters that
// match the bytes sent.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gsock.h"
#include "gticksource.h"
#include "port/gport.h"
#include "trace_capture.h"

namespace {

std::atomic<int64_t> g_now{0};
int64_t Now() { return g_now.load(); }

// Polls every millisecond against the real tick count, not the test clock, and gives up after 30
// seconds. It is for waits on another thread, such as a reader or the watchdog, that must act
// before the test can check.
bool WaitUntil(const std::function<bool()>& condition)
{
    const uint64_t end = PortGetTickCount64() + 30000;
    while (!condition()) {
        if (PortGetTickCount64() > end)
            return false;
        PortSleep(1);
    }
    return true;
}

// Copies the GSTRING through its const char* conversion so EXPECT_EQ compares and prints
// std::string values.
std::string Text(const GSTRING& text) { return static_cast<const char*>(text); }

// Keeps only the message texts of the events captured under the module name, in captured order.
// HasMessage needs an exact match, trailing CR LF included.
std::vector<std::string> Messages(const char* module)
{
    std::vector<std::string> found;
    for (const CAPTURED_EVENT& event : TRACE_CAPTURE::EventsOf(module))
        found.push_back(event.message);
    return found;
}

bool HasMessage(const char* module, const std::string& text)
{
    for (const std::string& message : Messages(module))
        if (message == text)
            return true;
    return false;
}

// ------------------------------------------------------------ scripted

// Primitives from a script: receives hand out the queued chunks (a chunk
// longer than the request is handed out in parts); an empty queue is the
// peer's close, or "would block" for a non-blocking call, or a wait for
// more when Hold is set.
class SCRIPTED_SOCK : public GSOCK_BASE {
public:
    // Socket number given to AttachSocket. It shows up as "77" in every trace line the scripted
    // tests expect.
    static const SOCKET NUMBER = 77;

    // When the last reference deletes the object, the destructor sets the optional flag, which
    // lets a test see that moment.
    explicit SCRIPTED_SOCK(bool* destroyed = nullptr) : m_destroyed(destroyed)
    {
        AttachSocket(NUMBER, "peer", "local");
    }
    ~SCRIPTED_SOCK() override
    {
        Shutdown();
        if (m_destroyed)
            *m_destroyed = true;
    }

    // Queue and Hold both notify m_changed, so a blocking ReceiveBytes parked in its wait
    // re-checks its condition.
    void Queue(const std::string& chunk)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_incoming.push_back(chunk);
        m_changed.notify_all();
    }
    void Hold(bool hold)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_hold = hold;
        m_changed.notify_all();
    }

    // Each call is logged in m_calls so tests can check the order shutdown, then close. With
    // m_closeError set it fails as closesocket does: last error set, -1 returned.
    int CloseSocket(SOCKET socket) override
    {
        m_calls.push_back("close");
        if (m_closeError) {
            PortSetLastError(DWORD(m_closeError));
            return -1;
        }
        return 0;
    }
    int ShutdownSocket(SOCKET socket, int how) override
    {
        m_calls.push_back("shutdown " + std::to_string(how));
        return 0;
    }
    // Only FIONBIO is honoured. It records whether the base switched to non-blocking mode, and
    // that decides below whether an empty queue means wait, would block or close.
    int IoctlSocket(SOCKET socket, long command, DWORD* argument) override
    {
        if ((unsigned long)command == (unsigned long)FIONBIO)
            m_nonBlocking = *argument != 0;
        return 0;
    }
    // The length is recorded before any scripted failure, so a failed call still shows in
    // m_sendSizes. With m_failSend 2, a 9000-byte write sends 8000 bytes and its second call
    // fails.
    int SendBytes(SOCKET socket, const char* bytes, int length, int flags) override
    {
        if (socket == INVALID_SOCKET) {
            PortSetLastError(WSAENOTSOCK);
            return -1;
        }
        m_sendSizes.push_back(length);
        if (m_sendError && m_sendSizes.size() == m_failSend) {
            PortSetLastError(DWORD(m_sendError));
            return -1;
        }
        m_wire.append(bytes, size_t(length));
        return length;
    }
    // Order of checks: scripted error, then the blocking wait, then the empty queue, then hand out
    // bytes.
    int ReceiveBytes(SOCKET socket, char* buffer, int length, int flags) override
    {
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_receives;
        // The scripted error fires only for a receive without MSG_PEEK and with nothing queued. A
        // queued chunk is always delivered before the error.
        if (m_receiveError && m_incoming.empty() && !(flags & MSG_PEEK)) {
            PortSetLastError(DWORD(m_receiveError));
            return -1;
        }
        // With Hold off the wait predicate is true at once, so a blocking receive on an empty
        // queue falls through to the close branch. m_waiting lets another thread see the reader
        // parked.
        if (!m_nonBlocking) {
            m_waiting = true;
            m_changed.wait(lock, [&] { return !m_hold || !m_incoming.empty(); });
            m_waiting = false;
        }
        // For a non-blocking call, an empty queue gives would-block unless m_peerClosed is set.
        // Every other case returns 0 with the last error cleared, which is the peer's close.
        if (m_incoming.empty()) {
            if (m_nonBlocking && !m_peerClosed) {
                PortSetLastError(WSAEWOULDBLOCK);
                return -1;
            }
            PortSetLastError(0);
            return 0;
        }
        // Copies at most length bytes. Queue "hello\n" and ask for 3: "hel" comes back. A peek
        // copies without erasing, so the next call sees the same bytes.
        std::string& front = m_incoming.front();
        const int count = int(front.size()) < length ? int(front.size()) : length;
        memcpy(buffer, front.data(), size_t(count));
        if (!(flags & MSG_PEEK)) {
            front.erase(0, size_t(count));
            if (front.empty())
                m_incoming.pop_front();
        }
        return count;
    }
    int ConnectionKind() override { return 1; }

    std::vector<std::string> m_calls;
    std::vector<int> m_sendSizes;
    std::string m_wire;
    // Which send call fails, counted from 1 like m_sendSizes.size() after the push. It takes
    // effect only while m_sendError is non-zero.
    size_t m_failSend = 0;
    int m_sendError = 0;
    int m_receiveError = 0;
    int m_closeError = 0;
    bool m_peerClosed = false;  // an empty queue reads as the peer's close
    // Atomic because a reader thread changes these while the test thread reads them.
    std::atomic<int> m_receives{0};
    std::atomic<bool> m_waiting{false};

private:
    bool* m_destroyed;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::string> m_incoming;
    bool m_nonBlocking = false;
    bool m_hold = false;
};

// Each scripted test gets its own SCRIPTED_SOCK, owned through m_handle, and a test clock
// installed as the tick source.
class GsockScripted : public TraceSinks {
protected:
    void SetUp() override
    {
        TraceSinks::SetUp();
        CaptureEvents();
        // A fixed start lets deadlines be checked as exact sums such as g_now + 1000.
        g_now = 5000000;
        GTickSourceSet(Now);
        m_sock = new SCRIPTED_SOCK;
        m_handle.SetBase(m_sock);
    }
    void TearDown() override
    {
        // Drops the handle's reference first, then removes the test tick source.
        m_handle.SetBase(nullptr);
        GTickSourceSet(nullptr);
        TraceSinks::TearDown();
    }
    SCRIPTED_SOCK* m_sock = nullptr;
    GSOCK m_handle;
};

// Sends are capped at 8000 bytes per call. 8001 bytes go as 8000 + 1, and 16000 as 8000 + 8000.
// GetSent sums to 24001, so the printf output is checked from that offset.
TEST_F(GsockScripted, WritesAreCutInto8000ByteChunks)
{
    const std::string bytes(8001, 'w');
    ASSERT_TRUE(m_handle.Write(bytes.data(), int(bytes.size())));
    EXPECT_EQ(m_sock->m_sendSizes, (std::vector<int>{8000, 1}));
    ASSERT_TRUE(m_handle.Write(std::string(16000, 'v').c_str()));
    EXPECT_EQ(m_sock->m_sendSizes, (std::vector<int>{8000, 1, 8000, 8000}));
    EXPECT_EQ(m_sock->GetSent(), 24001u);
    EXPECT_EQ(m_sock->m_wire, bytes + std::string(16000, 'v'));
    ASSERT_TRUE(m_handle.printf("%s=%d\r\n", "n", 42));
    EXPECT_EQ(m_sock->m_wire.substr(24001), "n=42\r\n");
}

TEST_F(GsockScripted, LinesWithTheirGuard)
{
    // Each case queues its chunks, reads the expected lines in turn with the given terminator and
    // limit, then checks either a failing read or an empty buffer.
    struct CASE {
        const char* label;
        std::vector<std::string> chunks;
        char terminator;
        int maxLength;
        std::vector<std::string> lines;  // read in turn
        bool failsAfter;                 // the next read fails and closes
    };
    // Limit arithmetic: "abc" fits a limit of 3 while "abcd" fails. The CR before LF is removed,
    // so "ab" fits 3. Each NUL is dropped uncounted, so "a\0\0b" is 2. A CR not before the
    // terminator is kept.
    const std::vector<CASE> cases = {
        {"exactly the limit", {"abc\n"}, '\n', 3, {"abc"}, false},
        {"one byte over", {"abcd\n"}, '\n', 3, {}, true},
        {"CR LF", {"ab\r\nc\n"}, '\n', 3, {"ab", "c"}, false},
        {"a CR elsewhere stays", {"a\rb\n"}, '\n', 10, {"a\rb"}, false},
        {"NUL dropped, not counted", {std::string("a\0\0b\n", 5)}, '\n', 2, {"ab"}, false},
        {"a byte per receive", {"h", "e", "l", "l", "o", "\r", "\n"}, '\n', 6, {"hello"}, false},
        {"two lines in one receive", {"one\ntwo\n"}, '\n', 10, {"one", "two"}, false},
        {"NUL as terminator", {std::string("abc\0def\0", 8)}, '\0', 3, {"abc", "def"}, false},
        {"a line longer than the buffer",
         {std::string(40000, 'x') + "\n"},
         '\n',
         40000,
         {std::string(40000, 'x')},
         false},
        {"guard across receives", {std::string(16384, 'x'), "y\n"}, '\n', 16384, {}, true},
        {"peer closes mid-line", {"abc"}, '\n', 10, {}, true},
    };
    for (const CASE& test : cases) {
        SCOPED_TRACE(test.label);
        TRACE_CAPTURE::Clear();
        auto* sock = new SCRIPTED_SOCK;
        GSOCK handle(sock);
        // An empty queue now reads as the peer's close for non-blocking calls too, so "peer closes
        // mid-line" ends on a close and never on would-block.
        sock->m_peerClosed = true;
        for (const std::string& chunk : test.chunks)
            sock->Queue(chunk);
        for (const std::string& expected : test.lines) {
            GSTRING line;
            ASSERT_TRUE(handle.ReadLine(line, test.terminator, test.maxLength));
            EXPECT_EQ(Text(line), expected);
        }
        if (test.failsAfter) {
            GSTRING line = "old";
            EXPECT_FALSE(handle.ReadLine(line, test.terminator, test.maxLength));
            EXPECT_FALSE(sock->IsOpen());
            // The guard message is expected for every failing case except the close mid-line, the
            // only one whose single chunk is "abc". That read fails for the close alone.
            const bool guard = test.chunks.size() > 1 || test.chunks[0] != "abc";
            EXPECT_EQ(HasMessage("GSOCK", "Possible DOS attack from ip: peer\r\n"), guard);
        } else {
            EXPECT_TRUE(sock->IsOpen());
            // Every queued byte went into the lines read, including dropped CRs and NULs, so
            // nothing stays buffered.
            EXPECT_EQ(sock->GetBuffered(), 0);
        }
    }
}

// Received bytes are traced with escapes: CR as \r, LF as \n, tab as \009 and a doubled backslash,
// while 0x7f stays raw. A 2500-byte send is traced in pieces of 1000, 1000 and 500, and only the
// first piece carries the total.
TEST_F(GsockScripted, TrafficTraceRendersEveryByte)
{
    m_sock->SetTraceData(true);
    m_sock->Queue("a\r\n\t\\\x7f\n");
    GSTRING line;
    ASSERT_TRUE(m_handle.ReadLine(line, '\n', 100));
    const std::string bytes(2500, 'z');
    ASSERT_TRUE(m_sock->Write(bytes.data(), int(bytes.size())));
    const std::vector<std::string> traced = Messages("GSOCK");
    ASSERT_EQ(traced.size(), 4u);
    EXPECT_EQ(traced[0], "[RECV(77,peer,7) a\\r\\n\\009\\\\\x7f\\n");
    EXPECT_EQ(traced[1], "SEND(77,peer,2500) " + std::string(1000, 'z'));
    EXPECT_EQ(traced[2], "SEND(77,peer) " + std::string(1000, 'z'));
    EXPECT_EQ(traced[3], "SEND(77,peer) " + std::string(500, 'z'));
    // Closing switches the trace off.
    m_sock->Close();
    EXPECT_FALSE(m_sock->GetTraceData());
}

TEST_F(GsockScripted, StatisticsAfterThirtyMinutesOfTraffic)
{
    // Exactly thirty minutes (1,800,000 ms) after the start: this write brings no report yet. One
    // more millisecond does.
    g_now += 1800000;
    ASSERT_TRUE(m_handle.Write("ab"));
    EXPECT_TRUE(Messages("GSOCK").empty());
    g_now += 1;
    ASSERT_TRUE(m_handle.Write("cd"));
    // sent=4 counts both two-byte writes.
    EXPECT_EQ(Messages("GSOCK"), std::vector<std::string>{"[77] Stats for peer sent=4 received=0\r\n"});
    g_now += 1000;
    ASSERT_TRUE(m_handle.Write("ef"));
    // A further 1000 ms brings no second report.
    EXPECT_EQ(Messages("GSOCK").size(), 1u);
}

TEST_F(GsockScripted, CloseReportsAndForgets)
{
    // Close shuts down both directions (how 2) before closing. It traces the totals, clears the
    // peer and local texts and the pending count of 9, and keeps the peer in GetLastConnection.
    ASSERT_TRUE(m_handle.Write("xyz"));
    m_sock->SetPending(9);
    ASSERT_TRUE(m_handle.Close());
    EXPECT_EQ(m_sock->m_calls, (std::vector<std::string>{"shutdown 2", "close"}));
    EXPECT_EQ(Messages("GSOCK"),
              std::vector<std::string>{"Stats for peer: sent=3 received=0 Closing. Active 0 seconds"});
    EXPECT_FALSE(m_sock->IsOpen());
    EXPECT_EQ(m_sock->GetSocket(), INVALID_SOCKET);
    EXPECT_EQ(Text(m_sock->GetPeerName()), "");
    EXPECT_EQ(Text(m_sock->GetLocalText()), "");
    EXPECT_EQ(Text(m_sock->GetLastConnection()), "peer");
    EXPECT_EQ(m_sock->GetPending(), 0);
    // Closing again does nothing but say so.
    ASSERT_TRUE(m_handle.Close());
    // The second Close makes no further socket calls.
    EXPECT_EQ(m_sock->m_calls.size(), 2u);
    // Once closed, both Write and ReadLine fail.
    EXPECT_FALSE(m_handle.Write("more"));
    GSTRING line;
    EXPECT_FALSE(m_handle.ReadLine(line, '\n', 10));
}

TEST_F(GsockScripted, AFailedCloseIsReported)
{
    m_sock->m_closeError = WSAENOTSOCK;
    // A failing close still leaves the connection marked closed. The second GSOCK event is the
    // error, checked only by its prefix.
    EXPECT_FALSE(m_handle.Close());
    EXPECT_FALSE(m_sock->IsOpen());
    const std::vector<CAPTURED_EVENT> events = TRACE_CAPTURE::EventsOf("GSOCK");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].code, TRACE_ERROR);
    EXPECT_EQ(events[1].message.rfind("'closesocket()' returned 0x80072736", 0), 0u) << events[1].message;
}

TEST_F(GsockScripted, SendAndReceiveErrors)
{
    // The first 8000-byte call succeeds and the second fails. GetSent therefore stays at 8000, and
    // the connection closes.
    m_sock->m_failSend = 2;
    m_sock->m_sendError = WSAECONNRESET;
    const std::string bytes(9000, 's');
    EXPECT_FALSE(m_handle.Write(bytes.data(), int(bytes.size())));
    EXPECT_EQ(m_sock->GetSent(), 8000u);
    EXPECT_FALSE(m_sock->IsOpen());
    std::vector<std::string> traced = Messages("GSOCK");
    ASSERT_EQ(traced.size(), 2u);
    EXPECT_NE(traced[0].find(": Unable to send data: 10054, "), std::string::npos) << traced[0];
    EXPECT_EQ(traced[0].rfind("Error in ", 0), 0u);

    TRACE_CAPTURE::Clear();
    auto* sock = new SCRIPTED_SOCK;
    GSOCK handle(sock);
    // The receive error fires on the first read because nothing is queued.
    sock->m_receiveError = WSAECONNABORTED;
    GSTRING line;
    EXPECT_FALSE(handle.ReadLine(line, '\n', 10));
    EXPECT_FALSE(sock->IsOpen());
    traced = Messages("GSOCK");
    ASSERT_EQ(traced.size(), 2u);
    EXPECT_NE(traced[0].find(": Unable to receive data: 10053, "), std::string::npos) << traced[0];
}

// DataAvailable_Internal returns how many bytes are buffered and sets *size to the bytes copied
// into the buffer given. The last argument asks it to receive more even when bytes are already
// buffered.
TEST_F(GsockScripted, PeekingWithoutConsuming)
{
    m_sock->SetTraceData(true);
    char peek[8] = {};
    int size = 8;
    // Nothing there: would block.
    EXPECT_EQ(m_sock->DataAvailable_Internal(peek, &size, false), 0);
    EXPECT_EQ(size, 0);
    m_sock->Queue("hello\n");
    size = 3;
    // All 6 queued bytes move into the buffer and count as received. Only 3 fit the caller's size,
    // so "hel" is copied and the buffered count of 6 is returned.
    EXPECT_EQ(m_sock->DataAvailable_Internal(peek, &size, false), 6);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(std::string(peek, 3), "hel");
    EXPECT_EQ(m_sock->GetReceived(), 6u);
    // The buffer is not empty: no receive unless asked to refill.
    const int receives = m_sock->m_receives.load();
    size = 8;
    EXPECT_EQ(m_sock->DataAvailable_Internal(peek, &size, false), 6);
    EXPECT_EQ(m_sock->m_receives.load(), receives);
    m_sock->Queue("more");
    size = 0;
    // Refilling appends "more": 6 + 4 = 10. The trace line shows the whole buffer.
    EXPECT_EQ(m_sock->DataAvailable_Internal(nullptr, &size, true), 10);
    GSTRING line;
    ASSERT_TRUE(m_handle.ReadLine(line, '\n', 10));
    EXPECT_EQ(Text(line), "hello");
    // ReadLine takes "hello\n" and leaves "more" buffered.
    EXPECT_EQ(m_sock->GetBuffered(), 4);
    const std::vector<std::string> traced = Messages("GSOCK");
    ASSERT_EQ(traced.size(), 3u);
    // A full buffer is not refilled (and not taken for a close).
    m_sock->SetTraceData(false);
    // With 4 bytes already buffered, the refill takes RECEIVE_BUFFER_SIZE - 4 bytes and reaches
    // capacity. The second call then receives nothing, returns the same count and still leaves the
    // connection open.
    m_sock->Queue(std::string(GSOCK_BASE::RECEIVE_BUFFER_SIZE, 'f'));
    size = 0;
    EXPECT_EQ(m_sock->DataAvailable_Internal(nullptr, &size, true), int(GSOCK_BASE::RECEIVE_BUFFER_SIZE));
    EXPECT_EQ(m_sock->DataAvailable_Internal(nullptr, &size, true), int(GSOCK_BASE::RECEIVE_BUFFER_SIZE));
    EXPECT_TRUE(m_sock->IsOpen());
    EXPECT_EQ(traced[0], "[RECV1(77,peer,0) ");
    EXPECT_EQ(traced[1], "[RECV2(77,peer,6) hello\\n");
    EXPECT_EQ(traced[2], "[RECV2(77,peer,10) hello\\nmore");
}

TEST_F(GsockScripted, PeekErrorsClose)
{
    struct CASE {
        int error;
        bool traced;
    };
    // Every case ends with 0, *size 0 and a closed connection. Only WSAECONNABORTED is traced.
    // WSAECONNRESET and error 0, the peer's plain close, are not.
    for (const CASE& test : {CASE{WSAECONNRESET, false}, CASE{WSAECONNABORTED, true}, CASE{0, false}}) {
        SCOPED_TRACE(test.error);
        TRACE_CAPTURE::Clear();
        auto* sock = new SCRIPTED_SOCK;
        GSOCK handle(sock);
        sock->m_receiveError = test.error;
        sock->m_peerClosed = true;  // error 0: the peer's close
        int size = 4;
        EXPECT_EQ(sock->DataAvailable_Internal(nullptr, &size, false), 0);
        EXPECT_EQ(size, 0);
        EXPECT_FALSE(sock->IsOpen());
        EXPECT_EQ(HasMessage("GSOCK", "[77] peer: DataAvailable returned error " + std::to_string(test.error) + "\r\n"),
                  test.traced);
    }
}

// Opened probes only while the buffer is empty. Would-block and waiting data both mean alive.
TEST_F(GsockScripted, OpenedProbesThePeer)
{
    EXPECT_TRUE(m_handle.Opened());  // would block: alive
    m_sock->Queue("x");
    EXPECT_TRUE(m_handle.Opened());  // data waiting
    int size = 1;
    // Buffers the single queued byte so the next Opened has something buffered.
    m_sock->DataAvailable_Internal(nullptr, &size, false);
    const int receives = m_sock->m_receives.load();
    EXPECT_TRUE(m_handle.Opened());  // buffered: no probe
    EXPECT_EQ(m_sock->m_receives.load(), receives);

    auto* closing = new SCRIPTED_SOCK;
    GSOCK other(closing);
    closing->m_peerClosed = true;
    // With the peer closed, the probe returns 0, so Opened reports false and closes in order:
    // shutdown 2, then close.
    EXPECT_FALSE(other.Opened());
    EXPECT_FALSE(closing->IsOpen());
    EXPECT_EQ(closing->m_calls, (std::vector<std::string>{"shutdown 2", "close"}));
}

// A second caller must fail at once rather than wait.
TEST_F(GsockScripted, OneCallerAtATime)
{
    // Hold parks the reader's blocking receive inside ReadLine until a line is queued.
    m_sock->Hold(true);
    std::atomic<bool> done{false};
    GSTRING first;
    std::thread reader([&] {
        EXPECT_TRUE(m_handle.ReadLine(first, '\n', 100));
        done = true;
    });
    // Once the reader waits inside ReceiveBytes, it holds the connection lock, and GetStep reports
    // STEP_READLINE.
    ASSERT_TRUE(WaitUntil([&] { return m_sock->m_waiting.load(); }));
    EXPECT_EQ(m_sock->GetStep(), GSOCK_BASE::STEP_READLINE);
    TRACE_CAPTURE::Clear();
    // Write and ReadLine from this thread fail straight away. Each traces an assert on the lock,
    // and no bytes reach SendBytes.
    EXPECT_FALSE(m_handle.Write("no"));
    GSTRING second = "kept?";
    EXPECT_FALSE(m_handle.ReadLine(second, '\n', 100));
    // The failed ReadLine empties the caller's string instead of leaving "kept?".
    EXPECT_EQ(Text(second), "");
    EXPECT_TRUE(m_handle.Opened());  // the cheap answer
    bool asserted = false;
    for (const CAPTURED_EVENT& event : TRACE_CAPTURE::EventsOf("GSOCK"))
        asserted |= event.code == TRACE_ASSERT && event.message.find("cslock.Succeeded()") != std::string::npos;
    EXPECT_TRUE(asserted);
    EXPECT_TRUE(m_sock->m_sendSizes.empty());
    m_sock->Queue("line\n");
    reader.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(Text(first), "line");
    // When the reader finishes, the step returns to 0 and the lock is free, so this Write
    // succeeds.
    EXPECT_EQ(m_sock->GetStep(), 0);
    EXPECT_TRUE(m_handle.Write("yes"));
}

// The GSOCK and GSOCK_BASE_REF each count one reference. The object is deleted only when the last
// one goes.
TEST_F(GsockScripted, ReferencesKeepTheConnectionAlive)
{
    bool destroyed = false;
    auto* sock = new SCRIPTED_SOCK(&destroyed);
    {
        GSOCK handle(sock);
        EXPECT_EQ(sock->GetRefCount(), 1);
        {
            GSOCK_BASE_REF ref(sock);
            EXPECT_EQ(sock->GetRefCount(), 2);
            // The handle lets go of the base while the extra reference still keeps it alive. The
            // handle then has no connection, so Write fails.
            handle.SetBase(nullptr);
            EXPECT_FALSE(destroyed);
            EXPECT_FALSE(handle.Write("x"));  // no connection
        }
        // Leaving the inner scope drops the last reference, and the destructor sets the flag.
        EXPECT_TRUE(destroyed);
    }
}

TEST_F(GsockScripted, TheWatchdogCutsSilenceAndThenWaitsAnHour)
{
    // Arming sets the deadline to now + 1000.
    m_handle.SetWatchdogTimeout(1000);
    GWATCH_DOG_GSOCK* dog = m_sock->GetWatchdog();
    ASSERT_NE(dog, nullptr);
    EXPECT_EQ(dog->GetDeadline(), g_now.load() + 1000);
    // Traffic re-arms it.
    g_now += 600;
    ASSERT_TRUE(m_handle.Write("a"));
    // Moving the clock by 600 and writing re-arms it: the deadline becomes 5,000,600 + 1000.
    EXPECT_EQ(dog->GetDeadline(), g_now.load() + 1000);
    // The clock now sits exactly on the deadline, and that is enough for the watchdog to close the
    // socket.
    g_now += 1000;
    ASSERT_TRUE(WaitUntil([&] { return !m_sock->IsOpen(); }));
    // After closing, the watchdog re-arms for 3,600,000 ms, one hour.
    ASSERT_TRUE(WaitUntil([&] { return dog->GetDeadline() == g_now.load() + 3600000; }));
    EXPECT_TRUE(HasMessage("GWATCH_DOG_GSOCK", "77 SOCKET Expired. base step=0. Terminating connection to peer\r\n"));
    // An hour later the connection is still closed: a warning.
    g_now += 3600000;
    ASSERT_TRUE(WaitUntil([&] {
        return HasMessage("GWATCH_DOG_GSOCK", "SOCKET Expired. Socket already closed. Last connection was=peer\r\n");
    }));
    // 0 disarms it; the dog stays.
    m_handle.SetWatchdogTimeout(0);
    EXPECT_EQ(dog->GetDeadline(), 0);
    EXPECT_EQ(m_sock->GetWatchdog(), dog);
}

// ----------------------------------------------------------------- TCP

// A connection pair on 127.0.0.1: m_client connected, m_server accepted.
class GsockTcp : public TraceSinks {
protected:
    void SetUp() override
    {
        TraceSinks::SetUp();
        CaptureEvents();
        // Port 0 lets the system choose a free port, read back through GetPort.
        ASSERT_TRUE(m_listener.Listen("127.0.0.1", 0, 8));
        ASSERT_NE(m_listener.GetPort(), 0);
        m_clientBase = new GSOCK_TCP;
        m_client.SetBase(m_clientBase);
        ASSERT_TRUE(m_clientBase->Connect("127.0.0.1", m_listener.GetPort()));
        GSOCK_TCP* accepted = m_listener.Accept(30000);
        ASSERT_NE(accepted, nullptr);
        m_serverBase = accepted;
        m_server.SetBase(accepted);
        // The two ends must agree on addresses: the server's peer is the client's local address,
        // and the client's peer is the listener.
        EXPECT_EQ(Text(m_serverBase->GetPeerName()), Text(m_clientBase->GetLocalText()));
        EXPECT_EQ(Text(m_clientBase->GetPeerName()), "127.0.0.1:" + std::to_string(m_listener.GetPort()));
    }
    void TearDown() override
    {
        // Injected port faults are cleared before the ends are released, so none carries into the
        // teardown or the next test.
        PortClearFaults();
        m_client.SetBase(nullptr);
        m_server.SetBase(nullptr);
        m_listener.Close();
        GTickSourceSet(nullptr);
        TraceSinks::TearDown();
    }
    GSOCK_LISTENER m_listener;
    GSOCK m_client, m_server;
    GSOCK_TCP* m_clientBase = nullptr;
    GSOCK_TCP* m_serverBase = nullptr;
};

TEST_F(GsockTcp, ALineOverTheGuardClosesTheConnection)
{
    // 20000 bytes exceed the 16384 limit, so the read fails, closes the client and traces the
    // guard message with the server's address.
    const std::string line(20000, 'x');
    ASSERT_TRUE(m_server.Write((line + "\n").c_str()));
    GSTRING got;
    EXPECT_FALSE(m_client.ReadLine(got, '\n', 16384));
    EXPECT_FALSE(m_clientBase->IsOpen());
    EXPECT_TRUE(
        HasMessage("GSOCK", "Possible DOS attack from ip: 127.0.0.1:" + std::to_string(m_listener.GetPort()) + "\r\n"));
    // The other end sees the close.
    EXPECT_TRUE(WaitUntil([&] { return !m_server.Opened(); }));
}

TEST_F(GsockTcp, ALineInManyPieces)
{
    std::string line;
    for (int i = 0; i < 40000; ++i)
        line += char('a' + i % 26);
    // A writer thread lets the reader drain while the many small sends go on.
    std::thread writer([&] {
        // Pieces of 1 to 97 bytes, each its own send.
        size_t at = 0;
        // Piece sizes cycle 1, 2, … 97, then back to 1, because 97 % 97 + 1 is 1. The last piece
        // is cut to what remains.
        for (int piece = 1; at < line.size(); piece = piece % 97 + 1) {
            const size_t count = std::min(size_t(piece), line.size() - at);
            EXPECT_TRUE(m_server.Write(line.data() + at, int(count)));
            at += count;
        }
        EXPECT_TRUE(m_server.Write("\r\nnext\n"));
    });
    GSTRING got;
    // The CR before the LF counts against the length until it is removed.
    EXPECT_TRUE(m_client.ReadLine(got, '\n', 40001));
    EXPECT_TRUE(Text(got) == line) << got.Length() << " bytes";
    // "next" was sent after the CR LF, so it is read from what the first read left behind.
    EXPECT_TRUE(m_client.ReadLine(got, '\n', 40001));
    EXPECT_EQ(Text(got), "next");
    writer.join();
}

TEST_F(GsockTcp, APeerThatClosesMidLine)
{
    ASSERT_TRUE(m_server.Write("half a li"));
    ASSERT_TRUE(m_server.Close());
    GSTRING got;
    // The peer's close before any LF fails the read and closes this end. The peer's address is
    // kept as the last connection.
    EXPECT_FALSE(m_client.ReadLine(got, '\n', 100));
    EXPECT_FALSE(m_clientBase->IsOpen());
    EXPECT_FALSE(m_client.Opened());
    EXPECT_EQ(Text(m_clientBase->GetLastConnection()), "127.0.0.1:" + std::to_string(m_listener.GetPort()));
}

TEST_F(GsockTcp, OpenedSeesThePeerGo)
{
    // Opened stays true until the server closes. After that, a probe sees the close and closes the
    // client too.
    EXPECT_TRUE(m_client.Opened());
    ASSERT_TRUE(m_server.Close());
    EXPECT_TRUE(WaitUntil([&] { return !m_client.Opened(); }));
    EXPECT_FALSE(m_clientBase->IsOpen());
}

TEST_F(GsockTcp, CountersMatchTheBytesSent)
{
    // Sizes: 7 + 20003 + 2 + 8001 = 28013 bytes sent. The 20001-byte line needs several 8000-byte
    // sends, and the limit of 30000 admits it.
    const std::vector<std::string> lines = {"short", std::string(20001, 'L'), "", std::string(7999, 'm')};
    uint64_t total = 0;
    for (const std::string& line : lines) {
        ASSERT_TRUE(m_client.Write((line + "\r\n").c_str()));
        total += line.size() + 2;
    }
    for (const std::string& line : lines) {
        GSTRING got;
        ASSERT_TRUE(m_server.ReadLine(got, '\n', 30000));
        EXPECT_EQ(Text(got), line);
    }
    EXPECT_EQ(m_clientBase->GetSent(), total);
    EXPECT_EQ(m_serverBase->GetReceived(), total);
    // The reply "28013 bytes\n" is 12 bytes, so the client has received 12, exactly what the
    // server has sent.
    ASSERT_TRUE(m_server.printf("%d bytes\n", int(total)));
    GSTRING reply;
    ASSERT_TRUE(m_client.ReadLine(reply, '\n', 100));
    EXPECT_EQ(Text(reply), std::to_string(total) + " bytes");
    EXPECT_EQ(m_clientBase->GetReceived(), uint64_t(reply.Length() + 1));
    EXPECT_EQ(m_serverBase->GetSent(), m_clientBase->GetReceived());
}

TEST_F(GsockTcp, ASilentPeerIsCutByTheWatchdog)
{
    // The test clock is installed only after SetUp, so the connection's setup ran on the real
    // clock.
    g_now = 7000000;
    GTickSourceSet(Now);
    m_client.SetWatchdogTimeout(1000);
    std::atomic<int> result{-1};
    std::thread reader([&] {
        GSTRING line;
        result = m_client.ReadLine(line, '\n', 100) ? 1 : 0;
    });
    // The clock moves only once the reader is inside ReadLine, so the silence it meets is the
    // watchdog's doing.
    ASSERT_TRUE(WaitUntil([&] { return m_clientBase->GetStep() == GSOCK_BASE::STEP_READLINE; }));
    // The clock moves on until the reader gives up: it never would if the
    // watchdog did not fire.
    const bool ended = WaitUntil([&] {
        g_now += 500;
        return result.load() >= 0;
    });
    // If the watchdog never fired, closing the client ends the blocked read so join cannot hang.
    if (!ended)
        m_client.Close();  // let the reader go
    reader.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(m_clientBase->IsOpen());
    const std::vector<std::string> expiries = Messages("GWATCH_DOG_GSOCK");
    ASSERT_FALSE(expiries.empty());
    EXPECT_NE(expiries[0].find(" SOCKET Expired. base step=4. Terminating connection to 127.0.0.1:"), std::string::npos)
        << expiries[0];
    // The watchdog's close reaches the server end over the wire.
    EXPECT_TRUE(WaitUntil([&] { return !m_server.Opened(); }));
}

TEST_F(GsockTcp, TrafficEvery500MsKeepsItOpen)
{
    g_now = 9000000;
    GTickSourceSet(Now);
    m_client.SetWatchdogTimeout(1000);
    // Six rounds of 500 ms each, 3000 ms in all, are three times the timeout. Traffic in each
    // round must keep re-arming the deadline.
    for (int round = 0; round < 6; ++round) {
        g_now += 500;
        ASSERT_TRUE(m_server.printf("ping %d\n", round));
        GSTRING line;
        ASSERT_TRUE(m_client.ReadLine(line, '\n', 100));
        // Let the supervisor look at the clock as it is now.
        GWATCHDOG_SUPERVISOR* supervisor = GWATCHDOG_SUPERVISOR::Instance();
        ASSERT_NE(supervisor, nullptr);
        // Two more passes make sure at least one whole supervisor pass begins after the clock
        // moved.
        const uint64_t passes = supervisor->GetPasses() + 2;
        ASSERT_TRUE(WaitUntil([&] { return supervisor->GetPasses() >= passes; }));
        ASSERT_TRUE(m_clientBase->IsOpen()) << "round " << round;
    }
    EXPECT_TRUE(Messages("GWATCH_DOG_GSOCK").empty());
    // And silence still ends it.
    g_now += 1000;
    EXPECT_TRUE(WaitUntil([&] { return !m_clientBase->IsOpen(); }));
}

TEST_F(GsockTcp, SystemFailuresReachTheReports)
{
    // One injected receive failure closes the server end and traces the receive error.
    PortInjectFault(PORT_FAULT::RECV, 1, WSAECONNABORTED);
    GSTRING line;
    EXPECT_FALSE(m_server.ReadLine(line, '\n', 100));
    EXPECT_FALSE(m_serverBase->IsOpen());
    std::vector<std::string> traced = Messages("GSOCK");
    ASSERT_FALSE(traced.empty());
    EXPECT_NE(traced[0].find(": Unable to receive data: 10053, "), std::string::npos) << traced[0];

    // A send that fails on a live connection (a pair whose ends are both
    // still open), then a close that fails.
    GSOCK_TCP* third = new GSOCK_TCP;
    GSOCK handle(third);
    ASSERT_TRUE(third->Connect("127.0.0.1", m_listener.GetPort()));
    GSOCK accepted(m_listener.Accept(30000));
    TRACE_CAPTURE::Clear();
    PortInjectFault(PORT_FAULT::SEND, 1, WSAECONNRESET);
    EXPECT_FALSE(handle.Write("lost\n"));
    // The failed send counts nothing and closes the connection.
    EXPECT_EQ(third->GetSent(), 0u);
    traced = Messages("GSOCK");
    ASSERT_FALSE(traced.empty());
    EXPECT_NE(traced[0].find(": Unable to send data: 10054, "), std::string::npos) << traced[0];
    EXPECT_FALSE(third->IsOpen());

    GSOCK_TCP* fourth = new GSOCK_TCP;
    GSOCK other(fourth);
    ASSERT_TRUE(fourth->Connect("127.0.0.1", m_listener.GetPort()));
    GSOCK otherAccepted(m_listener.Accept(30000));
    TRACE_CAPTURE::Clear();
    PortInjectFault(PORT_FAULT::CLOSE_SOCKET, 1, WSAENOTSOCK);
    // A failed close still marks this end closed and traces an error with the closesocket prefix.
    EXPECT_FALSE(other.Close());
    PortClearFaults();
    EXPECT_FALSE(fourth->IsOpen());
    bool reported = false;
    for (const CAPTURED_EVENT& event : TRACE_CAPTURE::EventsOf("GSOCK"))
        reported |= event.code == TRACE_ERROR && event.message.rfind("'closesocket()' returned 0x80072736", 0) == 0;
    EXPECT_TRUE(reported);
    // The peer sees the close all the same.
    EXPECT_TRUE(WaitUntil([&] { return !otherAccepted.Opened(); }));
}

// No fixture here: port reuse and bad input need a listener that is already closed.
TEST(GsockTcpSetup, RefusedAndBadAddressesAreReported)
{
    GSOCK_LISTENER listener;
    ASSERT_TRUE(listener.Listen("127.0.0.1", 0, 1));
    const uint16_t port = listener.GetPort();
    // The port came from a listener that is now closed, so connecting to it is refused, and the
    // socket error shows WSAECONNREFUSED.
    listener.Close();
    GSOCK_TCP refused;
    EXPECT_FALSE(refused.Connect("127.0.0.1", port));
    EXPECT_EQ(PortSocketLastError(), WSAECONNREFUSED);
    GSOCK_TCP bad;
    EXPECT_FALSE(bad.Connect("not-an-address", 1));
    EXPECT_FALSE(bad.IsOpen());
    // Accept on a closed listener returns nullptr at once with a 0 timeout.
    EXPECT_EQ(listener.Accept(0), nullptr);
}

}  // namespace
