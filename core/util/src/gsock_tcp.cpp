// GSOCK_TCP and GSOCK_LISTENER: TCP connections through the port layer.
#include <string.h>

#include "debug.h"
#include "gsock.h"
#include "port/gport.h"
#include "rf.h"

namespace {

const char* const MODULE = "GSOCK";

// The last error is read first, before any other call can replace it.
void ReportSocketFailure(const char* what, const char* address, unsigned port)
{
    const int error = PortSocketLastError();
    char text[512];
    PortSocketErrorText(error, text, sizeof text);
    GSTRING message;
    message.Format("Unable to %s %s:%u: %ld, %s", what, address, port, long(error), text);
    DebugError(__FILE__, __LINE__, MODULE, message);
}

}  // namespace

// ------------------------------------------------------------- GSOCK_TCP

GSOCK_TCP::GSOCK_TCP() : m_handle(INVALID_SOCKET), m_calls(0), m_closing(false), m_released(true), m_nonBlocking(false)
{
    PortSocketStartup();
}

// Shutdown closes through CloseSocket, which may leave the release to a running call; the exchange
// here releases the handle if nobody has yet, and only one of these paths can win it.
GSOCK_TCP::~GSOCK_TCP()
{
    Shutdown();
    if (!m_released.exchange(true))
        PortCloseSocket(m_handle);
}

bool GSOCK_TCP::Connect(const char* address, uint16_t port)
{
    RF rf("GSOCK_TCP::Connect");
    // A handle that has been adopted is never reset, so an object that has closed refuses a second
    // Connect.
    if (m_handle != INVALID_SOCKET)
        return false;
    const SOCKET socket = PortTcpConnect(address, port);
    if (socket == INVALID_SOCKET) {
        ReportSocketFailure("connect to", address, port);
        return false;
    }
    return Adopt(socket);
}

// The system socket is set to non-blocking here, and m_nonBlocking false then means calls wait by
// themselves. On failure the caller still owns the socket, and Accept closes it.
bool GSOCK_TCP::Adopt(SOCKET socket)
{
    RF rf("GSOCK_TCP::Adopt");
    // One socket per object: a closed connection is not opened again.
    if (socket == INVALID_SOCKET || m_handle != INVALID_SOCKET)
        return false;
    DWORD nonBlocking = 1;
    if (PortIoctlSocket(socket, FIONBIO, &nonBlocking) != 0)
        return false;
    char peer[64] = "";
    char local[64] = "";
    PortSocketAddress(socket, true, peer, sizeof peer);
    PortSocketAddress(socket, false, local, sizeof local);
    m_handle = socket;
    m_calls.store(0);
    m_closing.store(false);
    m_nonBlocking.store(false);
    m_released.store(false);
    AttachSocket(socket, peer, local);
    return true;
}

// The count goes up before closing is checked. CloseSocket therefore either sees a running call
// and leaves the release to it, or this call sees the close and backs out.
bool GSOCK_TCP::Enter()
{
    m_calls.fetch_add(1);
    if (m_closing.load() || m_released.load()) {
        Leave();
        return false;
    }
    return true;
}

void GSOCK_TCP::Leave()
{
    // The last error of the call outlives a release done here.
    const DWORD error = PortGetLastError();
    m_calls.fetch_sub(1);
    ReleaseIfUnused();
    PortSetLastError(error);
}

// The last call to leave after a close releases the handle; the exchange on m_released lets only
// one path among this, CloseSocket and the destructor close it.
void GSOCK_TCP::ReleaseIfUnused()
{
    if (m_closing.load() && m_calls.load() == 0 && !m_released.exchange(true))
        PortCloseSocket(m_handle);
}

// The argument is ignored and m_handle is closed. A deferred release returns 0, so Close reports
// success.
int GSOCK_TCP::CloseSocket(SOCKET socket)
{
    m_closing.store(true);
    // A call still running (it ends within one wait slice) releases it.
    if (m_calls.load() == 0 && !m_released.exchange(true))
        return PortCloseSocket(m_handle);
    return 0;
}

int GSOCK_TCP::ShutdownSocket(SOCKET socket, int how)
{
    if (!Enter()) {
        PortSetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    const int result = PortShutdownSocket(m_handle, how);
    Leave();
    return result;
}

int GSOCK_TCP::IoctlSocket(SOCKET socket, long command, DWORD* argument)
{
    if ((unsigned long)command == (unsigned long)FIONBIO && argument) {
        // The system socket stays non-blocking; the mode says whether the
        // calls wait.
        m_nonBlocking.store(*argument != 0);
        return 0;
    }
    if (!Enter()) {
        PortSetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    const int result = PortIoctlSocket(m_handle, command, argument);
    Leave();
    return result;
}

// Sends until all bytes have gone, waiting at most WAIT_SLICE each time and checking for a close
// between waits. When not waiting, a would-block returns the partial count, or an error if nothing
// was sent. A close during the send returns an error even after part was sent.
int GSOCK_TCP::SendBytes(SOCKET socket, const char* bytes, int length, int flags)
{
    if (!Enter()) {
        PortSetLastError(WSAESHUTDOWN);
        return SOCKET_ERROR;
    }
    int total = 0;
    bool failed = false;
    while (total < length) {
        if (m_closing.load()) {
            PortSetLastError(WSAESHUTDOWN);
            failed = true;
            break;
        }
        const int sent = PortSend(m_handle, bytes + total, length - total, flags);
        if (sent > 0) {
            total += sent;
            continue;
        }
        if (sent < 0 && PortSocketLastError() == WSAEWOULDBLOCK) {
            if (m_nonBlocking.load()) {
                failed = total == 0;
                break;
            }
            PortSocketWait(m_handle, true, WAIT_SLICE);
            continue;
        }
        failed = true;
        break;
    }
    Leave();
    return failed ? SOCKET_ERROR : total;
}

// A close looks like the peer's close, 0 bytes with error 0, so Read_Internal closes without
// logging. When not waiting, a would-block is returned to the caller as an error.
int GSOCK_TCP::ReceiveBytes(SOCKET socket, char* buffer, int length, int flags)
{
    if (!Enter()) {
        // Closed underneath the caller: as if the peer had closed.
        PortSetLastError(0);
        return 0;
    }
    int result;
    for (;;) {
        if (m_closing.load()) {
            PortSetLastError(0);
            result = 0;
            break;
        }
        result = PortRecv(m_handle, buffer, length, flags);
        if (result >= 0 || PortSocketLastError() != WSAEWOULDBLOCK || m_nonBlocking.load())
            break;
        PortSocketWait(m_handle, false, WAIT_SLICE);
    }
    Leave();
    return result;
}

// -------------------------------------------------------- GSOCK_LISTENER

GSOCK_LISTENER::GSOCK_LISTENER() : m_socket(INVALID_SOCKET), m_port(0) { PortSocketStartup(); }

GSOCK_LISTENER::~GSOCK_LISTENER() { Close(); }

// Any earlier listener is closed first; PortTcpListen fills m_port.
bool GSOCK_LISTENER::Listen(const char* address, uint16_t port, int backlog)
{
    RF rf("GSOCK_LISTENER::Listen");
    Close();
    m_socket = PortTcpListen(address, port, backlog, &m_port);
    if (m_socket == INVALID_SOCKET) {
        ReportSocketFailure("listen on", address, port);
        return false;
    }
    return true;
}

// Waits up to the given time for a connection. The new object owns the accepted socket and starts
// with a reference count of zero, so a GSOCK that takes it holds the first reference. If Adopt
// fails, the accepted socket is closed here.
GSOCK_TCP* GSOCK_LISTENER::Accept(uint32_t milliseconds)
{
    RF rf("GSOCK_LISTENER::Accept");
    if (m_socket == INVALID_SOCKET || PortSocketWait(m_socket, false, milliseconds) <= 0)
        return nullptr;
    const SOCKET socket = PortTcpAccept(m_socket);
    if (socket == INVALID_SOCKET)
        return nullptr;
    GSOCK_TCP* connection = new GSOCK_TCP;
    if (!connection->Adopt(socket)) {
        PortCloseSocket(socket);
        delete connection;
        return nullptr;
    }
    return connection;
}

void GSOCK_LISTENER::Close()
{
    if (m_socket != INVALID_SOCKET)
        PortCloseSocket(m_socket);
    m_socket = INVALID_SOCKET;
    m_port = 0;
}
