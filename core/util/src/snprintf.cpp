// The printf engine behind GSnprintf and GVsnprintf.
//
// One pass over the format: plain text is copied in runs, each conversion is
// turned into a field (prefix, pieces of text or zeros) and the field is
// written through the store rule.  Numbers are converted on the stack; the
// floating-point digits come from the exact binary value (see GDECIMAL).
#include "snprintf.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "debug.h"

namespace {

// %p prints the pointer's own width: 8 digits on the 32-bit Windows build,
// 16 on 64-bit Linux.  The one place that knows about the difference.
const int kPointerDigits = int(sizeof(void*) * 2);

// The exact decimal expansion of a double has at most 767 significant digits.
const int kMaxDigits = 800;

const char kDigitPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                           "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                           "8081828384858687888990919293949596979899";

// ---------------------------------------------------------------------------
// Output cursor: a character is stored only while the cursor is below the end
// bound and only stored characters are counted; with no buffer nothing is
// stored and everything is counted.

class GOUT {
public:
    GOUT(char* buffer, size_t size) : m_buffer(buffer), m_limit(buffer ? (size ? size - 1 : 0) : SIZE_MAX), m_count(0)
    {
    }

    void Write(const char* text, size_t length)
    {
        size_t room = m_limit - m_count;
        if (length > room)
            length = room;
        if (m_buffer)
            memcpy(m_buffer + m_count, text, length);
        m_count += length;
    }
    void Fill(char c, size_t length)
    {
        size_t room = m_limit - m_count;
        if (length > room)
            length = room;
        if (m_buffer)
            memset(m_buffer + m_count, c, length);
        m_count += length;
    }
    void Put(char c) { Write(&c, 1); }
    size_t Count() const { return m_count; }
    int Result() const { return m_count > size_t(INT_MAX) ? INT_MAX : int(m_count); }
    void Terminate(size_t size)
    {
        if (m_buffer && size)
            m_buffer[m_count] = 0;
    }

private:
    char* m_buffer;
    size_t m_limit;  // characters that may be stored (size - 1)
    size_t m_count;
};

// ---------------------------------------------------------------------------
// One conversion: flags, width, precision, length and character.

struct GCONVERSION {
    bool m_left = false;
    bool m_plus = false;
    bool m_space = false;
    bool m_alt = false;
    bool m_zero = false;
    bool m_widthStar = false;
    bool m_precisionStar = false;
    int m_width = 0;
    int m_precision = -1;  // -1: none given
    char m_length = 0;     // 0, 'h', 'l' or 'q' (64-bit: ll and L)
    char m_conversion = 0;
};

int ParseNumber(const char*& at)
{
    int value = 0;
    while (*at >= '0' && *at <= '9') {
        int digit = *at++ - '0';
        value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
    }
    return value;
}

// Reads one conversion after its '%' without taking any argument; false
// for an unknown conversion character.
bool ParseConversion(const char*& at, GCONVERSION& conv)
{
    for (;; ++at) {
        switch (*at) {
        case '-': conv.m_left = true; continue;
        case '+': conv.m_plus = true; continue;
        case ' ': conv.m_space = true; continue;
        case '#': conv.m_alt = true; continue;
        case '0': conv.m_zero = true; continue;
        }
        break;
    }
    if (*at == '*') {
        conv.m_widthStar = true;
        ++at;
    } else {
        conv.m_width = ParseNumber(at);
    }
    if (*at == '.') {
        ++at;
        if (*at == '*') {
            conv.m_precisionStar = true;
            ++at;
        } else {
            conv.m_precision = ParseNumber(at);
        }
    }
    if (*at == 'h') {
        conv.m_length = 'h';
        ++at;
    } else if (*at == 'l') {
        ++at;
        conv.m_length = 'l';
        if (*at == 'l') {
            conv.m_length = 'q';
            ++at;
        }
    } else if (*at == 'L') {
        conv.m_length = 'q';
        ++at;
    }
    conv.m_conversion = *at;
    switch (*at) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
    case 'p':
    case 'c':
    case 's':
    case 'n':
    case '%':
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G': ++at; return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// A field: an optional prefix (sign, 0x, octal 0) followed by pieces, each a
// run of text or of zeros.  Zero fill goes between prefix and pieces.

struct GPIECE {
    const char* m_text;  // null: m_length zeros
    size_t m_length;
};

struct GFIELD {
    char m_prefix[2];
    int m_prefixLength = 0;
    GPIECE m_pieces[8];
    int m_pieceCount = 0;
    bool m_zeroFill = false;  // the 0 flag applies to this field

    void Prefix(char c) { m_prefix[m_prefixLength++] = c; }
    void Text(const char* text, size_t length)
    {
        if (length)
            m_pieces[m_pieceCount++] = GPIECE{text, length};
    }
    void Zeros(size_t length)
    {
        if (length)
            m_pieces[m_pieceCount++] = GPIECE{nullptr, length};
    }
};

void Emit(GOUT& out, const GCONVERSION& conv, const GFIELD& field)
{
    size_t length = size_t(field.m_prefixLength);
    for (int i = 0; i < field.m_pieceCount; ++i)
        length += field.m_pieces[i].m_length;
    size_t fill = size_t(conv.m_width) > length ? size_t(conv.m_width) - length : 0;
    bool zeros = field.m_zeroFill && conv.m_zero && !conv.m_left;
    if (!conv.m_left && !zeros)
        out.Fill(' ', fill);
    out.Write(field.m_prefix, size_t(field.m_prefixLength));
    if (zeros)
        out.Fill('0', fill);
    for (int i = 0; i < field.m_pieceCount; ++i) {
        const GPIECE& piece = field.m_pieces[i];
        if (piece.m_text)
            out.Write(piece.m_text, piece.m_length);
        else
            out.Fill('0', piece.m_length);
    }
    if (conv.m_left)
        out.Fill(' ', fill);
}

// ---------------------------------------------------------------------------
// Integers.

// Writes the decimal digits of value so that they end at `end`; returns the
// first digit.  64-bit values are split in 9-digit blocks so that the 32-bit
// build divides a 64-bit value only once per block.
char* DecimalDigits(uint64_t value, char* end)
{
    char* at = end;
    while (value > 0xffffffffu) {
        uint64_t quotient = value / 1000000000u;
        uint32_t block = uint32_t(value - quotient * 1000000000u);
        for (int i = 0; i < 9; ++i) {
            *--at = char('0' + block % 10);
            block /= 10;
        }
        value = quotient;
    }
    uint32_t small = uint32_t(value);
    while (small >= 100) {
        uint32_t pair = small % 100;
        small /= 100;
        at -= 2;
        memcpy(at, kDigitPairs + 2 * pair, 2);
    }
    if (small >= 10) {
        at -= 2;
        memcpy(at, kDigitPairs + 2 * small, 2);
    } else {
        *--at = char('0' + small);
    }
    return at;
}

char* RadixDigits(uint64_t value, char* end, unsigned shift, const char* alphabet)
{
    char* at = end;
    unsigned mask = (1u << shift) - 1;
    do {
        *--at = alphabet[unsigned(value) & mask];
        value >>= shift;
    } while (value);
    return at;
}

const char kLowerHex[] = "0123456789abcdef";
const char kUpperHex[] = "0123456789ABCDEF";

void FormatInteger(GOUT& out, const GCONVERSION& conv, va_list* args)
{
    char c = conv.m_conversion;
    bool isSigned = c == 'd' || c == 'i';
    bool negative = false;
    uint64_t magnitude;
    if (isSigned) {
        long long value;
        if (conv.m_length == 'q')
            value = va_arg(*args, long long);
        else if (conv.m_length == 'l')
            value = va_arg(*args, long);
        else
            value = va_arg(*args, int);
        negative = value < 0;
        magnitude = negative ? 0 - uint64_t(value) : uint64_t(value);
    } else if (conv.m_length == 'q') {
        magnitude = va_arg(*args, unsigned long long);
    } else if (conv.m_length == 'l') {
        magnitude = va_arg(*args, unsigned long);
    } else {
        magnitude = va_arg(*args, unsigned);
    }

    char digits[24];
    char* end = digits + sizeof digits;
    char* first;
    if (c == 'o')
        first = RadixDigits(magnitude, end, 3, kLowerHex);
    else if (c == 'x')
        first = RadixDigits(magnitude, end, 4, kLowerHex);
    else if (c == 'X')
        first = RadixDigits(magnitude, end, 4, kUpperHex);
    else
        first = DecimalDigits(magnitude, end);
    size_t count = size_t(end - first);
    size_t zeros = conv.m_precision > 0 && size_t(conv.m_precision) > count ? size_t(conv.m_precision) - count : 0;

    GFIELD field;
    field.m_zeroFill = true;
    if (isSigned) {
        if (negative)
            field.Prefix('-');
        else if (conv.m_plus)
            field.Prefix('+');
        else if (conv.m_space)
            field.Prefix(' ');
    } else if (conv.m_alt) {
        if (c == 'o' && zeros == 0 && *first != '0')
            field.Prefix('0');
        else if ((c == 'x' || c == 'X') && magnitude != 0) {
            field.Prefix('0');
            field.Prefix(c);
        }
    }
    field.Zeros(zeros);
    field.Text(first, count);
    Emit(out, conv, field);
}

void FormatPointer(GOUT& out, va_list* args)
{
    uintptr_t value = uintptr_t(va_arg(*args, void*));
    char digits[kPointerDigits];
    for (int i = kPointerDigits - 1; i >= 0; --i) {
        digits[i] = kUpperHex[value & 0xf];
        value >>= 4;
    }
    out.Write(digits, sizeof digits);
}

// ---------------------------------------------------------------------------
// Floating point: the exact decimal expansion of a double.
//
// A finite double is m * 2^e with an odd m below 2^53.  For e >= 0 it is an
// integer of at most 309 digits.  For e < 0 it is an integer part plus a
// fraction F / 2^k (k = -e, F < 2^k); the fraction's digits come one block at
// a time by multiplying F by 10 (or 10^9) and taking the bits above k.  Every
// digit is exact, so rounding looks at the true rest of the value.

// The fraction F / 2^k, handing out its decimal digits in order.
class GFRACTION {
public:
    GFRACTION() : m_small(true), m_shift(0), m_value(0), m_mask(0), m_low(0), m_used(0), m_chunkAt(9), m_lastNonzero(-1)
    {
    }

    // Small form: k <= 60, so F * 10 fits in 64 bits.
    void SetSmall(uint64_t fraction, int k)
    {
        m_small = true;
        m_shift = k;
        m_value = fraction;
        m_mask = (uint64_t(1) << k) - 1;
    }
    // Large form: F = m (below 2^53) over 2^k, k up to 1074.
    void SetLarge(uint64_t fraction, int k)
    {
        m_small = false;
        m_shift = k;
        m_limbs[0] = uint32_t(fraction);
        m_limbs[1] = uint32_t(fraction >> 32);
        m_low = 0;
        m_used = m_limbs[1] ? 2 : 1;
    }

    // True when no nonzero digit is left.
    bool Zero() const
    {
        if (m_small)
            return m_value == 0;
        return m_chunkAt > m_lastNonzero && m_low == m_used;
    }

    int Next()
    {
        if (m_small) {
            m_value *= 10;
            int digit = int(m_value >> m_shift);
            m_value &= m_mask;
            return digit;
        }
        if (m_chunkAt == 9)
            NextChunk();
        return m_chunk[m_chunkAt++] - '0';
    }

private:
    void NextChunk()
    {
        // F * 10^9 < 2^(k+30): the new block sits in the two limbs at bit k.
        uint32_t carry = 0;
        for (int i = m_low; i < m_used; ++i) {
            uint64_t product = uint64_t(m_limbs[i]) * 1000000000u + carry;
            m_limbs[i] = uint32_t(product);
            carry = uint32_t(product >> 32);
        }
        if (carry)
            m_limbs[m_used++] = carry;
        int word = m_shift / 32;
        int bit = m_shift % 32;
        uint64_t top = 0;
        if (word < m_used)
            top = m_limbs[word];
        if (word + 1 < m_used)
            top |= uint64_t(m_limbs[word + 1]) << 32;
        uint32_t block = uint32_t(top >> bit);
        if (word < m_used) {
            m_limbs[word] &= bit ? (1u << bit) - 1 : 0;
            m_used = word + 1;
        }
        while (m_used > m_low && m_limbs[m_used - 1] == 0)
            --m_used;
        while (m_low < m_used && m_limbs[m_low] == 0)
            ++m_low;
        if (m_low == m_used)
            m_low = m_used = 0;
        m_lastNonzero = -1;
        for (int i = 8; i >= 0; --i) {
            m_chunk[i] = char('0' + block % 10);
            block /= 10;
            if (m_lastNonzero < 0 && m_chunk[i] != '0')
                m_lastNonzero = i;
        }
        m_chunkAt = 0;
    }

    bool m_small;
    int m_shift;
    uint64_t m_value;  // small form
    uint64_t m_mask;
    uint32_t m_limbs[36];  // large form, least significant first
    int m_low;             // limbs below m_low are zero
    int m_used;
    char m_chunk[9];  // the current block of nine digits
    int m_chunkAt;
    int m_lastNonzero;
};

// Digits of |value| rounded to a number of significant digits or of digits
// after the point: value ~ 0.d1 d2 ... * 10^m_point.  Digits past m_count are
// zeros.  Zero has no digits and point 1.
struct GDECIMAL {
    char m_digits[kMaxDigits];
    int m_count = 0;
    int m_point = 1;
};

// Writes the digits of a 1024-bit-at-most integer m * 2^e (e >= 0) to `to`.
int LargeIntegerDigits(uint64_t m, int e, char* to)
{
    uint32_t limbs[34] = {};
    int word = e / 32;
    int bit = e % 32;
    uint32_t low = uint32_t(m);
    uint32_t high = uint32_t(m >> 32);
    limbs[word] = low << bit;
    limbs[word + 1] = (bit ? low >> (32 - bit) : 0) | high << bit;
    limbs[word + 2] = bit ? high >> (32 - bit) : 0;
    int used = word + 3;
    while (used > 0 && limbs[used - 1] == 0)
        --used;

    uint32_t blocks[36];
    int blockCount = 0;
    while (used > 0) {
        uint64_t rest = 0;
        for (int i = used - 1; i >= 0; --i) {
            uint64_t current = (rest << 32) | limbs[i];
            limbs[i] = uint32_t(current / 1000000000u);
            rest = current % 1000000000u;
        }
        blocks[blockCount++] = uint32_t(rest);
        while (used > 0 && limbs[used - 1] == 0)
            --used;
    }
    char head[24];
    char* headEnd = head + sizeof head;
    char* first = DecimalDigits(blocks[blockCount - 1], headEnd);
    int count = int(headEnd - first);
    memcpy(to, first, size_t(count));
    for (int b = blockCount - 2; b >= 0; --b) {
        uint32_t block = blocks[b];
        for (int i = 8; i >= 0; --i) {
            to[count + i] = char('0' + block % 10);
            block /= 10;
        }
        count += 9;
    }
    return count;
}

// fixed: `wanted` digits after the point; otherwise `wanted` (>= 1)
// significant digits.  Rounds to nearest, ties to even.
void GetDecimal(double value, bool fixed, long long wanted, GDECIMAL& result)
{
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    int biased = int(bits >> 52) & 0x7ff;
    uint64_t m = bits & ((uint64_t(1) << 52) - 1);
    int e = -1074;
    if (biased) {
        m |= uint64_t(1) << 52;
        e = biased - 1075;
    }
    result.m_count = 0;
    result.m_point = 1;
    if (m == 0)
        return;
    while (!(m & 1)) {
        m >>= 1;
        ++e;
    }

    char* digits = result.m_digits;
    int count = 0;
    GFRACTION fraction;
    if (e >= 0) {
        if (e < 64 && m <= (UINT64_MAX >> e)) {
            char text[24];
            char* first = DecimalDigits(m << e, text + sizeof text);
            count = int(text + sizeof text - first);
            memcpy(digits, first, size_t(count));
        } else {
            count = LargeIntegerDigits(m, e, digits);
        }
    } else if (-e <= 60) {
        int k = -e;
        uint64_t integer = k < 64 ? m >> k : 0;
        fraction.SetSmall(m & ((uint64_t(1) << k) - 1), k);
        if (integer) {
            char text[24];
            char* first = DecimalDigits(integer, text + sizeof text);
            count = int(text + sizeof text - first);
            memcpy(digits, first, size_t(count));
        }
    } else {
        fraction.SetLarge(m, -e);
    }

    int point = count;
    if (count == 0) {
        // Below 1: skip the leading zeros of the fraction.
        int digit;
        while ((digit = fraction.Next()) == 0)
            --point;
        digits[count++] = char('0' + digit);
    }

    long long want = fixed ? point + wanted : wanted;
    result.m_point = point;
    if (want < 0)
        return;  // below half a unit of the last place: rounds to zero

    int next;
    bool sticky;
    if (want < count) {
        next = digits[want] - '0';
        sticky = !fraction.Zero();
        for (int i = int(want) + 1; i < count && !sticky; ++i)
            sticky = digits[i] != '0';
        count = int(want);
    } else {
        while (count < want && count < kMaxDigits && !fraction.Zero())
            digits[count++] = char('0' + fraction.Next());
        if (count < want) {
            if (!fraction.Zero())
                DebugAssert(__FILE__, __LINE__, "GSnprintf", "count<kMaxDigits");
            result.m_count = count;
            return;  // exact: the rest is zeros
        }
        next = fraction.Zero() ? 0 : fraction.Next();
        sticky = !fraction.Zero();
    }

    bool odd = count > 0 && ((digits[count - 1] - '0') & 1);
    if (next > 5 || (next == 5 && (sticky || odd))) {
        int i = count - 1;
        while (i >= 0 && digits[i] == '9')
            digits[i--] = '0';
        if (i >= 0) {
            ++digits[i];
        } else {
            digits[0] = '1';
            if (count == 0)
                count = 1;
            ++point;
        }
    }
    result.m_count = count;
    result.m_point = point;
}

// "e+05", "E-123": the letter, the sign and at least two digits.
size_t ExponentText(char letter, int exponent, char* text)
{
    size_t length = 0;
    text[length++] = letter;
    text[length++] = exponent < 0 ? '-' : '+';
    unsigned magnitude = exponent < 0 ? unsigned(-exponent) : unsigned(exponent);
    if (magnitude >= 100)
        text[length++] = char('0' + magnitude / 100);
    text[length++] = char('0' + magnitude / 10 % 10);
    text[length++] = char('0' + magnitude % 10);
    return length;
}

void FormatFloat(GOUT& out, const GCONVERSION& conv, va_list* args)
{
    double value = va_arg(*args, double);
    char c = conv.m_conversion;
    bool upper = c == 'E' || c == 'G';
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    bool negative = (bits >> 63) != 0;

    GFIELD field;
    if (((bits >> 52) & 0x7ff) == 0x7ff) {
        // Infinity and not-a-number: the text as it is, without sign flags or
        // zero fill.
        bool nan = (bits & ((uint64_t(1) << 52) - 1)) != 0;
        const char* text = nan ? (upper ? "-NAN" : "-nan") : (upper ? "-INF" : "-inf");
        if (negative)
            field.Text(text, 4);
        else
            field.Text(text + 1, 3);
        Emit(out, conv, field);
        return;
    }

    field.m_zeroFill = true;
    if (negative)
        field.Prefix('-');
    else if (conv.m_plus)
        field.Prefix('+');
    else if (conv.m_space)
        field.Prefix(' ');

    int precision = conv.m_precision < 0 ? 6 : conv.m_precision;
    GDECIMAL decimal;
    const char* digits = decimal.m_digits;
    char exponentText[8];
    static const char kPoint[] = ".";
    static const char kZero[] = "0";

    if (c == 'f') {
        GetDecimal(value, true, precision, decimal);
        int count = decimal.m_count;
        int point = decimal.m_point;
        if (point <= 0 || count == 0) {
            field.Text(kZero, 1);
        } else {
            int stored = count < point ? count : point;
            field.Text(digits, size_t(stored));
            field.Zeros(size_t(point - stored));
        }
        if (precision > 0 || conv.m_alt)
            field.Text(kPoint, 1);
        size_t lead = 0;
        if (count > 0 && point < 0)
            lead = size_t(-point) < size_t(precision) ? size_t(-point) : size_t(precision);
        else if (count == 0)
            lead = size_t(precision);
        int from = point > 0 ? point : 0;
        size_t stored = count > from ? size_t(count - from) : 0;
        field.Zeros(lead);
        field.Text(digits + from, stored);
        field.Zeros(size_t(precision) - lead - stored);
    } else if (c == 'e' || c == 'E') {
        GetDecimal(value, false, (long long)precision + 1, decimal);
        int count = decimal.m_count;
        field.Text(count ? digits : kZero, 1);
        if (precision > 0 || conv.m_alt)
            field.Text(kPoint, 1);
        size_t stored = count > 1 ? size_t(count - 1) : 0;
        field.Text(digits + 1, stored);
        field.Zeros(size_t(precision) - stored);
        field.Text(exponentText, ExponentText(c, count ? decimal.m_point - 1 : 0, exponentText));
    } else {
        // g, G: P significant digits, trailing zeros dropped; exponent form
        // when the exponent is below -4 or at least P.
        int significant = precision == 0 ? 1 : precision;
        GetDecimal(value, false, significant, decimal);
        int count = decimal.m_count;
        while (count > 0 && digits[count - 1] == '0')
            --count;
        int point = decimal.m_point;
        int exponent = count ? point - 1 : 0;
        if (exponent < -4 || exponent >= significant) {
            field.Text(digits, 1);
            if (count > 1) {
                field.Text(kPoint, 1);
                field.Text(digits + 1, size_t(count - 1));
            } else if (conv.m_alt) {
                field.Text(kPoint, 1);
            }
            field.Text(exponentText, ExponentText(upper ? 'E' : 'e', exponent, exponentText));
        } else if (point <= 0) {
            field.Text(kZero, 1);
            field.Text(kPoint, 1);
            field.Zeros(size_t(-point));
            field.Text(digits, size_t(count));
        } else {
            int stored = count < point ? count : point;
            field.Text(digits, size_t(stored));
            field.Zeros(size_t(point - stored));
            if (count > point) {
                field.Text(kPoint, 1);
                field.Text(digits + point, size_t(count - point));
            } else if (conv.m_alt) {
                field.Text(kPoint, 1);
            }
        }
    }
    Emit(out, conv, field);
}

// ---------------------------------------------------------------------------

void FormatText(GOUT& out, const GCONVERSION& conv, const char* text, size_t length)
{
    GFIELD field;
    field.Text(text, length);
    Emit(out, conv, field);
}

void Engine(GOUT& out, const char* format, va_list* args)
{
    const char* at = format;
    for (;;) {
        const char* run = at;
        while (*at && *at != '%')
            ++at;
        out.Write(run, size_t(at - run));
        if (!*at)
            return;
        const char* percent = at++;

        GCONVERSION conv;
        if (!ParseConversion(at, conv)) {
            // Unknown conversion: the percent sign alone, then the rest of the
            // conversion as plain text.
            out.Put('%');
            at = percent + 1;
            continue;
        }
        if (conv.m_widthStar) {
            int width = va_arg(*args, int);
            if (width < 0) {
                conv.m_left = true;
                width = width == INT_MIN ? INT_MAX : -width;
            }
            conv.m_width = width;
        }
        if (conv.m_precisionStar) {
            int precision = va_arg(*args, int);
            conv.m_precision = precision < 0 ? 0 : precision;
        }

        switch (conv.m_conversion) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X': FormatInteger(out, conv, args); break;
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G': FormatFloat(out, conv, args); break;
        case 'p': FormatPointer(out, args); break;
        case 'c': {
            char c = char(va_arg(*args, int));
            FormatText(out, conv, &c, 1);
            break;
        }
        case 's': {
            const char* text = va_arg(*args, const char*);
            if (!text)
                text = "(null)";
            size_t length = 0;
            if (conv.m_precision < 0)
                length = strlen(text);
            else
                while (length < size_t(conv.m_precision) && text[length])
                    ++length;
            if (conv.m_width == 0)
                out.Write(text, length);  // the usual plain %s
            else
                FormatText(out, conv, text, length);
            break;
        }
        case '%': FormatText(out, conv, "%", 1); break;
        case 'n': {
            int* target = va_arg(*args, int*);
            if (target)
                *target = out.Result();
            else
                DebugAssert(__FILE__, __LINE__, "GSnprintf", "target");
            break;
        }
        }
    }
}

int Format(char* buffer, size_t size, const char* format, va_list args)
{
    GOUT out(buffer, size);
    if (format) {
        va_list copy;
        va_copy(copy, args);
        Engine(out, format, &copy);
        va_end(copy);
    } else {
        DebugAssert(__FILE__, __LINE__, "GSnprintf", "format");
    }
    out.Terminate(size);
    return out.Result();
}

}  // namespace

// The formatter opens no frame: the frames and the reports are built on
// it, and it must stay usable where they are not (signal handlers).
int GVsnprintf(char* buffer, size_t size, const char* format, va_list args)
{
    return Format(buffer, size, format, args);
}

int GSnprintf(char* buffer, size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int count = Format(buffer, size, format, args);
    va_end(args);
    return count;
}
