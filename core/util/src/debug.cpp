// The trace log.  Texts are built on the stack and handed to the installed
// text sink; with none installed they are dropped.
#include "debug.h"

#include <string.h>

#include "port/gport.h"
#include "rf.h"

namespace {

TRACE_TEXT_SINK g_traceText = nullptr;

// Appends with truncation; the buffer always stays terminated.
struct LINE {
    char text[8192];
    size_t length = 0;

    LINE() { text[0] = 0; }
    LINE& operator<<(const char* piece)
    {
        while (*piece && length + 1 < sizeof text)
            text[length++] = *piece++;
        text[length] = 0;
        return *this;
    }
    LINE& operator<<(long value)
    {
        char digits[24];
        int n = 0;
        unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
        do {
            digits[n++] = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude);
        if (value < 0)
            digits[n++] = '-';
        char ordered[24];
        for (int i = 0; i < n; ++i)
            ordered[i] = digits[n - 1 - i];
        ordered[n] = 0;
        return *this << ordered;
    }
};

void Timestamp(char* buffer)
{
    PORT_LOCALTIME now;
    PortGetLocalTime(&now);
    int fields[6] = {now.year, now.month, now.day, now.hour, now.minute, now.second};
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    const char separators[6] = {'-', '-', ' ', ':', ':', 0};
    char* at = buffer;
    for (int i = 0; i < 6; ++i) {
        for (int digit = widths[i] - 1; digit >= 0; --digit) {
            int divisor = 1;
            for (int k = 0; k < digit; ++k)
                divisor *= 10;
            *at++ = char('0' + fields[i] / divisor % 10);
        }
        if (separators[i])
            *at++ = separators[i];
    }
    *at = 0;
}

void Emit(const char* file, long line, const char* module, const char* prefix, const char* message,
          const char* suffix, const char* level)
{
    if (!g_traceText)
        return;
    char stamp[64];
    Timestamp(stamp);
    LINE out;
    if (level)
        out << level << " in " << RFGetCurrentFunction() << ": ";
    out << "[" << module << "][" << stamp << "][" << file << "@" << line << "] " << prefix << message << suffix;
    if (level)
        out << "\r\n" << RFGetCallChain();
    out << "\r\n";
    g_traceText(out.text);
}

}  // namespace

void DebugSetTraceText(TRACE_TEXT_SINK sink) { g_traceText = sink; }

void DebugTrace(const char* file, long line, const char* module, const char* message, bool banner)
{
    Emit(file, line, module, banner ? "***** " : "", message, banner ? " *****" : "", nullptr);
}

void DebugTraceInfo(const char* file, long line, const char* module, const char* message)
{
    Emit(file, line, module, "", message, "", nullptr);
}

void DebugWarning(const char* file, long line, const char* module, const char* message)
{
    Emit(file, line, module, "", message, "", "Warning");
}

void DebugError(const char* file, long line, const char* module, const char* message)
{
    Emit(file, line, module, "", message, "", "Error");
}

void DebugCritical(const char* file, long line, long code, const char* module, const char* message)
{
    LINE prefix;
    prefix << "CRITICAL:" << code << ":";
    Emit(file, line, module, prefix.text, message, "", "Error");
}

void DebugAssert(const char* file, long line, const char* module, const char* expression)
{
    Emit(file, line, module, "", expression, "", "Assertion");
}

void DebugFunctionFailed(const char* file, long line, const char* module, long code, const char* call)
{
    Emit(file, line, module, "", call, "", "Error");
}

void RFStackObjectCreated(const void*) {}
void RFStackObjectDestroyed(const void*) {}
const char* RFGetCurrentFunction() { return ""; }
const char* RFGetCallChain() { return ""; }
