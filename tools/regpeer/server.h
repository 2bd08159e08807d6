// The connection loop of regpeer: accepts connections on a listener and
// serves each on a thread of its own with RegPeerAnswer.
//
// Bounds: at most maxConnections are served at once.  The idle limit
// counts from the moment a connection starts waiting for a request line
// (and from the start of each reply), not from its last byte: a client
// that drips a line byte by byte is cut as one that sends nothing.  When
// every place is taken, a new connection is still served: the connection
// that has waited longest for its request is dropped for it.  A thread
// that cannot be started is a refused connection (closed at once).  Time
// is read through the library's tick source (gticksource.h).
#pragma once

#include <stdint.h>

#include <atomic>
#include <list>
#include <memory>

#include "gsock.h"

// Writes one line of the log: a mark ("+ ", "> ", "- ", "! ") and a text.
typedef void (*REGPEER_LOG)(const char* mark, const char* text);

struct REGPEER_CONNECTION;

class REGPEER_SERVER {
public:
    REGPEER_SERVER(GSOCK_LISTENER& listener, unsigned long maxConnections, uint32_t idleMilliseconds, REGPEER_LOG log);
    // Closes every connection and waits for its thread.
    ~REGPEER_SERVER();

    REGPEER_SERVER(const REGPEER_SERVER&) = delete;
    REGPEER_SERVER& operator=(const REGPEER_SERVER&) = delete;

    // One pass: forgets connections that ended, cuts those past the idle
    // limit, and accepts one connection (waiting up to milliseconds).
    void Poll(uint32_t milliseconds);
    // Connections being served.
    size_t Live() const { return m_live.size(); }
    // Connections refused because no thread could be started for them,
    // and connections dropped to make room, so far.
    unsigned long Refused() const { return m_refused; }
    unsigned long Dropped() const { return m_dropped; }

private:
    void Reap();
    void CloseAll();

    GSOCK_LISTENER& m_listener;
    unsigned long m_maxConnections;
    uint32_t m_idleMilliseconds;
    REGPEER_LOG m_log;
    std::list<std::unique_ptr<REGPEER_CONNECTION>> m_live;
    unsigned long m_refused = 0;
    unsigned long m_dropped = 0;
};
