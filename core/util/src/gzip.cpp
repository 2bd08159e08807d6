// GZIP_Decompress and CONSOLE_PROGRESS_BAR.
#include "gzip.h"

#include <string.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "debug.h"
#include "gutil.h"
#include "port/gport.h"
#include "rf.h"

namespace {

const char MODULE[] = "DECOMPRESS";
constexpr unsigned TRANSFER_SIZE = 100000;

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
    const std::string target(source, size_t(dot - source));

    gzFile reader = nullptr;
    FILE* writer = nullptr;
    try {
        try {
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
                    if (deleteSource)
                        Delete(source);
                    return true;
                }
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
            DebugTraceInfo(__FILE__, __LINE__, MODULE, "Exception caught, class is unknown");
            throw;
        }
    }
    catch (...) {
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

CONSOLE_PROGRESS_BAR::CONSOLE_PROGRESS_BAR(int64_t total, FILE* out)
    : m_total(total), m_done(0), m_marks(0), m_out(out)
{
    if (m_total)
        Frame();
}

CONSOLE_PROGRESS_BAR::~CONSOLE_PROGRESS_BAR()
{
    if (m_total)
        fputs("\r\n", m_out);
}

void CONSOLE_PROGRESS_BAR::Frame()
{
    fputs("[                                                  ]\r[", m_out);
}

void CONSOLE_PROGRESS_BAR::Mark()
{
#if defined(_WIN32)
    fputc(0xFE, m_out);  // the filled square of code pages 437 and 850
#else
    // The same square in the terminal's encoding: U+25A0 in UTF-8, else '#'.
    static const bool utf8 = [] {
        char value[128];
        for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            if (PortGetEnvironmentVariable(name, value, sizeof value)) {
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
    int32_t due = int32_t(rounded / 2);
    if (due > 50)
        due = 50;
    while (m_marks < due) {
        Mark();
        ++m_marks;
    }
    m_marks = due;
    fflush(m_out);
}

void CONSOLE_PROGRESS_BAR::Redraw()
{
    m_marks = 0;
    if (m_total)
        Frame();
    int64_t done = m_done;
    m_done = 0;
    Step(done);
}
