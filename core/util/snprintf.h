// GSnprintf / GVsnprintf: the library's own bounded printf engine.
//
// Every message of the library is formatted here rather than by the C
// runtime, so that a text reads the same on every target.  The engine keeps
// no state, allocates nothing (numbers are converted on the stack, at most
// about 2.5 KB of it for a floating-point conversion) and may run on any
// number of threads at once.
//
// Storing and result:
//   - size counts the terminating NUL: at most size-1 characters are stored
//     and a NUL always follows them (size 1 stores only the NUL, size 0
//     stores nothing at all).
//   - The result is the number of characters stored, NOT the length the full
//     text would have had (unlike C's snprintf).
//   - With a null buffer nothing is stored and the result is the full length.
//   - GVsnprintf works on its own copy of args, so a caller may format the
//     same list again (a growing formatter retries with a larger buffer).
//
// Syntax: %[flags][width][.precision][length]conversion
//   flags      - + space # 0, any order, repeated
//   width      digits, or * (next int; negative = left-justify)
//   precision  . digits (a lone . is 0), or .* (next int; negative = 0)
//   length     h (accepted, no effect), l (long), ll or L (64-bit integer);
//              e f g always read a double (%lf is %f), c an int, s a char*
//   conversion d i u o x X p c s n % e E f g G
//
// Where the engine differs from the C library on purpose:
//   - An unknown conversion prints the % alone and formatting resumes right
//     after it, so "%q" prints "%q" and "%zu" prints "%zu"; no argument is
//     taken for it, not even for a * in its width or precision.  Cast size_t
//     and friends and use the listed lengths.
//   - h has no effect (%hd of 70000 prints 70000); hh, z, j, t and I64 are
//     unknown conversions.
//   - %p prints exactly the pointer's own width in upper-case hexadecimal,
//     zero-filled, and ignores flags and width: 8 digits on the 32-bit
//     Windows build, 16 on 64-bit Linux.  A null pointer prints zeros.
//   - The 0 flag pads integer conversions with zeros even when a precision is
//     given (%08.3d of 5 is 00000005); it is ignored for c, s and %.
//   - An integer precision pads the digits, and the value 0 always has its
//     digit (%.0d of 0 prints 0).
//   - A negative precision from .* means 0, not "no precision".
//   - %s with a null pointer prints (null), cut to the precision like any
//     other text.
//   - %n always stores an int, whatever the length modifier.
//   - %#g drops trailing zeros like %g and only makes sure a point is shown
//     (after the mantissa: 3. and 1.e+10).
//   - Infinity and not-a-number print inf / nan (INF / NAN for E and G), with
//     a leading - when the sign bit is set; the + and space flags and the 0
//     flag do not apply to them, the width does.
//
// Length l: on the 32-bit Windows build long is 32 bits; on 64-bit Linux it
// is 64 bits.  An l argument is always read as long (va_arg(args, long)), so
// a caller that passes a long is right on both targets.  The digit limits of
// o and x follow the width of what was read: 11 octal / 8 hexadecimal digits
// for a 32-bit value, 22 / 16 for a 64-bit one, so %lx of -1L prints eight f
// on Windows and sixteen on Linux.  A 32-bit value meant for every target
// should use no length (int / unsigned).
//
// e, f and g digits are correctly rounded (ties to even on exact halves), for
// any precision and magnitude, without the C runtime's conversion routines.
//
// No printf format attribute: the engine accepts forms (%Ld, unknown
// conversions printed as text) that the compiler's printf check rejects.
#pragma once

#include <stdarg.h>
#include <stddef.h>

int GSnprintf(char* buffer, size_t size, const char* format, ...);
int GVsnprintf(char* buffer, size_t size, const char* format, va_list args);
