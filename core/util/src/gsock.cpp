/*
 * Runs one socket connection for the rest of the program, with a receive buffer that reads, line
 * reads and availability checks all share. GSOCK_BASE does the buffering, tracing, byte counting
 * and closing, and sends every socket call through its own SendBytes, ReceiveBytes, IoctlSocket,
 * ShutdownSocket and CloseSocket methods, which GSOCK_TCP implements. A GWATCH_DOG_GSOCK is
 * rearmed after each transfer and closes the connection when it expires. GSOCK is a counted
 * handle: each of its calls pins the base with a GSOCK_BASE_REF for the length of the call. Close
 * can come from any thread, and the exchange on m_socket lets exactly one caller release the
 * socket.
 */
#include "gsock.h"

#include <stdarg.h>
#include <string.h>

#include <string>

#include "debug.h"
#include "gticksource.h"
#include "rf.h"
#include "snprintf.h"

namespace {

const char* const MODULE = "GSOCK";
const char* const DOG_MODULE = "GWATCH_DOG_GSOCK";

// The statistics tick is a 32-bit tick count, compared by its difference.
uint32_t Tick32() { return uint32_t(GTickSourceNow()); }

// The socket as traces print it: INVALID_SOCKET is -1.
long SocketNumber(SOCKET socket) { return long(intptr_t(socket)); }

// The text comes from the port layer's message for the code and is cut to fit the 512-byte buffer.
GSTRING SocketErrorText(int code)
{
    char text[512];
    PortSocketErrorText(code, text, sizeof text);
    return GSTRING(text);
}

// One byte of the traffic trace.
void RenderByte(std::string& line, unsigned char byte)
{
    // CR, LF and backslash become escapes so each trace stays on one line and a real backslash
    // cannot be mistaken for an escape; other bytes below 0x20 print as a backslash and three
    // decimal digits (byte 7 prints "\007"), and all other bytes go through unchanged.
    if (byte == '\r') {
        line += "\\r";
    } else if (byte == '\n') {
        line += "\\n";
    } else if (byte == '\\') {
        line += "\\\\";
    } else if (byte < 0x20) {
        char code[8];
        GSnprintf(code, sizeof code, "\\%03u", unsigned(byte));
        line += code;
    } else {
        line += char(byte);
    }
}

}  // namespace

// ------------------------------------------------------ GWATCH_DOG_GSOCK

GWATCH_DOG_GSOCK::GWATCH_DOG_GSOCK(uint32_t milliseconds, GSOCK_BASE* base) : GWATCH_DOG(milliseconds), m_base(base) {}

// Runs when no transfer has rearmed the dog within its timeout. A base that had a connection which
// is now closed only gets a warning; otherwise the socket, step and peer are traced and the
// connection is closed. A base that was never attached still has "none" as its last connection, so
// it takes the close branch, where Close has no socket to release.
void GWATCH_DOG_GSOCK::Expire()
{
    RF rf("GWATCH_DOG_GSOCK::Expire");
    GSTRING text;
    const GSTRING last = m_base->GetLastConnection();
    if (!m_base->IsOpen() && last != "none") {
        text.Format("SOCKET Expired. Socket already closed. Last connection was=%s\r\n",
                    static_cast<const char*>(last));
        DebugWarning(__FILE__, __LINE__, DOG_MODULE, text);
    } else {
        const GSTRING peer = m_base->GetPeerName();
        text.Format("%ld SOCKET Expired. base step=%ld. Terminating connection to %s\r\n",
                    SocketNumber(m_base->GetSocket()), long(m_base->GetStep()), static_cast<const char*>(peer));
        DebugTrace(__FILE__, __LINE__, DOG_MODULE, text);
        m_base->Close();
    }
    // The dog is set again in both branches, so it keeps firing every EXPIRED_REARM until
    // something rearms it or removes it.
    Set(GSOCK_BASE::EXPIRED_REARM);
}

// ------------------------------------------------------------ GSOCK_BASE

GSOCK_BASE::GSOCK_BASE()
    : m_socket(INVALID_SOCKET), m_lastConnection("none"), m_pending(0), m_received(0), m_sent(0),
      m_statisticsTick(Tick32()), m_watchdogTimeout(0), m_watchdog(nullptr), m_traceData(0), m_buffered(0),
      m_buffer(new char[RECEIVE_BUFFER_SIZE]), m_refCount(0), m_step(0)
{
}

GSOCK_BASE::~GSOCK_BASE()
{
    // A derived class has closed its socket in Shutdown; the dog may still
    // be here when it did not.
    delete m_watchdog;
    m_watchdog = nullptr;
    delete[] m_buffer;
}

void GSOCK_BASE::Shutdown()
{
    // The dog goes first: its removal waits for an expiry in progress, which
    // may still be closing this connection.
    delete m_watchdog;
    m_watchdog = nullptr;
    Close();
}

// fetch_sub returns the count from before the decrement, so only the caller that takes it from 1
// to 0 deletes the object.
void GSOCK_BASE::Release()
{
    if (m_refCount.fetch_sub(1) == 1)
        delete this;
}

// Names, open time, statistics tick and buffer count are all set before the socket is stored. The
// connection therefore only looks open once its state is ready. The last connection keeps the peer
// after Close empties m_peerName, and Expire relies on that.
void GSOCK_BASE::AttachSocket(SOCKET socket, const GSTRING& peerName, const GSTRING& localText)
{
    {
        GCS_LOCK_DBG hold(m_namesLock);
        m_peerName = peerName;
        m_localText = localText;
        m_lastConnection = peerName;
    }
    m_openTime = GTimeTick::LocalTime();
    m_statisticsTick.store(Tick32());
    m_buffered.store(0);
    m_socket.store(socket);
}

// The name getters return copies taken under m_namesLock, because Close may empty the names while
// another thread is reading them.
GSTRING GSOCK_BASE::GetPeerName() const
{
    GCS_LOCK_DBG hold(m_namesLock);
    return m_peerName;
}

GSTRING GSOCK_BASE::GetLocalText() const
{
    GCS_LOCK_DBG hold(m_namesLock);
    return m_localText;
}

GSTRING GSOCK_BASE::GetLastConnection() const
{
    GCS_LOCK_DBG hold(m_namesLock);
    return m_lastConnection;
}

// Restarts the dog's countdown with the current timeout; with no dog yet created it does nothing.
void GSOCK_BASE::Rearm()
{
    if (m_watchdog)
        m_watchdog->Set(m_watchdogTimeout.load());
}

// A zero timeout creates no dog, but an existing dog is set to 0, the same value Close uses when
// it closes a connection.
void GSOCK_BASE::SetWatchdogTimeout(uint32_t milliseconds)
{
    RF rf("GSOCK_BASE::SetWatchdogTimeout");
    m_watchdogTimeout.store(milliseconds);
    if (milliseconds || m_watchdog) {
        if (!m_watchdog)
            m_watchdog = new GWATCH_DOG_GSOCK(milliseconds, this);
        m_watchdog->Set(milliseconds);
    }
}

// Adds the count, then writes at most one statistics trace per STATISTICS_INTERVAL ticks. The
// difference is taken in uint32_t so the tick can wrap: a last tick of 0xFFFFFFF0 and a current
// one of 0x10 give 0x20.
void GSOCK_BASE::CountAndCheck(std::atomic<uint64_t>& counter, int count)
{
    counter.fetch_add(uint64_t(count));
    const uint32_t now = Tick32();
    if (uint32_t(now - m_statisticsTick.load()) > STATISTICS_INTERVAL) {
        GSTRING text;
        const GSTRING peer = GetPeerName();
        text.Format("[%ld] Stats for %s sent=%Ld received=%Ld\r\n", SocketNumber(m_socket.load()),
                    static_cast<const char*>(peer), (long long)m_sent.load(), (long long)m_received.load());
        DebugTrace(__FILE__, __LINE__, MODULE, text);
        m_statisticsTick.store(now);
    }
}

// The header format takes socket, peer and byte count, while the continuation format takes only
// socket and peer. Each line holds TRACE_LINE_BYTES bytes of input, however long their escapes
// are. With 1000, as the loop's comment has it, 2500 bytes print as lines of 1000, 1000 and 500.
void GSOCK_BASE::TraceTraffic(const char* header, const char* continuation, const char* bytes, int count)
{
    const GSTRING peer = GetPeerName();
    const long socket = SocketNumber(m_socket.load());
    char head[256];
    GSnprintf(head, sizeof head, header, socket, static_cast<const char*>(peer), long(count));
    std::string line = head;
    for (int i = 0; i < count; ++i) {
        // A new line after every 1000th byte that is followed by more.
        if (i > 0 && i % TRACE_LINE_BYTES == 0) {
            DebugTrace(__FILE__, __LINE__, MODULE, line.c_str());
            GSnprintf(head, sizeof head, continuation, socket, static_cast<const char*>(peer));
            line = head;
        }
        RenderByte(line, (unsigned char)bytes[i]);
    }
    DebugTrace(__FILE__, __LINE__, MODULE, line.c_str());
}

// Names are cleared on every call, but the statistics trace, disarming the dog and the system
// close happen only for the caller that got a valid socket from the exchange. A repeated Close
// returns true. The sent and received totals are only reported, never reset.
bool GSOCK_BASE::Close()
{
    RF rf("GSOCK_BASE::Close");
    // Only one caller takes the socket out of the field, so a close by the
    // watchdog and one by the owner never both release it.
    const SOCKET socket = m_socket.exchange(INVALID_SOCKET);
    GSTRING peer;
    {
        GCS_LOCK_DBG hold(m_namesLock);
        peer = m_peerName;
        m_peerName.Empty();
        m_localText.Empty();
    }
    if (socket != INVALID_SOCKET) {
        GSTRING text;
        const GTimeTick active = GTimeTick::LocalTime() - m_openTime;
        text.Format("Stats for %s: sent=%Ld received=%Ld Closing. Active %ld seconds", static_cast<const char*>(peer),
                    (long long)m_sent.load(), (long long)m_received.load(), long(active.Value() / 1000));
        DebugTrace(__FILE__, __LINE__, MODULE, text);
    }
    // These resets run even when the socket was already gone, so every Close leaves tracing off
    // and the buffers empty.
    m_traceData.store(0);
    m_pending.store(0);
    m_statisticsTick.store(Tick32());
    if (socket != INVALID_SOCKET) {
        if (m_watchdog)
            m_watchdog->Set(0);
        // The result of the shutdown is ignored; only the close decides the return value.
        ShutdownSocket(socket, SD_BOTH);
        if (CloseSocket(socket) != 0) {
            m_buffered.store(0);
            const long hresult = DebugHresultFromWin32((unsigned long)PortSocketLastError());
            if (hresult < 0)
                DebugFunctionFailed(__FILE__, __LINE__, MODULE, hresult, "closesocket()");
            return false;
        }
    }
    m_buffered.store(0);
    return true;
}

// A null text writes zero bytes: no send is made and the call returns true.
bool GSOCK_BASE::Write(const char* text) { return Write(text, text ? int(strlen(text)) : 0); }

// Sends under m_sendLock in pieces of at most SEND_CHUNK, moving forward by what each send
// reports, so a short send is simply followed by another. Any send of 0 or fewer bytes closes the
// connection and returns false, and bytes already sent stay sent. The whole buffer is traced only
// after every byte has gone.
bool GSOCK_BASE::Write(const char* bytes, int length)
{
    RF rf("GSOCK_BASE::Write");
    GCS_DEBUG_LOCKER cslock(m_sendLock);
    if (!cslock.Succeeded()) {
        DebugAssert(__FILE__, __LINE__, MODULE, "cslock.Succeeded()");
        return false;
    }
    Rearm();
    for (int done = 0; done < length;) {
        const int chunk = length - done < SEND_CHUNK ? length - done : SEND_CHUNK;
        const int sent = SendBytes(m_socket.load(), bytes + done, chunk, 0);
        if (sent <= 0) {
            // The error is read before Opened_Internal, whose own socket calls would overwrite it.
            // The error is only logged while the connection still looks open, so a send that fails
            // because of a close elsewhere stays quiet.
            const int error = PortSocketLastError();
            if (Opened_Internal()) {
                GSTRING text;
                text.Format("Error in %s: Unable to send data: %ld, %s\r\n", RFGetCurrentFunction(), long(error),
                            static_cast<const char*>(SocketErrorText(error)));
                DebugTrace(__FILE__, __LINE__, MODULE, text);
            }
            Close();
            return false;
        }
        done += sent;
        Rearm();
        CountAndCheck(m_sent, sent);
    }
    if (m_traceData.load())
        TraceTraffic("SEND(%ld,%s,%ld) ", "SEND(%ld,%s) ", bytes, length);
    return true;
}

// The shared buffer is refilled only when it is empty; then up to size bytes are copied out and
// the rest is moved to the front. For example, with 100 buffered and size 30, 30 bytes are copied
// and 70 stay. A receive of 0 means the peer closed: the connection is closed without a log entry
// and false is returned.
bool GSOCK_BASE::Read_Internal(char* buffer, int size, int* got)
{
    RF rf("GSOCK_BASE::Read_Internal");
    if (got)
        *got = 0;
    const SOCKET socket = m_socket.load();
    if (socket == INVALID_SOCKET)
        return false;
    if (m_buffered.load() == 0) {
        const int count = ReceiveBytes(socket, m_buffer, RECEIVE_BUFFER_SIZE, 0);
        if (count <= 0) {
            const int error = count < 0 ? PortSocketLastError() : 0;
            if (error != 0 && Opened_Internal()) {
                GSTRING text;
                text.Format("Error in %s: Unable to receive data: %ld, %s\r\n", RFGetCurrentFunction(), long(error),
                            static_cast<const char*>(SocketErrorText(error)));
                DebugTrace(__FILE__, __LINE__, MODULE, text);
            }
            Close();
            return false;
        }
        m_buffered.store(count);
        CountAndCheck(m_received, count);
        if (m_traceData.load())
            TraceTraffic("[RECV(%ld,%s,%ld) ", "[RECV(%ld,%s) ", m_buffer, count);
    }
    const int buffered = m_buffered.load();
    // A negative size copies nothing. Size 0 with a null buffer is how ReadLine_Internal just
    // fills the buffer.
    const int moved = size < buffered ? (size > 0 ? size : 0) : buffered;
    if (moved > 0) {
        memcpy(buffer, m_buffer, size_t(moved));
        memmove(m_buffer, m_buffer + moved, size_t(buffered - moved));
        m_buffered.store(buffered - moved);
    }
    if (got)
        *got = moved;
    Rearm();
    return true;
}

// Holds m_sendLock, so line reads and writes through this object never interleave; if the lock
// fails, the line comes back empty with false.
bool GSOCK_BASE::ReadLine(GSTRING& line, char terminator, int maxLength)
{
    RF rf("GSOCK_BASE::ReadLine");
    GCS_DEBUG_LOCKER cslock(m_sendLock);
    if (!cslock.Succeeded()) {
        line.Empty();
        return false;
    }
    return ReadLine_Internal(line, terminator, maxLength);
}

// Gathers bytes up to the terminator, which is consumed; bytes after it stay buffered. With '\n' a
// trailing CR is removed, so "abc\r\n" gives "abc". Each byte that is neither the terminator nor
// NUL uses one unit of maxLength, across refills. With maxLength 3, the CR in "abc\r\n" is the
// fourth byte and the connection is closed. A failed read returns false with the line empty.
bool GSOCK_BASE::ReadLine_Internal(GSTRING& line, char terminator, int maxLength)
{
    RF rf("GSOCK_BASE::ReadLine_Internal");
    Rearm();
    line.Empty();
    // The line is gathered with its length known: appending to the string
    // would measure it again for every piece.
    std::string gathered;
    gathered.reserve(
        size_t(maxLength + 1 < RECEIVE_BUFFER_SIZE ? (maxLength + 1 > 0 ? maxLength + 1 : 0) : RECEIVE_BUFFER_SIZE));
    int left = maxLength;
    for (;;) {
        if (!Read_Internal(nullptr, 0, nullptr))
            return false;
        const int buffered = m_buffered.load();
        int start = 0;  // first byte not yet appended
        for (int i = 0; i < buffered; ++i) {
            const char c = m_buffer[i];
            if (c == terminator) {
                gathered.append(m_buffer + start, size_t(i - start));
                if (terminator == '\n' && !gathered.empty() && gathered.back() == '\r')
                    gathered.pop_back();
                memmove(m_buffer, m_buffer + i + 1, size_t(buffered - i - 1));
                m_buffered.store(buffered - i - 1);
                line = gathered.c_str();
                return true;
            }
            if (c == 0) {
                // Dropped, and not counted against the length.
                gathered.append(m_buffer + start, size_t(i - start));
                start = i + 1;
                continue;
            }
            if (--left < 0) {
                GSTRING text;
                text.Format("Possible DOS attack from ip: %s\r\n", static_cast<const char*>(GetPeerName()));
                DebugError(__FILE__, __LINE__, MODULE, text);
                Close();
                return false;
            }
        }
        // No terminator in this fill: keep all of it and empty the buffer so the next
        // Read_Internal receives more.
        gathered.append(m_buffer + start, size_t(buffered - start));
        m_buffered.store(0);
    }
}

// Returns the number of buffered bytes. It receives without waiting when the buffer is empty, or
// when refill is asked and there is room. *size is the most to copy into peek on input and the
// count copied on output: with 40 buffered and *size 100, 40 bytes are copied and *size becomes
// 40. Would-block returns what is already held. A receive of 0 or an error closes the connection,
// and only errors other than a reset are traced.
int GSOCK_BASE::DataAvailable_Internal(char* peek, int* size, bool refill)
{
    RF rf("GSOCK_BASE::DataAvailable_Internal");
    const SOCKET socket = m_socket.load();
    if (socket == INVALID_SOCKET) {
        if (size)
            *size = 0;
        return 0;
    }
    // A full buffer has no room to refill: a receive of 0 bytes would read
    // as the peer's close.
    if (m_buffered.load() == 0 || (refill && m_buffered.load() < RECEIVE_BUFFER_SIZE)) {
        const int buffered = m_buffered.load();
        DWORD mode = 1;
        IoctlSocket(socket, FIONBIO, &mode);
        const int count = ReceiveBytes(socket, m_buffer + buffered, RECEIVE_BUFFER_SIZE - buffered, 0);
        // The error is read before the mode is restored, because that call could change the last
        // error.
        const int error = count < 0 ? PortSocketLastError() : 0;
        mode = 0;
        IoctlSocket(socket, FIONBIO, &mode);
        if (count == 0) {
            Close();
            if (size)
                *size = 0;
            return 0;
        }
        if (count < 0) {
            if (error == WSAEWOULDBLOCK) {
                if (size)
                    *size = buffered;
                if (m_traceData.load())
                    TraceTraffic("[RECV1(%ld,%s,%ld) ", "[RECV1(%ld,%s) ", m_buffer, buffered);
                return buffered;
            }
            if (error != WSAECONNRESET) {
                GSTRING text;
                text.Format("[%ld] %s: DataAvailable returned error %ld\r\n", SocketNumber(socket),
                            static_cast<const char*>(GetPeerName()), long(error));
                DebugTrace(__FILE__, __LINE__, MODULE, text);
            }
            Close();
            if (size)
                *size = 0;
            return 0;
        }
        // Only received data rearms the dog; a would-block does not.
        Rearm();
        m_buffered.store(buffered + count);
        CountAndCheck(m_received, count);
        if (m_traceData.load())
            TraceTraffic("[RECV2(%ld,%s,%ld) ", "[RECV2(%ld,%s) ", m_buffer, buffered + count);
    }
    const int buffered = m_buffered.load();
    if (size) {
        if (*size > buffered)
            *size = buffered;
        if (peek && *size > 0)
            memcpy(peek, m_buffer, size_t(*size));
    }
    return buffered;
}

// Checks first without the lock. If the lock cannot be taken, it reports only whether a socket is
// set, so it never probes while another call holds the connection.
bool GSOCK_BASE::Opened()
{
    RF rf("GSOCK_BASE::Opened");
    if (!IsOpen())
        return false;
    GCS_DEBUG_LOCKER cslock(m_sendLock);
    if (!cslock.Succeeded())
        return IsOpen();
    return Opened_Internal();
}

// For ConnectionKind 1, buffered data counts as open; otherwise a one-byte peek that does not wait
// decides it, and the byte stays in the socket. Data or would-block means open, while a peer close
// or any other error closes. Other kinds use DataAvailable_Internal, which may pull data into the
// buffer or close, and IsOpen reports the result.
bool GSOCK_BASE::Opened_Internal()
{
    RF rf("GSOCK_BASE::Opened_Internal");
    const SOCKET socket = m_socket.load();
    if (socket == INVALID_SOCKET)
        return false;
    if (ConnectionKind() == 1) {
        if (m_buffered.load() > 0)
            return true;
        char byte;
        DWORD mode = 1;
        IoctlSocket(socket, FIONBIO, &mode);
        const int count = ReceiveBytes(socket, &byte, 1, MSG_PEEK);
        const int error = count < 0 ? PortSocketLastError() : 0;
        mode = 0;
        IoctlSocket(socket, FIONBIO, &mode);
        if (count > 0 || (count < 0 && error == WSAEWOULDBLOCK))
            return true;
        Close();
        return false;
    }
    DataAvailable_Internal(nullptr, nullptr, false);
    return IsOpen();
}

// ---------------------------------------------------------- GSOCK_BASE_REF

GSOCK_BASE_REF::GSOCK_BASE_REF(GSOCK_BASE* base) : m_base(base)
{
    // Holds a reference for its lifetime, so the base lives through the call even if the GSOCK is
    // given another base meanwhile; null is accepted.
    if (m_base)
        m_base->AddRef();
}

GSOCK_BASE_REF::~GSOCK_BASE_REF()
{
    if (m_base)
        m_base->Release();
}

// ------------------------------------------------------------------ GSOCK

GSOCK::GSOCK(GSOCK_BASE* base) : m_base(base)
{
    if (m_base)
        m_base->AddRef();
}

GSOCK::~GSOCK() { SetBase(nullptr); }

// The new base is referenced before the old one is released, so setting the same base again takes
// its count from 1 to 2 and back to 1 instead of deleting it.
void GSOCK::SetBase(GSOCK_BASE* base)
{
    if (base)
        base->AddRef();
    GSOCK_BASE* old = m_base;
    m_base = base;
    if (old)
        old->Release();
}

// Each forwarding call pins the base for its length; with no base the result is false.
bool GSOCK::Close()
{
    GSOCK_BASE_REF ref(m_base);
    return ref.Get() && ref->Close();
}

bool GSOCK::Opened()
{
    GSOCK_BASE_REF ref(m_base);
    return ref.Get() && ref->Opened();
}

bool GSOCK::Write(const char* bytes, int length)
{
    GSOCK_BASE_REF ref(m_base);
    return ref.Get() && ref->Write(bytes, length);
}

bool GSOCK::Write(const char* text)
{
    GSOCK_BASE_REF ref(m_base);
    return ref.Get() && ref->Write(text);
}

bool GSOCK::ReadLine(GSTRING& line, char terminator, int maxLength)
{
    GSOCK_BASE_REF ref(m_base);
    if (!ref.Get()) {
        line.Empty();
        return false;
    }
    // The step is visible in the watchdog's trace while the read is waiting, and is reset to 0
    // afterwards.
    ref->SetStep(GSOCK_BASE::STEP_READLINE);
    const bool ok = ref->ReadLine(line, terminator, maxLength);
    ref->SetStep(0);
    return ok;
}

void GSOCK::SetWatchdogTimeout(uint32_t milliseconds)
{
    GSOCK_BASE_REF ref(m_base);
    if (ref.Get())
        ref->SetWatchdogTimeout(milliseconds);
}

// The formatted text is written with the length GetData reports, not measured again.
bool GSOCK::printf(const char* format, ...)
{
    RF rf("GSOCK::printf");
    GSTRING text;
    va_list args;
    va_start(args, format);
    text.vFormat(format, args);
    va_end(args);
    const char* bytes = nullptr;
    int length = 0;
    text.GetData(bytes, length);
    return Write(bytes, length);
}
