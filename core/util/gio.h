// GIO: the library's sequential I/O interface.  Every operation returns a
// bool and reports its anomalies through the trace log; none throws.
//
// The virtual operations keep a fixed slot order (destructor first, then
// as declared below); implementations override them in the same order.
// Positions and distances are signed 32-bit, sizes and counts unsigned.
#pragma once

#include <stdint.h>

class GSTRING;

class GIO {
public:
    virtual ~GIO();

    virtual bool OpenForRead(const GSTRING& name) = 0;
    virtual bool OpenForWrite(const GSTRING& name) = 0;
    virtual bool OpenForReadWrite(const GSTRING& name, bool create) = 0;
    virtual bool Opened() = 0;
    virtual bool Close() = 0;
    // Absolute position from the start.
    virtual bool Goto(int32_t position) = 0;
    // Relative move.
    virtual bool Skip(int32_t distance) = 0;
    virtual bool Tell(uint32_t& position) = 0;
    // Position relative to the end (distance 0: the end itself).
    virtual bool GotoFromEnd(int32_t distance) = 0;
    // Reads exactly count bytes; a short read is a failure.
    virtual bool Read(void* buffer, uint32_t count) = 0;
    // The next text line (CR LF, LF or a lone CR ends it), without its end.
    virtual bool ReadLine(GSTRING& line) = 0;
    // The line that ends at the current position; not every device can go
    // backwards: this one asserts and fails.
    virtual bool ReadLineBackwards(GSTRING& line);
    virtual bool Write(const GSTRING& text) = 0;
    virtual bool Write(const char* text) = 0;
    // Writes exactly count bytes; a short write is a failure.
    virtual bool Write(const void* buffer, uint32_t count) = 0;
    // Nothing is kept back by the devices of this library: always true.
    virtual bool Flush();
    virtual bool Size(uint32_t& size) = 0;
    // Truncates or extends to size; the position stays at the new end.
    virtual bool SetFileSize(int32_t size) = 0;

    // Formats with the library's formatter and writes the text.
    bool Printf(const char* format, ...);
};
