// The port layer's text conversions: 8-bit text to UTF-16 and back, for the
// wide system calls.
//
// Windows converts with MultiByteToWideChar / WideCharToMultiByte, flags 0
// (no default character).  POSIX has no ANSI code page: the narrow form is
// UTF-8, and both PORT_CP_ACP and PORT_CP_UTF8 name it.  The POSIX codec is
// the library's own and treats bad input as Windows does for CP_UTF8
// without flags, so nothing fails on it:
//   - UTF-8 to UTF-16: every ill-formed piece becomes one U+FFFD, where a
//     piece is the longest start of a well-formed sequence (a lead byte and
//     the continuation bytes that still fit it), or else one byte.  So an
//     overlong form (C0 80, E0 80 80), an encoded surrogate (ED A0 80), a
//     value above U+10FFFF (F4 90 80 80) and a stray continuation byte each
//     give one U+FFFD per byte, while a sequence cut short (E2 82 followed
//     by x) gives one U+FFFD for the bytes it had.  U+0000 is kept as any
//     other character; a BOM is kept as U+FEFF.
//   - UTF-16 to UTF-8: a surrogate that is not half of a high-low pair
//     becomes U+FFFD (EF BF BD).
// (Wine's own converter differs in two corners: it swallows a lead byte's
// first continuation byte when that byte already makes the form overlong,
// a surrogate or too large, and a sequence cut short by the end of the
// input swallows whatever is left.)
//
// This header brings in no system header: a wide character is the
// system's WCHAR, wchar_t on Windows and the 16-bit WCHAR of gwin.h on
// POSIX.
#pragma once

#include <stdint.h>

#if defined(_WIN32)
typedef wchar_t PORT_WCHAR;
#else
typedef uint16_t PORT_WCHAR;
#endif

// Code page numbers (the Windows values).
constexpr uint32_t PORT_CP_ACP = 0;  // the system's narrow form
constexpr uint32_t PORT_CP_UTF8 = 65001;

// Both calls follow their Windows namesakes:
//   length -1 (any negative length) converts up to and including the
//   terminating NUL, which is counted in the result; a positive length
//   converts exactly that many units, NULs included, and writes no
//   terminator;
//   room 0 stores nothing and returns the units the result needs;
//   otherwise the result is the units stored.
// Failure returns 0 with the thread's last error set:
//   ERROR_INVALID_PARAMETER    null text, length 0, room below
//                              0, null out with room, an unknown code page
//                              (POSIX knows 0 and 65001 only);
//   ERROR_INSUFFICIENT_BUFFER  the result does not fit room; the whole
//                              characters that fit have been stored.
// Fault seam: MULTI_BYTE_TO_WIDE_CHAR, WIDE_CHAR_TO_MULTI_BYTE.
int PortMultiByteToWideChar(uint32_t codePage, const char* text, int length, PORT_WCHAR* out, int room);
int PortWideCharToMultiByte(uint32_t codePage, const PORT_WCHAR* text, int length, char* out, int room);
