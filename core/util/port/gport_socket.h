// Stream sockets of the port layer, in the Winsock vocabulary on both
// targets: SOCKET handles, INVALID_SOCKET, and the WSAE* error numbers as
// the thread's last error (on Windows WSAGetLastError is GetLastError; on
// POSIX errno is mapped to the WSAE* numbers in one table, an unmapped one
// becoming PORT_ERRNO_BASE | errno).  Only numeric IPv4 addresses are
// used: there is no name resolution.
#pragma once

#include <stdint.h>

#include "port/gwin.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
typedef uintptr_t SOCKET;
#define INVALID_SOCKET ((SOCKET)(~(uintptr_t)0))
#define SOCKET_ERROR (-1)
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2
#define FIONBIO 0x8004667EL
#ifndef MSG_PEEK  // the port's own source sees the system's (the same value)
#define MSG_PEEK 0x2
#endif

#define WSAEINTR 10004L
#define WSAEBADF 10009L
#define WSAEACCES 10013L
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAEMFILE 10024L
#define WSAEWOULDBLOCK 10035L
#define WSAEINPROGRESS 10036L
#define WSAEALREADY 10037L
#define WSAENOTSOCK 10038L
#define WSAEMSGSIZE 10040L
#define WSAEPROTONOSUPPORT 10043L
#define WSAEOPNOTSUPP 10045L
#define WSAEAFNOSUPPORT 10047L
#define WSAEADDRINUSE 10048L
#define WSAEADDRNOTAVAIL 10049L
#define WSAENETDOWN 10050L
#define WSAENETUNREACH 10051L
#define WSAECONNABORTED 10053L
#define WSAECONNRESET 10054L
#define WSAENOBUFS 10055L
#define WSAEISCONN 10056L
#define WSAENOTCONN 10057L
#define WSAESHUTDOWN 10058L
#define WSAETIMEDOUT 10060L
#define WSAECONNREFUSED 10061L
#define WSAEHOSTUNREACH 10065L
#endif

// WSAStartup (version 2.2) once per process; later calls only answer.
bool PortSocketStartup();
// WSAGetLastError: the thread's last error after a socket call.
int PortSocketLastError();

// The calls of a connected stream socket; results and errors as Winsock's.
// Seams of the fault table (gport.h): "send", "recv", "closesocket" (the
// socket is still released).
int PortCloseSocket(SOCKET socket);
int PortShutdownSocket(SOCKET socket, int how);
// FIONBIO with 1 (non-blocking) or 0 (blocking); no other command.
int PortIoctlSocket(SOCKET socket, long command, DWORD* argument);
// POSIX sends never raise SIGPIPE: a closed peer is an error result.
int PortSend(SOCKET socket, const char* bytes, int length, int flags);
int PortRecv(SOCKET socket, char* buffer, int length, int flags);
// Waits until the socket can be read (or written, with write set) or has
// failed: 1 ready, 0 when the time ran out, -1 on error.
int PortSocketWait(SOCKET socket, bool write, DWORD milliseconds);

// A listening TCP socket on address:port (port 0 picks a free one, given
// back in *bound); INVALID_SOCKET on failure.
SOCKET PortTcpListen(const char* address, uint16_t port, int backlog, uint16_t* bound);
// The next pending connection of a listener, INVALID_SOCKET when none is
// waiting (WSAEWOULDBLOCK) or on failure.  The listener is non-blocking.
SOCKET PortTcpAccept(SOCKET listener);
// A TCP connection to address:port; INVALID_SOCKET on failure.
SOCKET PortTcpConnect(const char* address, uint16_t port);
// "a.b.c.d:port" of the socket's own end, or of its peer; false on failure.
bool PortSocketAddress(SOCKET socket, bool peer, char* text, int size);
// The system's text of a socket error (the Windows English texts on POSIX);
// the length stored, 0 when there is none.
DWORD PortSocketErrorText(int code, char* buffer, DWORD size);
