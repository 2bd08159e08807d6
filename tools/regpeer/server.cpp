#include "server.h"

#include <string>

#include "gticksource.h"
#include "peer.h"
#include "port/gport.h"
#include "port/gport_sync.h"

struct REGPEER_CONNECTION {
    GSOCK sock;
    void* thread = nullptr;
    REGPEER_LOG log = nullptr;
    std::atomic<bool> done{false};
    // When the connection began to wait for its request line (or to send
    // its reply); BUSY while a request is answered.
    std::atomic<int64_t> since{0};
    enum : int64_t { BUSY = -1 };
};

namespace {

void Log(REGPEER_LOG log, const char* mark, const char* text)
{
    if (log)
        log(mark, text);
}

unsigned PORT_THREAD_CALL Serve(void* argument)
{
    REGPEER_CONNECTION* connection = static_cast<REGPEER_CONNECTION*>(argument);
    GSOCK& sock = connection->sock;
    const GSTRING peer = sock.GetBase()->GetPeerName();
    Log(connection->log, "+ ", peer);
    GSTRING line;
    // The first line is timed from the accept, each further one from the
    // end of the reply before it.
    while (sock.ReadLine(line, '\n', REGPEER_MAX_REQUEST)) {
        connection->since = REGPEER_CONNECTION::BUSY;
        Log(connection->log, "> ", line);
        const std::string reply = RegPeerAnswer(static_cast<const char*>(line)) + "\r\n";
        connection->since = GTickSourceNow();
        if (!sock.Write(reply.data(), int(reply.size())))
            break;
        connection->since = GTickSourceNow();
    }
    sock.Close();
    Log(connection->log, "- ", peer);
    connection->done = true;
    return 0;
}

}  // namespace

REGPEER_SERVER::REGPEER_SERVER(GSOCK_LISTENER& listener, unsigned long maxConnections, uint32_t idleMilliseconds,
                               REGPEER_LOG log)
    : m_listener(listener), m_maxConnections(maxConnections ? maxConnections : 1), m_idleMilliseconds(idleMilliseconds),
      m_log(log)
{
}

REGPEER_SERVER::~REGPEER_SERVER() { CloseAll(); }

void REGPEER_SERVER::Reap()
{
    const int64_t now = GTickSourceNow();
    for (auto it = m_live.begin(); it != m_live.end();) {
        REGPEER_CONNECTION& connection = **it;
        if (connection.done) {
            PortWaitForSingleObject(connection.thread, PORT_INFINITE);
            PortCloseSyncHandle(connection.thread);
            it = m_live.erase(it);
            continue;
        }
        const int64_t since = connection.since;
        // Closing ends the connection's read or write within one wait slice.
        if (m_idleMilliseconds && since != REGPEER_CONNECTION::BUSY && now - since > int64_t(m_idleMilliseconds))
            connection.sock.Close();
        ++it;
    }
}

void REGPEER_SERVER::Poll(uint32_t milliseconds)
{
    Reap();
    // Full: make room by dropping the connection that has waited longest
    // for a request, once a new one is there; with none waiting, the new
    // ones wait in the listen queue.
    REGPEER_CONNECTION* oldest = nullptr;
    size_t open = 0;
    for (auto& connection : m_live) {
        if (!connection->sock.GetBase() || !connection->sock.GetBase()->IsOpen())
            continue;
        ++open;
        const int64_t since = connection->since;
        if (since != REGPEER_CONNECTION::BUSY && (!oldest || since < oldest->since))
            oldest = connection.get();
    }
    if (open >= m_maxConnections && !oldest) {
        PortSleep(milliseconds < 20 ? milliseconds : 20);
        return;
    }
    GSOCK_TCP* accepted = m_listener.Accept(milliseconds);
    if (!accepted)
        return;
    if (open >= m_maxConnections) {
        oldest->sock.Close();
        ++m_dropped;
    }
    std::unique_ptr<REGPEER_CONNECTION> connection(new REGPEER_CONNECTION);
    connection->sock.SetBase(accepted);
    connection->log = m_log;
    connection->since = GTickSourceNow();
    uint32_t id = 0;
    connection->thread = PortBeginThread(0, Serve, connection.get(), &id);
    if (!connection->thread) {
        // No thread, no service: the client sees its connection closed.
        Log(m_log, "! ", GSTRING("no thread for ") + accepted->GetPeerName());
        connection->sock.Close();
        ++m_refused;
        return;
    }
    PortResumeThread(connection->thread);
    m_live.push_back(std::move(connection));
}

void REGPEER_SERVER::CloseAll()
{
    for (auto& connection : m_live)
        connection->sock.Close();
    for (auto& connection : m_live) {
        PortWaitForSingleObject(connection->thread, PORT_INFINITE);
        PortCloseSyncHandle(connection->thread);
    }
    m_live.clear();
}
