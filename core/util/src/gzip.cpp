// GZIP_Decompress and CONSOLE_PROGRESS_BAR.
#include "gzip.h"

#include <string.h>
#include <zlib.h>

#include <memory>
#include <new>
#include <string>

#include "debug.h"
#include "gutil.h"
#include "platform.h"
#include "port/gport.h"
#include "rf.h"

namespace {

// Module name passed with every report this file makes through Report.
const char MODULE[] = "DECOMPRESS";
// Bytes moved per gzread and fwrite in GZIP_Decompress, held in one heap buffer per call.
constexpr unsigned TRANSFER_SIZE = 100000;

// On non-Windows builds the path goes through PortNativePath into a 4096-byte buffer; when that
// call fails the path is returned as given.
std::string Native(const std::string& path)
{
#if defined(_WIN32)
    return path;
#else
    std::string native(path);
    char buffer[4096];
    if (PortNativePath(path.c_str(), buffer, sizeof buffer))
        native = buffer;
    return native;
#endif
}

// Compares five characters, terminator included, so only an exact ".obk" in any letter case
// matches: ".OBK" passes, ".obkx" fails at the fifth character. It stops at the first mismatch, so
// it reads no further than a shorter string's terminator.
bool IsObkExtension(const char* extension)
{
    static const char OBK[] = ".obk";
    for (int i = 0; i < 5; ++i) {
        char c = extension[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c + ('a' - 'A'));
        if (c != OBK[i])
            return false;
    }
    return true;
}

// The caller passes its own line; the file is always this one and the module always MODULE.
void Report(long line, void (*level)(const char*, long, const char*, const char*), const std::string& text)
{
    level(__FILE__, line, MODULE, text.c_str());
}

// Deletion without deferral: a file that stays is reported (module "DEL").
void Delete(const std::string& path) { GDeleteFileEx(GSTRING(path.c_str()), false); }

void TracePlain(const char* file, long line, const char* module, const char* message)
{
    DebugTrace(file, line, module, message, false);
}

}  // namespace

bool GZIP_Decompress(const char* source, bool deleteSource)
{
    RF rf("GZIP_Decompress");
    const char* dot = strrchr(source, '.');
    if (!dot || !IsObkExtension(dot)) {
        Report(__LINE__, DebugError, std::string("Invalid filename, expecting '.obk' extention on file: ") + source);
        return false;
    }
    // The output path is the source with its last extension cut off: "data/x.obk" becomes
    // "data/x".
    const std::string target(source, size_t(dot - source));

    // Declared outside both try blocks so the outer handler can close whatever is still open.
    gzFile reader = nullptr;
    FILE* writer = nullptr;
    try {
        try {
            // Only the gzip side goes through Native; the target path goes to PortOpenStream
            // unchanged.
            reader = gzopen(Native(source).c_str(), "rb");
            if (!reader) {
                Report(__LINE__, TracePlain, std::string("gzopen failed to open: ") + source);
                return false;
            }
            writer = PortOpenStream(target.c_str(), "wb");
            if (!writer) {
                gzclose(reader);
                reader = nullptr;
                Report(__LINE__, TracePlain, "Unable to open: " + target);
                return false;
            }
            std::unique_ptr<char[]> buffer(new char[TRANSFER_SIZE]);
            for (;;) {
                int n = gzread(reader, buffer.get(), TRANSFER_SIZE);
                // A read error closes both streams before the partial output is deleted and the
                // failure is reported.
                if (n < 0) {
                    fclose(writer);
                    writer = nullptr;
                    gzclose(reader);
                    reader = nullptr;
                    Delete(target);
                    Report(__LINE__, TracePlain, "gzread return " + std::to_string(n) + " for file: " + target);
                    return false;
                }
                if (n == 0) {
                    // The gzip reader returns 0 at a premature end too and
                    // tells it only through its error state (Z_BUF_ERROR):
                    // a member cut short is a failed inflation.
                    int state = Z_OK;
                    gzerror(reader, &state);
                    if (state != Z_OK && state != Z_STREAM_END) {
                        fclose(writer);
                        writer = nullptr;
                        gzclose(reader);
                        reader = nullptr;
                        Delete(target);
                        Report(__LINE__, TracePlain, "gzread return " + std::to_string(state) + " for file: " + target);
                        return false;
                    }
                    // A close that fails to flush the last bytes is a short write too.
                    bool flushed = fclose(writer) == 0;
                    writer = nullptr;
                    gzclose(reader);
                    reader = nullptr;
                    if (!flushed) {
                        Delete(target);
                        Report(__LINE__, TracePlain, "failed to write to file: " + target);
                        return false;
                    }
                    // The source is removed only after the whole output has been written and
                    // closed.
                    if (deleteSource)
                        Delete(source);
                    return true;
                }
                // A short write counts as failure; the partial output is removed.
                if (fwrite(buffer.get(), 1, size_t(n), writer) < size_t(n)) {
                    fclose(writer);
                    writer = nullptr;
                    gzclose(reader);
                    reader = nullptr;
                    Delete(target);
                    Report(__LINE__, TracePlain, "failed to write to file: " + target);
                    return false;
                }
            }
        }
        catch (...) {
            // Traces the exception, then rethrows so the outer handler does the cleanup.
            GTraceCaughtException(__FILE__, __LINE__);
            throw;
        }
    }
    catch (...) {
        // Only handles still set are closed. The target is deleted even if it was never created.
        if (writer)
            fclose(writer);
        if (reader)
            gzclose(reader);
        Delete(target);
        Report(__LINE__, DebugError, "An exception occured on decompression of: " + target);
        return false;
    }
}

// ---------------------------------------------------------------------------

GZIP_INFLATER::GZIP_INFLATER() : m_stream(nullptr), m_buffer(nullptr) {}

// The z_stream needs inflateEnd before it is freed.
GZIP_INFLATER::~GZIP_INFLATER()
{
    if (m_stream) {
        inflateEnd(static_cast<z_stream*>(m_stream));
        delete static_cast<z_stream*>(m_stream);
    }
    delete[] m_buffer;
}

// Decompresses one in-memory buffer and hands the output to sink in pieces of at most BUFFER_SIZE.
// limit caps the total output. The stream and buffer are allocated on first use and reused on
// later calls.
int GZIP_INFLATER::Inflate(const void* data, size_t size, GZIP_SINK sink, void* context, uint64_t limit)
{
    RF rf("GZIP_INFLATER::Inflate");
    const unsigned char* in = static_cast<const unsigned char*>(data);
    // Like the gzip reader: data without the gzip magic passes unchanged.
    if (size < 2 || in[0] != 0x1F || in[1] != 0x8B) {
        // Data that is not gzip is passed through whole, and limit applies to its raw size. An
        // empty buffer returns GZIP_OK without calling sink.
        if (size > limit)
            return GZIP_TOO_LARGE;
        return !size || sink(context, in, size) ? GZIP_OK : GZIP_SINK_FAILED;
    }
    if (!m_buffer) {
        m_buffer = new (std::nothrow) unsigned char[BUFFER_SIZE];
        if (!m_buffer)
            return GZIP_NO_MEMORY;
    }
    z_stream* z = static_cast<z_stream*>(m_stream);
    if (!z) {
        z = new (std::nothrow) z_stream;
        if (!z)
            return GZIP_NO_MEMORY;
        memset(z, 0, sizeof *z);
        // 16 added to MAX_WBITS makes zlib expect a gzip wrapper with the largest window.
        if (inflateInit2(z, 16 + MAX_WBITS) != Z_OK) {
            delete z;
            return GZIP_NO_MEMORY;
        }
        m_stream = z;
    } else if (inflateReset(z) != Z_OK)
        return GZIP_DAMAGED;

    size_t at = 0;
    uint64_t produced = 0;
    for (;;) {
        const size_t left = size - at;
        z->next_in = const_cast<Bytef*>(in + at);
        // avail_in is a uInt, so each pass offers at most 0x40000000 bytes and the loop offers the
        // rest later.
        z->avail_in = uInt(left > 0x40000000u ? 0x40000000u : left);
        const uInt offered = z->avail_in;
        z->next_out = m_buffer;
        z->avail_out = BUFFER_SIZE;
        const int status = inflate(z, Z_NO_FLUSH);
        const size_t out = BUFFER_SIZE - z->avail_out;
        // at advances only by the bytes inflate consumed.
        at += offered - z->avail_in;
        produced += out;
        // The total is checked before this chunk reaches sink, so output beyond limit is never
        // delivered. Earlier chunks already have been.
        if (produced > limit)
            return GZIP_TOO_LARGE;
        if (out && !sink(context, m_buffer, out))
            return GZIP_SINK_FAILED;
        if (status == Z_STREAM_END) {
            // Another gzip stream may follow; other bytes are ignored.
            if (size - at >= 2 && in[at] == 0x1F && in[at + 1] == 0x8B) {
                if (inflateReset(z) != Z_OK)
                    return GZIP_DAMAGED;
                continue;
            }
            return GZIP_OK;
        }
        if (status == Z_MEM_ERROR)
            return GZIP_NO_MEMORY;
        // Z_BUF_ERROR means no progress was possible on this pass. It is not fatal here, and the
        // check below decides whether to stop.
        if (status != Z_OK && status != Z_BUF_ERROR)
            return GZIP_DAMAGED;
        // No output, no input consumed and no input left to offer: the stream ended before its end
        // marker.
        if (!out && offered == z->avail_in && at == size)
            return GZIP_TRUNCATED;  // what the gzip reader reports as Z_BUF_ERROR
    }
}

// ---------------------------------------------------------------------------

CONSOLE_PROGRESS_BAR::CONSOLE_PROGRESS_BAR(int64_t total, FILE* out) : m_total(total), m_done(0), m_marks(0), m_out(out)
{
    // With a zero total nothing is ever drawn, and Step, Redraw and the destructor write nothing
    // either.
    if (m_total)
        Frame();
}

CONSOLE_PROGRESS_BAR::~CONSOLE_PROGRESS_BAR()
{
    if (m_total)
        fputs("\r\n", m_out);
}

// Draws the empty bar, then a carriage return and "[" put the cursor on its first blank, so each
// Mark overwrites one space.
void CONSOLE_PROGRESS_BAR::Frame() { fputs("[                                                  ]\r[", m_out); }

void CONSOLE_PROGRESS_BAR::Mark()
{
#if defined(_WIN32)
    fputc(0xFE, m_out);  // the filled square of code pages 437 and 850
#else
    // The same square in the terminal's encoding: U+25A0 in UTF-8, else '#'.
    static const bool utf8 = [] {
        char value[128];
        for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            // The first of these variables that is set decides, even without UTF-8 in it: LC_ALL=C
            // gives '#' whatever LANG says. The answer is worked out once per process.
            if (PortGetEnvironmentVariable(name, value, sizeof value)) {
                // Upper-casing lets "utf-8" and "utf8" match too.
                for (char* c = value; *c; ++c)
                    if (*c >= 'a' && *c <= 'z')
                        *c = char(*c - 32);
                return strstr(value, "UTF-8") || strstr(value, "UTF8");
            }
        }
        return false;
    }();
    fputs(utf8 ? "\xE2\x96\xA0" : "#", m_out);
#endif
}

void CONSOLE_PROGRESS_BAR::Step(int64_t count)
{
    if (!m_total)
        return;
    m_done += count;
    double percent = double(m_done) * 100.0 / double(m_total);
    // Halves away from zero, then capped at 100 %.
    int64_t rounded = percent < 0 ? -int64_t(-percent + 0.5) : int64_t(percent + 0.5);
    if (rounded > 100)
        rounded = 100;
    // One mark per 2 %, at most 50.
    int32_t due = int32_t(rounded / 2);
    if (due > 50)
        due = 50;
    while (m_marks < due) {
        Mark();
        ++m_marks;
    }
    // m_marks follows due even when due fell, for example after a negative count. Marks already
    // printed stay on screen.
    m_marks = due;
    fflush(m_out);
}

// Draws a fresh frame and replays the whole count through Step, so the bar shows the same fill as
// before.
void CONSOLE_PROGRESS_BAR::Redraw()
{
    m_marks = 0;
    if (m_total)
        Frame();
    int64_t done = m_done;
    m_done = 0;
    Step(done);
}
