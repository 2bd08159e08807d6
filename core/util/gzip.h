// Member inflation and the console progress bar of the self-extractor.
#pragma once

#include <stdint.h>
#include <stdio.h>

// Inflates source, a gzip file named "<target>.obk", into <target>.
// Non-gzip input is copied unchanged (the gzip reader passes it through).
// The source is removed only after a complete inflation and only when
// deleteSource is set.  Returns true when the whole stream was inflated.
bool GZIP_Decompress(const char* source, bool deleteSource);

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
