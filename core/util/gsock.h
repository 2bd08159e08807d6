// The socket layer: GSOCK_BASE, the core of one connected stream socket
// (a 16384-byte receive buffer, sends cut into 8000-byte chunks, line
// reading with a length guard, peeking, byte counters with a statistics
// line every 30 minutes, an optional byte-level trace of all traffic, and
// an inactivity watchdog GWATCH_DOG_GSOCK that closes a connection silent
// for longer than its time-out); GSOCK_BASE_REF, the reference that keeps
// a GSOCK_BASE alive while a call runs on it; GSOCK, the handle callers
// hold.
//
// The socket primitives (close, shutdown, mode switch, send, receive, the
// connection kind) are virtual operations of a derived class.  GSOCK_TCP
// is the one this library supplies: a TCP connection through the port
// layer (port/gport_socket.h), connected with Connect or taken from a
// GSOCK_LISTENER.
//
// Locking: Write, ReadLine and Opened take the send lock without waiting;
// a second caller fails at once (Opened then answers from the socket field
// alone).  Close and the counters take no lock: the watchdog may close a
// connection while another thread uses it, which then sees it closed.
// Timing (watchdog deadlines, the statistics interval) follows the tick
// count of gticksource.h.
#pragma once

#include <stdint.h>

#include <atomic>

#include "glock.h"
#include "gstring.h"
#include "gtime.h"
#include "gwatchdog.h"
#include "port/gport_socket.h"

class GSOCK_BASE;

// Cuts its connection when it expires, then waits an hour.
class GWATCH_DOG_GSOCK : public GWATCH_DOG {
public:
    GWATCH_DOG_GSOCK(uint32_t milliseconds, GSOCK_BASE* base);
    void Expire() override;

private:
    GSOCK_BASE* m_base;  // no reference held: the connection owns the dog
};

class GSOCK_BASE {
public:
    enum : int {
        RECEIVE_BUFFER_SIZE = 16384,
        SEND_CHUNK = 8000,
        TRACE_LINE_BYTES = 1000,
        STEP_READLINE = 4,
    };
    enum : uint32_t {
        STATISTICS_INTERVAL = 1800000,  // ms between statistics lines
        EXPIRED_REARM = 3600000,        // ms the watchdog waits after cutting
    };

    GSOCK_BASE();
    virtual ~GSOCK_BASE();

    GSOCK_BASE(const GSOCK_BASE&) = delete;
    GSOCK_BASE& operator=(const GSOCK_BASE&) = delete;

    // ------------------------------------------------- socket primitives
    // Supplied by the derived class; results and error codes (the port's
    // socket last error) as Winsock's.
    virtual int CloseSocket(SOCKET socket) = 0;
    virtual int ShutdownSocket(SOCKET socket, int how) = 0;
    virtual int IoctlSocket(SOCKET socket, long command, DWORD* argument) = 0;
    virtual int SendBytes(SOCKET socket, const char* bytes, int length, int flags) = 0;
    virtual int ReceiveBytes(SOCKET socket, char* buffer, int length, int flags) = 0;
    // 1 for a stream whose liveness is probed by a one-byte peek.
    virtual int ConnectionKind() = 0;

    // ------------------------------------------------------- operations
    bool Close();
    bool Opened();
    bool Opened_Internal();
    bool Write(const char* bytes, int length);
    bool Write(const char* text);
    // Moves up to size buffered bytes to buffer (filling the buffer from
    // the socket first when it is empty); size 0 only fills.
    bool Read_Internal(char* buffer, int size, int* got);
    // One line up to the terminator (not included; a CR before an LF
    // terminator removed, NUL bytes dropped).  More than maxLength bytes
    // before the terminator close the connection.
    bool ReadLine(GSTRING& line, char terminator, int maxLength);
    bool ReadLine_Internal(GSTRING& line, char terminator, int maxLength);
    // The buffered byte count after a non-blocking top-up; up to *size of
    // them copied to peek without consuming them.
    int DataAvailable_Internal(char* peek, int* size, bool refill);
    // 0 = no watchdog; else the connection is closed after that much
    // silence.
    void SetWatchdogTimeout(uint32_t milliseconds);

    // ------------------------------------------------------- the object
    void AddRef() { m_refCount.fetch_add(1); }
    // Deletes the object when the last reference goes.
    void Release();
    int32_t GetRefCount() const { return m_refCount.load(); }

    SOCKET GetSocket() const { return m_socket.load(); }
    bool IsOpen() const { return m_socket.load() != INVALID_SOCKET; }
    GSTRING GetPeerName() const;
    GSTRING GetLocalText() const;
    GSTRING GetLastConnection() const;
    uint64_t GetSent() const { return m_sent.load(); }
    uint64_t GetReceived() const { return m_received.load(); }
    int GetBuffered() const { return m_buffered.load(); }
    uint32_t GetWatchdogTimeout() const { return m_watchdogTimeout.load(); }
    GWATCH_DOG_GSOCK* GetWatchdog() const { return m_watchdog; }
    void SetTraceData(bool on) { m_traceData.store(on ? 1 : 0); }
    bool GetTraceData() const { return m_traceData.load() != 0; }
    int GetStep() const { return m_step.load(); }
    void SetStep(int step) { m_step.store(step); }
    int64_t GetPending() const { return m_pending.load(); }
    void SetPending(int64_t value) { m_pending.store(value); }
    GTimeTick GetOpenTime() const { return m_openTime; }

protected:
    // The derived class hands over a connected socket: the names, the open
    // time (local time now) and the statistics tick are set with it.
    void AttachSocket(SOCKET socket, const GSTRING& peerName, const GSTRING& localText);
    // For derived destructors, before their own members go: destroys the
    // watchdog (waiting for an expiry in progress) and closes the socket
    // through the derived primitives.
    void Shutdown();

private:
    friend class GWATCH_DOG_GSOCK;

    void Rearm();
    void CountAndCheck(std::atomic<uint64_t>& counter, int count);
    void TraceTraffic(const char* header, const char* continuation, const char* bytes, int count);
    bool Unlocked_Close();

    std::atomic<SOCKET> m_socket;
    GSTRING m_localText;
    GSTRING m_peerName;
    GSTRING m_lastConnection;
    mutable GCS m_namesLock;  // the three names: Close may empty them on another thread
    std::atomic<int64_t> m_pending;
    GCS_DEBUG m_sendLock;
    GTimeTick m_openTime;
    std::atomic<uint64_t> m_received;
    std::atomic<uint64_t> m_sent;
    std::atomic<uint32_t> m_statisticsTick;
    std::atomic<uint32_t> m_watchdogTimeout;
    GWATCH_DOG_GSOCK* m_watchdog;
    std::atomic<int> m_traceData;
    std::atomic<int> m_buffered;
    char* m_buffer;
    std::atomic<int32_t> m_refCount;
    std::atomic<int> m_step;
};

// One reference on a GSOCK_BASE for the life of the object.
class GSOCK_BASE_REF {
public:
    explicit GSOCK_BASE_REF(GSOCK_BASE* base);
    virtual ~GSOCK_BASE_REF();

    GSOCK_BASE_REF(const GSOCK_BASE_REF&) = delete;
    GSOCK_BASE_REF& operator=(const GSOCK_BASE_REF&) = delete;

    GSOCK_BASE* Get() const { return m_base; }
    GSOCK_BASE* operator->() const { return m_base; }

private:
    GSOCK_BASE* m_base;
};

// The handle callers hold: it keeps one reference on its connection, and
// each operation takes another for the length of the call.  Without a
// connection every operation fails.
class GSOCK {
public:
    explicit GSOCK(GSOCK_BASE* base = nullptr);
    virtual ~GSOCK();

    GSOCK(const GSOCK&) = delete;
    GSOCK& operator=(const GSOCK&) = delete;

    // Takes a reference on base (null detaches) and drops the old one.
    void SetBase(GSOCK_BASE* base);
    GSOCK_BASE* GetBase() const { return m_base; }

    bool Close();
    bool Opened();
    bool Write(const char* bytes, int length);
    bool Write(const char* text);
    // Runs with the connection's step set to 4.
    bool ReadLine(GSTRING& line, char terminator, int maxLength);
    void SetWatchdogTimeout(uint32_t milliseconds);
    // Formats with the library's printf rules and writes the text.
    bool printf(const char* format, ...);

private:
    GSOCK_BASE* m_base;
};

// A TCP connection through the port layer.  Its socket is non-blocking
// underneath; blocking calls wait on it in slices, so that a Close from
// another thread (the watchdog) ends them within one slice, and the socket
// is released only when no call is using it any more, so that no call can
// reach a descriptor the system has handed out again.
class GSOCK_TCP : public GSOCK_BASE {
public:
    enum : uint32_t { WAIT_SLICE = 100 };  // ms

    GSOCK_TCP();
    ~GSOCK_TCP() override;

    // Connects to a numeric IPv4 address; false (reported) on failure.
    bool Connect(const char* address, uint16_t port);
    // Takes a connected socket (from GSOCK_LISTENER::Accept).
    bool Adopt(SOCKET socket);

    int CloseSocket(SOCKET socket) override;
    int ShutdownSocket(SOCKET socket, int how) override;
    int IoctlSocket(SOCKET socket, long command, DWORD* argument) override;
    int SendBytes(SOCKET socket, const char* bytes, int length, int flags) override;
    int ReceiveBytes(SOCKET socket, char* buffer, int length, int flags) override;
    int ConnectionKind() override { return 1; }

private:
    bool Enter();
    void Leave();
    void ReleaseIfUnused();

    SOCKET m_handle;
    std::atomic<int> m_calls;
    std::atomic<bool> m_closing;
    std::atomic<bool> m_released;
    std::atomic<bool> m_nonBlocking;  // the mode callers asked for
};

// A listening TCP socket.
class GSOCK_LISTENER {
public:
    GSOCK_LISTENER();
    virtual ~GSOCK_LISTENER();

    GSOCK_LISTENER(const GSOCK_LISTENER&) = delete;
    GSOCK_LISTENER& operator=(const GSOCK_LISTENER&) = delete;

    // Listens on a numeric IPv4 address; port 0 picks a free port.
    bool Listen(const char* address, uint16_t port, int backlog);
    uint16_t GetPort() const { return m_port; }
    // Waits up to milliseconds for a connection: a new connection without
    // references (hand it to a GSOCK), or null.
    GSOCK_TCP* Accept(uint32_t milliseconds);
    void Close();

private:
    SOCKET m_socket;
    uint16_t m_port;
};
