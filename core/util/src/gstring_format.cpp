// GSTRING's formatting members, built on the library's bounded formatter.
#include "debug.h"
#include "gstring.h"
#include "platform.h"
#include "rf.h"
#include "snprintf.h"

namespace {

// The first pass formats on the stack; results near this size grow by
// doubling up to the limit.
const int FIRST_PASS_SIZE = 16384;
const int LARGEST_SIZE = 10000000;

}  // namespace

int GSTRING::vasprintf(GSTRING& target, const char* format, va_list args)
{
    char first[FIRST_PASS_SIZE];
    va_list pass;
    va_copy(pass, args);
    int size = FIRST_PASS_SIZE;
    int count = GVsnprintf(first, (size_t)size, format, pass);
    va_end(pass);
    if (count < size - 4) {
        char* buffer = target.GetBuffer(count + 1);
        if (buffer)
            ::memcpy(buffer, first, (size_t)count + 1);
        return count;
    }

    DebugWarning(
        __FILE__, __LINE__, "vasprintf",
        "should not use vasprintf with a result that exceeds 16Kbyte. Append your strings instead. Check code.");
    // The passes go into a string of their own, handed to the target at the
    // end: the format and the arguments may point into the target's text.
    GSTRING result;
    while (count >= size - 4) {
        size *= 2;
        if (size > LARGEST_SIZE) {
            DebugError(__FILE__, __LINE__, "vasprintf", "vasprintf has a max of 10Megs");
            break;
        }
        char* buffer = result.GetBuffer(size);
        if (!buffer)
            break;
        va_copy(pass, args);
        count = GVsnprintf(buffer, (size_t)size, format, pass);
        va_end(pass);
    }
    if (result.m_blocks > 0) {
        target.Adopt(result.m_string, result.m_blocks);
        result.m_string = __stbuf;
        result.m_blocks = 0;
    } else {
        target.Empty();
    }
    return count;
}

GSTRING& GSTRING::vFormat(const char* format, va_list args)
{
    RF rf("GSTRING::vFormat");
    // vasprintf keeps the old text alive until the result is complete, so a
    // string may be formatted with its own text as the format (or argument)
    // without a copy.
    bool failed = !format;  // no format: nothing to run, same recovery
    try {
        try {
            if (format)
                vasprintf(*this, format, args);
        }
        catch (...) {
            GTraceCaughtException(__FILE__, __LINE__);
            throw;
        }
    }
    catch (...) {
        failed = true;
    }
    if (failed) {
        GSTRING text("Error: vasnprintf failed on: ");
        text += format ? format : "(null)";
        *this = text;
        DebugError(__FILE__, __LINE__, "GSTRING", text);
    }
    return *this;
}

GSTRING& GSTRING::Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vFormat(format, args);
    va_end(args);
    return *this;
}

GSTRING GSTRING::Sprintf(const char* format, ...)
{
    GSTRING result;
    va_list args;
    va_start(args, format);
    result.vFormat(format, args);
    va_end(args);
    return result;
}

GSTRING GSTRING::FromLong(int32_t value, int width, bool zeroFill)
{
    const long number = value;
    if (!width)
        return Sprintf("%ld", number);
    return Sprintf(zeroFill ? "%0*ld" : "%*ld", width, number);
}

GSTRING GSTRING::FromInt64(int64_t value, int width, bool zeroFill)
{
    long long wide = value;
    if (!width)
        return Sprintf("%Ld", wide);
    return Sprintf(zeroFill ? "%0*Ld" : "%*Ld", width, wide);
}

GSTRING GSTRING::FromHex(uint32_t value, int width, bool zeroFill, bool upperCase)
{
    const unsigned long number = value;
    if (!width)
        return Sprintf(upperCase ? "%lX" : "%lx", number);
    if (upperCase)
        return Sprintf(zeroFill ? "%0*lX" : "%*lX", width, number);
    return Sprintf(zeroFill ? "%0*lx" : "%*lx", width, number);
}

GSTRING GSTRING::FromDouble(double value, int width, int precision)
{
    // Any negative precision means none.
    if (!width)
        return precision < 0 ? Sprintf("%lf", value) : Sprintf("%.*lf", precision, value);
    return precision < 0 ? Sprintf("%*lf", width, value) : Sprintf("%*.*lf", width, precision, value);
}
