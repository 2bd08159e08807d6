// Member inflation and the console progress bar of the self-extractor.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Inflates source, a gzip file named "<target>.obk", into <target>.
// Non-gzip input is copied unchanged (the gzip reader passes it through).
// The source is removed only after a complete inflation and only when
// deleteSource is set.  Returns true when the whole stream was inflated.
bool GZIP_Decompress(const char* source, bool deleteSource);

// The outcome of an in-memory inflation.
enum GZIP_RESULT {
    GZIP_OK = 0,
    GZIP_DAMAGED = 1,      // not a sound stream (the gzip reader's negative result)
    GZIP_TRUNCATED = 2,    // the stream ends early (the reader's Z_BUF_ERROR)
    GZIP_SINK_FAILED = 3,  // the sink refused the bytes (a failed write)
    GZIP_TOO_LARGE = 4,    // more than the limit would come out
    GZIP_NO_MEMORY = 5,
};

// Receives inflated bytes in order; false stops the inflation.
typedef bool (*GZIP_SINK)(void* context, const void* data, size_t size);

// Inflates a member held in memory with exactly the gzip file reader's
// reading of it: data without the gzip magic passes unchanged, gzip
// streams back to back are inflated one after the other, and bytes after
// a stream that do not start another one are ignored.  The zlib state and
// a 256 KiB buffer are kept between calls.
class GZIP_INFLATER {
public:
    GZIP_INFLATER();
    ~GZIP_INFLATER();
    GZIP_INFLATER(const GZIP_INFLATER&) = delete;
    GZIP_INFLATER& operator=(const GZIP_INFLATER&) = delete;

    // Returns a GZIP_RESULT; limit caps the inflated size.
    int Inflate(const void* data, size_t size, GZIP_SINK sink, void* context, uint64_t limit = UINT64_MAX);

private:
    enum { BUFFER_SIZE = 256 * 1024 };
    void* m_stream;  // z_stream
    unsigned char* m_buffer;
};

// A 50-mark bar on standard error.  A total of 0 draws nothing at all.
class CONSOLE_PROGRESS_BAR {
public:
    explicit CONSOLE_PROGRESS_BAR(int64_t total, FILE* out = stderr);
    ~CONSOLE_PROGRESS_BAR();

    CONSOLE_PROGRESS_BAR(const CONSOLE_PROGRESS_BAR&) = delete;
    CONSOLE_PROGRESS_BAR& operator=(const CONSOLE_PROGRESS_BAR&) = delete;

    // Adds count to the done total and draws the marks now due.
    void Step(int64_t count);
    // Starts a fresh frame and draws all marks due so far.
    void Redraw();

    int32_t Marks() const { return m_marks; }

private:
    void Frame();
    void Mark();

    int64_t m_total;
    int64_t m_done;
    int32_t m_marks;
    FILE* m_out;
};
