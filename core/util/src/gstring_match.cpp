// GSTRING: wildcard matching with captures, backslash escaping, number
// parsing with overflow at a chosen width, and the CRC-32 that leaves
// carriage returns out.  None of these reports anything: failures are
// their results.
#include <limits.h>
#include <string.h>

#include <new>

#include "gstring.h"

namespace {

// Letters fold in the classic locale: ASCII only, whatever the locale is.
inline unsigned char Upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? (unsigned char)(c - 32) : c; }

inline bool IsWildcard(char c) { return c == '*' || c == '?' || c == '[' || c == '#'; }

bool SameBytes(const unsigned char* a, const unsigned char* b, size_t n, bool caseSensitive)
{
    if (caseSensitive)
        return ::memcmp(a, b, n) == 0;
    for (size_t i = 0; i < n; ++i)
        if (Upper(a[i]) != Upper(b[i]))
            return false;
    return true;
}

// What the wildcards captured, as pieces of the text in pattern order.  The
// list is filled only when the match is over, so the search itself touches
// no list and no lock.  Short lists stay inline; longer ones go to the heap.
class CAPTURES {
public:
    CAPTURES() : m_spans(m_inline), m_count(0), m_room(INLINE), m_lost(false) {}
    ~CAPTURES()
    {
        if (m_spans != m_inline)
            delete[] m_spans;
    }
    CAPTURES(const CAPTURES&) = delete;
    CAPTURES& operator=(const CAPTURES&) = delete;

    int Count() const { return m_count; }
    void Add(int start, int length)
    {
        if (m_count == m_room && !Grow())
            return;
        m_spans[m_count].start = start;
        m_spans[m_count].length = length;
        ++m_count;
    }
    void Set(int index, int start, int length)
    {
        if (index >= 0 && index < m_count) {
            m_spans[index].start = start;
            m_spans[index].length = length;
        }
    }
    void Truncate(int count)
    {
        if (count >= 0 && count < m_count)
            m_count = count;
    }
    // Appends the pieces to the list; nothing when memory ran out on the
    // way, since a list with holes would misplace every later piece.
    void Deliver(const char* text, GSTRING_CAPTURES* list) const
    {
        if (m_lost)
            return;
        for (int i = 0; i < m_count; ++i) {
            GSTRING piece;
            piece.Attach(text + m_spans[i].start, m_spans[i].length);
            list->Capture(piece);
        }
    }

private:
    enum { INLINE = 16 };
    struct SPAN {
        int start;
        int length;
    };

    bool Grow()
    {
        if (m_lost || m_room > INT_MAX / 2)
            return Lose();
        SPAN* larger = new (std::nothrow) SPAN[(size_t)m_room * 2];
        if (!larger)
            return Lose();
        ::memcpy(larger, m_spans, sizeof(SPAN) * (size_t)m_count);
        if (m_spans != m_inline)
            delete[] m_spans;
        m_spans = larger;
        m_room *= 2;
        return true;
    }
    bool Lose()
    {
        m_lost = true;
        return false;
    }

    SPAN m_inline[INLINE];
    SPAN* m_spans;
    int m_count;
    int m_room;
    bool m_lost;
};

// One set element, *p at its "[", against the text character c at index
// at.  On a match p moves past the closing "]".
bool MatchSet(const char*& p, unsigned char c, int at, CAPTURES* captures)
{
    const char* q = p + 1;
    bool negated = *q == '~';
    if (negated)
        ++q;
    unsigned previous = 0;  // the member before a "-": a leading "-" ranges from byte 0
    bool hit = false;
    for (;;) {
        unsigned char member = (unsigned char)*q;
        if (!member)
            return false;  // not closed
        if (member == ']')
            break;
        if (member == '-') {
            unsigned char high = (unsigned char)q[1];
            if (high == ']') {
                // A "-" just before the end ends the set: a miss, which a
                // negated set turns into a match.
                if (negated)
                    p = q + 2;
                return negated;
            }
            if (!high)
                return false;
            q += 2;
            if ((c >= previous && c <= high) || c == high) {
                hit = true;
                break;
            }
            previous = high;
            continue;
        }
        ++q;
        if (c == member) {
            hit = true;
            break;
        }
        previous = member;
    }
    if (!hit) {
        if (!negated)
            return false;
        p = q + 1;  // q is at the "]"
        return true;
    }
    if (negated)
        return false;
    while (*q && *q != ']')
        ++q;
    if (!*q)
        return false;  // not closed
    p = q + 1;
    if (captures)
        captures->Add(at, 1);
    return true;
}

// One element other than "*" at p against the text at index at (at ==
// length: the end of the text).  On a match p moves past the element.
bool MatchElement(const char*& p, const unsigned char* text, int length, int at, bool caseSensitive, CAPTURES* captures)
{
    bool end = at >= length;
    unsigned char c = end ? 0 : text[at];
    unsigned char literal;
    switch (*p) {
    case '?':
        if (end)
            return false;
        ++p;
        if (captures)
            captures->Add(at, 1);
        return true;
    case '#':
        if (end || !((c >= '0' && c <= '9') || c == '#'))
            return false;
        ++p;
        if (captures)
            captures->Add(at, 1);
        return true;
    case '[': return !end && MatchSet(p, c, at, captures);
    case '\\':
        if (p[1] == '[' || p[1] == ']') {
            literal = (unsigned char)p[1];
            p += 2;
        } else {
            literal = '\\';  // the next character is read as it stands
            ++p;
        }
        break;
    default: literal = (unsigned char)*p++; break;
    }
    if (end)
        return false;
    return caseSensitive ? c == literal : Upper(c) == Upper(literal);
}

// The element walk.  Every element but "*" takes exactly one character, so
// a lazy star never needs to give back: the first place where the piece
// after a star fits is the place a recursive search would settle on, and
// only the latest star ever moves on.  That keeps the walk at length x
// pattern steps, however many stars there are, with the captures a
// recursive search leaves: each star's run goes in its own slot, the
// leftovers of a failed try are dropped, and a failure keeps only what the
// elements before the first star captured.
bool Walk(const unsigned char* text, int length, const char* pattern, bool caseSensitive, CAPTURES* captures)
{
    const char* p = pattern;
    int at = 0;
    const char* starRest = nullptr;  // the pattern after the latest star
    int starBegin = 0;               // where its run begins
    int starEnd = 0;                 // where the rest is being tried
    int starSlot = -1;               // its capture slot
    int firstSlot = -1;              // the captures that existed at the first star
    for (;;) {
        if (*p == '*') {
            if (captures) {
                if (starRest)
                    captures->Set(starSlot, starBegin, starEnd - starBegin);  // settled now
                starSlot = captures->Count();
                if (firstSlot < 0)
                    firstSlot = starSlot;
                captures->Add(at, 0);
            }
            starRest = ++p;
            starBegin = starEnd = at;
            continue;
        }
        if (!*p) {
            if (at == length) {
                if (captures && starRest)
                    captures->Set(starSlot, starBegin, starEnd - starBegin);
                return true;
            }
        } else if (MatchElement(p, text, length, at, caseSensitive, captures)) {
            ++at;
            continue;
        }
        if (!starRest || starEnd >= length) {
            if (captures && firstSlot >= 0)
                captures->Truncate(firstSlot);
            return false;
        }
        // The latest star takes one more character; the rest starts over.
        at = ++starEnd;
        p = starRest;
        if (captures)
            captures->Truncate(starSlot + 1);
    }
}

// The CRC-32 of zlib and Ethernet: reflected polynomial 0xEDB88320.
struct CRC_TABLE {
    uint32_t entry[256];
    constexpr CRC_TABLE() : entry()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t crc = i;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
            entry[i] = crc;
        }
    }
};
constexpr CRC_TABLE g_crc;

int DigitValue(char c, bool hex)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (hex && c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The frame of ParseDecimal and ParseHex.
uint32_t ParseDigits(const char* text, int* stop, bool* overflow, int bits, bool hex)
{
    if (stop)
        *stop = 0;
    if (overflow)
        *overflow = false;
    if (!text)
        return 0;
    const char* begin = text;
    const char* end = text + ::strlen(text);
    while (begin < end && *begin == ' ')
        ++begin;
    while (end > begin && end[-1] == ' ')
        --end;
    // Computed in 64 bits: value * base + digit can pass 2^32 at 32 bits.
    uint64_t max = bits >= 32 ? 0xFFFFFFFFu : bits < 1 ? 0 : ((uint64_t)1 << bits) - 1;
    uint32_t base = hex ? 16 : 10;
    uint32_t value = 0;
    int used = 0;
    for (const char* c = begin;; ++c) {
        if (c == end) {
            if (stop)
                *stop = -1;
            return value;
        }
        int digit = DigitValue(*c, hex);
        if (digit < 0)
            break;
        // For hexadecimal the first test alone would do from 4 bits up;
        // below that it would let one digit through.
        if (overflow && (value > max / base || (uint64_t)value * base + (uint64_t)digit > max)) {
            *overflow = true;
            break;
        }
        value = value * base + (uint32_t)digit;  // wraps at 32 bits without a flag
        ++used;
    }
    if (stop)
        *stop = used;
    return value;
}

inline int HexDigit(unsigned char c) { return DigitValue((char)c, true); }

}  // namespace

bool GSTRING::HasWildcards(const char* text)
{
    if (!text)
        return false;
    for (; *text; ++text)
        if (IsWildcard(*text))
            return true;
    return false;
}

bool GSTRING::Match(const char* text, const char* pattern, bool caseSensitive, GSTRING_CAPTURES* captures)
{
    if (!text || !pattern)
        return false;
    size_t size = ::strlen(text);
    if (size > (size_t)INT_MAX - 1)
        return false;
    int length = (int)size;
    const unsigned char* bytes = (const unsigned char*)text;
    if (!HasWildcards(pattern)) {
        return ::strlen(pattern) == size && SameBytes(bytes, (const unsigned char*)pattern, size, caseSensitive);
    }
    if (pattern[0] == '*' && !HasWildcards(pattern + 1)) {
        size_t tail = ::strlen(pattern + 1);
        if (tail > size || !SameBytes(bytes + size - tail, (const unsigned char*)pattern + 1, tail, caseSensitive))
            return false;
        if (captures) {
            GSTRING piece;
            piece.Attach(text, (int)(size - tail));
            captures->Capture(piece);
        }
        return true;
    }
    if (!captures)
        return Walk(bytes, length, pattern, caseSensitive, nullptr);
    CAPTURES found;
    bool matched = Walk(bytes, length, pattern, caseSensitive, &found);
    found.Deliver(text, captures);
    return matched;
}

GSTRING& GSTRING::Escape(bool tab, bool cr, bool lf, bool quote, bool backslash)
{
    const char* text;
    int length;
    GetData(text, length);
    auto selected = [&](char c) {
        return (c == '\t' && tab) || (c == '\r' && cr) || (c == '\n' && lf) || (c == '"' && quote) ||
               (c == '\\' && backslash);
    };
    int extra = 0;
    for (int i = 0; i < length; ++i)
        if (selected(text[i]))
            ++extra;
    if (!extra)
        return *this;
    int blocks;
    char* buffer = Allocate((int64_t)length + extra + 1, blocks);
    if (!buffer)
        return *this;
    char* out = buffer;
    for (int i = 0; i < length; ++i) {
        char c = text[i];
        if (!selected(c)) {
            *out++ = c;
            continue;
        }
        *out++ = '\\';
        *out++ = c == '\t' ? 't' : c == '\r' ? 'r' : c == '\n' ? 'n' : c;
    }
    *out = 0;
    Adopt(buffer, blocks);
    return *this;
}

GSTRING& GSTRING::Unescape()
{
    const char* chars;
    int length;
    GetData(chars, length);
    const unsigned char* text = (const unsigned char*)chars;
    // The value of \x and its digits at i (the backslash), or -1 when it is
    // not one; \x0 and \x00 count as none, since a NUL would cut the text.
    auto hexEscape = [&](int i, int* used) {
        if (i + 2 >= length || (text[i + 1] != 'x' && text[i + 1] != 'X') || HexDigit(text[i + 2]) < 0)
            return -1;
        int value = HexDigit(text[i + 2]);
        *used = 3;
        if (i + 3 < length && HexDigit(text[i + 3]) >= 0) {
            value = value * 16 + HexDigit(text[i + 3]);
            *used = 4;
        }
        return value ? value : -1;
    };
    auto simple = [](unsigned char c) {
        return c == '"' ? '"' : c == '\\' ? '\\' : c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : 0;
    };
    bool any = false;
    for (int i = 0; i + 1 < length && !any; ++i) {
        int used;
        if (text[i] == '\\')
            any = simple(text[i + 1]) || hexEscape(i, &used) >= 0;
    }
    if (!any)
        return *this;
    int blocks;
    char* buffer = Allocate((int64_t)length + 1, blocks);
    if (!buffer)
        return *this;
    char* out = buffer;
    for (int i = 0; i < length; ++i) {
        unsigned char c = text[i];
        if (c != '\\' || i + 1 >= length) {
            *out++ = (char)c;  // a backslash at the end stays
            continue;
        }
        int used;
        int value = hexEscape(i, &used);
        if (value >= 0) {
            *out++ = (char)value;
            i += used - 1;
        } else if (char plain = simple(text[i + 1])) {
            *out++ = plain;
            ++i;
        } else {
            // Stays as it stood; the character after the backslash belongs
            // to the sequence, so a following backslash starts a new one.
            *out++ = '\\';
            *out++ = (char)text[++i];
        }
    }
    *out = 0;
    Adopt(buffer, blocks);
    return *this;
}

uint32_t GSTRING::ParseDecimal(const char* text, int* stop, bool* overflow, int bits)
{
    return ParseDigits(text, stop, overflow, bits, false);
}

uint32_t GSTRING::ParseHex(const char* text, int* stop, bool* overflow, int bits)
{
    return ParseDigits(text, stop, overflow, bits, true);
}

uint32_t GSTRING::Crc32() const
{
    const char* text;
    int length;
    GetData(text, length);
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < length; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c != '\r')  // skipped in place: the same as a copy without them
            crc = g_crc.entry[(crc ^ c) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}
