// Stream sockets (gport_socket.h).
#if !defined(_WIN32)
// Before the port header: the system declares MSG_PEEK itself.
#include <sys/socket.h>
#endif

#include "port/gport_socket.h"

#include <stdio.h>
#include <string.h>

#include "port/internal.h"

#if defined(_WIN32)
#include "win32/socket.inc"
#else
#include "posix/socket.inc"
#endif
