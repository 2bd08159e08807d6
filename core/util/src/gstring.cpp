// GSTRING: storage, access, comparison, concatenation, editing and search.
// The formatting members live in gstring_format.cpp.
#include "gstring.h"

#include <limits.h>
#include <string.h>

#include <atomic>
#include <new>

#include "debug.h"
#include "rf.h"

char __stbuf[16] = {0};

namespace {

// Reports the check's source text when the condition does not hold.
#define GSTRING_CHECK(module, condition, text) \
    ((condition) ? (void)0 : DebugAssert(__FILE__, __LINE__, (module), (text)))

// Code of the null-pointer misuse reports.
const long GSTRING_NULL_POINTER = 2048;
// Concatenation and Mid build short results here rather than on the heap.
const int SCRATCH_SIZE = 512;

std::atomic<int> g_failAllocations{0};

// Letters folded in the classic locale: ASCII only, whatever the locale is.
struct FOLD_TABLE {
    unsigned char map[256];
    constexpr FOLD_TABLE() : map()
    {
        for (int i = 0; i < 256; ++i)
            map[i] = (unsigned char)((i >= 'A' && i <= 'Z') ? i + 32 : i);
    }
};
constexpr FOLD_TABLE g_fold;
inline unsigned char Fold(unsigned char c) { return g_fold.map[c]; }

// strncmp / case-insensitive strncmp: at most n bytes, stopping at a NUL.
// Callers keep n within both texts, so views need no terminator.
int CompareN(const char* a, const char* b, int n, bool sensitive)
{
    if (n <= 0)
        return 0;
    if (sensitive)
        return ::strncmp(a, b, (size_t)n);
    const unsigned char* x = (const unsigned char*)a;
    const unsigned char* y = (const unsigned char*)b;
    for (int i = 0; i < n; ++i) {
        unsigned char p = Fold(x[i]), q = Fold(y[i]);
        if (p != q)
            return p < q ? -1 : 1;
        if (!p)
            return 0;
    }
    return 0;
}

// strcmp / case-insensitive strcmp of two NUL-terminated texts.  For such
// texts the length-limited comparisons below reduce to this one pass: equal
// lengths and equal bytes is "both reach their NUL together", and the
// ordering tests agree with the sign of the whole-text comparison.
int CompareAll(const char* a, const char* b, bool sensitive)
{
    if (sensitive)
        return ::strcmp(a, b);
    const unsigned char* x = (const unsigned char*)a;
    const unsigned char* y = (const unsigned char*)b;
    for (;; ++x, ++y) {
        unsigned char p = *x, q = *y;
        if (p != q) {
            p = Fold(p);
            q = Fold(q);
            if (p != q)
                return p < q ? -1 : 1;
        }
        if (!p)
            return 0;
    }
}

// A text of known length (a view, not terminated) against a NUL-terminated
// one: equal when both have the same length and the same bytes.
bool EqualText(const char* a, int la, const char* b, bool sensitive)
{
    if (::strnlen(b, (size_t)la + 1) != (size_t)la)
        return false;
    if (sensitive)
        return ::memcmp(a, b, (size_t)la) == 0;
    // b holds no NUL within la, so a NUL in a shows as a difference.
    return CompareN(a, b, la, false) == 0;
}

}  // namespace

void GStringFailAllocations(int count) { g_failAllocations.store(count, std::memory_order_relaxed); }

// ---------------------------------------------------------------- storage

// Block rule: a request of n bytes gets n / 16 + 1 blocks of 16 bytes.
// Requests that do not fit an int (or are negative) fail like an exhausted heap.
char* GSTRING::Allocate(int64_t request, int& blocks)
{
    char* buffer = nullptr;
    blocks = 0;
    if (request >= 0 && request <= INT_MAX) {
        if (g_failAllocations.load(std::memory_order_relaxed) > 0) {
            g_failAllocations.fetch_sub(1, std::memory_order_relaxed);
        } else {
            int64_t count = request / 16 + 1;
            buffer = new (std::nothrow) char[(size_t)(count * 16)];
            if (buffer)
                blocks = (int)count;
        }
    }
    GSTRING_CHECK("GSTRING::STRalloc", buffer, "m_string");
    return buffer;
}

// Takes an owned buffer and releases the previous storage.
void GSTRING::Adopt(char* buffer, int blocks)
{
    if (m_blocks > 0)
        delete[] m_string;
    m_string = buffer;
    m_blocks = blocks;
}

void GSTRING::Constructed()
{
    GSTRING_CHECK("GSTRING::GSTRING", !__stbuf[0], "!__stbuf[0]");
    // Written only when damaged: strings are built on every thread.
    if (__stbuf[0])
        __stbuf[0] = 0;
    // Until the frame records exist nothing is counted: skip the call.
    if (g_rfTlsSlot != PORT_TLS_INVALID)
        RFStackObjectCreated(this);
}

GSTRING::GSTRING() : m_string(__stbuf), m_blocks(0), m_case(CASE_DEFAULT) { Constructed(); }

GSTRING::GSTRING(const char* text) : m_string(__stbuf), m_blocks(0), m_case(CASE_DEFAULT)
{
    Constructed();
    if (text && *text)
        Assign(text, (int)::strlen(text));
}

GSTRING::GSTRING(const GSTRING& other) : m_string(__stbuf), m_blocks(0), m_case(other.m_case)
{
    Constructed();
    Assign(other.m_string, other.Length());
}

GSTRING::GSTRING(const char* text, int length, bool) : m_string(__stbuf), m_blocks(0), m_case(CASE_DEFAULT)
{
    Constructed();
    Assign(text, length);
}

GSTRING::~GSTRING()
{
    STRdealloc();
    if (g_rfTlsSlot != PORT_TLS_INVALID)
        RFStackObjectDestroyed(this);
}

void GSTRING::STRalloc(int size)
{
    STRdealloc();
    int blocks;
    char* buffer = Allocate(size, blocks);
    if (!buffer)
        return;
    // Never leave an unterminated owned buffer behind: Length is a strlen.
    buffer[0] = 0;
    m_string = buffer;
    m_blocks = blocks;
}

void GSTRING::STRdealloc()
{
    GSTRING_CHECK("GSTRING::STRdealloc", !__stbuf[0], "!__stbuf[0]");
    if (m_blocks > 0 && m_string != __stbuf && m_string)
        delete[] m_string;
    m_string = __stbuf;
    m_blocks = 0;
}

char* GSTRING::GetBuffer(int size)
{
    STRdealloc();
    int blocks;
    char* buffer = Allocate((int64_t)size + 1, blocks);
    if (!buffer)
        return nullptr;  // handing out __stbuf would let the caller overrun it
    buffer[0] = 0;
    m_string = buffer;
    m_blocks = blocks;
    return buffer;
}

void GSTRING::Own()
{
    if (m_blocks >= 0)
        return;
    const char* view = m_string;
    int length = -m_blocks;
    STRalloc(length);
    if (m_blocks <= 0)
        return;
    ::memcpy(m_string, view, (size_t)length);
    m_string[length] = 0;
}

void GSTRING::Attach(const char* text, int length)
{
    if (length < 0 || (length && !text)) {
        // A negative length would read as an owned buffer and be freed.
        GSTRING_CHECK("GSTRING::Attach", length >= 0, "length>=0");
        GSTRING_CHECK("GSTRING::Attach", text, "text");
        STRdealloc();
        return;
    }
    if (m_blocks > 0 && text >= m_string && text < m_string + (size_t)m_blocks * 16) {
        // A view of our own buffer would dangle once it is released: keep a
        // copy of the piece instead.
        size_t available = (size_t)m_blocks * 16 - (size_t)(text - m_string);
        int n = (size_t)length < available ? length : (int)available;
        GSTRING piece(text, n, true);
        *this = piece;
        return;
    }
    STRdealloc();
    if (length) {
        m_string = const_cast<char*>(text);
        m_blocks = -length;
    }
}

// Stores length bytes of text (cut at a NUL) as the whole string.  The
// buffer is kept when the text fits, as for assignment from a pointer.
void GSTRING::Assign(const char* text, int length)
{
    if (length <= 0 || !*text) {
        STRdealloc();
        return;
    }
    if (m_blocks > 0 && (int64_t)length < (int64_t)m_blocks * 16) {
        ::memmove(m_string, text, (size_t)length);
        m_string[length] = 0;
        return;
    }
    int blocks;
    char* buffer = Allocate((int64_t)length + 1, blocks);
    if (!buffer) {
        STRdealloc();
        return;
    }
    // Copy before the old buffer goes: text may lie inside it.
    ::memcpy(buffer, text, (size_t)length);
    buffer[length] = 0;
    Adopt(buffer, blocks);
}

// Appends length bytes of text to an owned or empty string.  In place when
// they fit; otherwise the buffer grows to twice the combined length so that
// repeated appends are amortised.  False (string unchanged) on failure.
bool GSTRING::Append(const char* text, int length)
{
    if (length <= 0)
        return true;
    int current = Length();
    int64_t total = (int64_t)current + length;
    if (m_blocks > 0 && total + 1 < (int64_t)m_blocks * 16) {
        ::memmove(m_string + current, text, (size_t)length);  // text may be our own
        m_string[total] = 0;
        return true;
    }
    if (total >= INT_MAX) {
        GSTRING_CHECK("GSTRING::STRalloc", false, "m_string");
        return false;
    }
    int64_t request = 2 * total + 2;
    if (request > INT_MAX)
        request = INT_MAX;
    int blocks;
    char* buffer = Allocate(request, blocks);
    if (!buffer)
        return false;
    ::memcpy(buffer, m_string, (size_t)current);
    ::memcpy(buffer + current, text, (size_t)length);
    buffer[total] = 0;
    Adopt(buffer, blocks);
    return true;
}

// Makes an empty string hold a followed by b, in one buffer sized by the
// block rule for the whole text and its NUL.
void GSTRING::Concat(const char* a, int la, const char* b, int lb)
{
    int blocks;
    char* buffer = Allocate((int64_t)la + lb + 1, blocks);
    if (!buffer)
        return;
    ::memcpy(buffer, a, (size_t)la);
    ::memcpy(buffer + la, b, (size_t)lb);
    buffer[(int64_t)la + lb] = 0;
    Adopt(buffer, blocks);
}

// ----------------------------------------------------------------- access

char& GSTRING::operator[](int index)
{
    // A writable reference must not reach into borrowed memory.
    if (m_blocks < 0 && index >= 0 && index < -m_blocks)
        Own();
    if (index == 0 || (index > 0 && index < Length()))
        return m_string[index];
    GSTRING_CHECK("GSTRING::operator []", false, "!__stbuf[0]");
    return __stbuf[0];
}

const char& GSTRING::CharAt(int index) const
{
    if (index == 0 || (index > 0 && index < Length()))
        return m_string[index];
    GSTRING_CHECK("GSTRING::operator []", false, "!__stbuf[0]");
    return __stbuf[0];
}

char GSTRING::CharFromEnd(int n) const
{
    int64_t distance = n < 0 ? -(int64_t)n : (int64_t)n;
    int64_t index = (int64_t)Length() - distance - 1;
    return index < 0 ? 0 : m_string[index];
}

// ------------------------------------------------- assignment, comparison

GSTRING& GSTRING::operator=(const GSTRING& other)
{
    if (this == &other)
        return *this;
    if (other.IsEmpty()) {
        Empty();
        return *this;
    }
    if (other.m_blocks > 0 && other.m_blocks <= m_blocks) {
        ::memcpy(m_string, other.m_string, ::strlen(other.m_string) + 1);
        return *this;
    }
    int length = other.Length();
    int blocks;
    char* buffer = Allocate((int64_t)length + 1, blocks);
    if (!buffer) {
        STRdealloc();
        return *this;
    }
    // Filled before the old storage goes: other may be a view of it.
    ::memcpy(buffer, other.m_string, (size_t)length);
    buffer[length] = 0;
    Adopt(buffer, blocks);
    return *this;
}

GSTRING& GSTRING::operator=(const char* text)
{
    if (!text) {
        Empty();
        return *this;
    }
    if (!*text) {
        Empty();
        GSTRING_CHECK("GSTRING::operator =", !__stbuf[0], "!__stbuf[0]");
        return *this;
    }
    Assign(text, (int)::strlen(text));
    return *this;
}

bool GSTRING::operator==(const char* text) const
{
    RF rf("GSTRING::operator ==");
    if (!text) {
        DebugCritical(__FILE__, __LINE__, GSTRING_NULL_POINTER, "GSTRING", "Comparing a GSTRING to a nullptr");
        return false;
    }
    if (m_blocks >= 0)
        return CompareAll(m_string, text, IsCaseSensitive()) == 0;
    return EqualText(m_string, -m_blocks, text, IsCaseSensitive());
}

bool GSTRING::operator!=(const char* text) const
{
    RF rf("GSTRING::operator !=");
    if (!text) {
        DebugCritical(__FILE__, __LINE__, GSTRING_NULL_POINTER, "GSTRING", "Comparing a GSTRING to a nullptr");
        return true;
    }
    if (m_blocks >= 0)
        return CompareAll(m_string, text, IsCaseSensitive()) != 0;
    return !EqualText(m_string, -m_blocks, text, IsCaseSensitive());
}

bool GSTRING::operator==(const GSTRING& other) const
{
    if (m_blocks >= 0 && other.m_blocks >= 0)
        return CompareAll(m_string, other.m_string, IsCaseSensitive()) == 0;
    int length = Length();
    if (length != other.Length())
        return false;
    return CompareN(m_string, other.m_string, length, IsCaseSensitive()) == 0;
}

bool GSTRING::operator<=(const GSTRING& other) const
{
    if (m_blocks >= 0 && other.m_blocks >= 0)
        return CompareAll(m_string, other.m_string, IsCaseSensitive()) <= 0;
    int mine = Length(), theirs = other.Length();
    if (mine <= theirs)
        return CompareN(m_string, other.m_string, mine, IsCaseSensitive()) <= 0;
    return CompareN(m_string, other.m_string, theirs, IsCaseSensitive()) < 0;
}

bool GSTRING::operator>=(const GSTRING& other) const
{
    if (m_blocks >= 0 && other.m_blocks >= 0)
        return CompareAll(m_string, other.m_string, IsCaseSensitive()) >= 0;
    int mine = Length(), theirs = other.Length();
    if (mine < theirs)
        return CompareN(m_string, other.m_string, mine, IsCaseSensitive()) > 0;
    return CompareN(m_string, other.m_string, theirs, IsCaseSensitive()) >= 0;
}

bool GSTRING::StartsWith(const GSTRING& prefix, bool caseSensitive) const
{
    int mine = Length(), wanted = prefix.Length();
    if (mine >= wanted)
        return CompareN(m_string, prefix.m_string, wanted, caseSensitive) == 0;
    // Shorter than the prefix: only a prefix that ends early (a view holding
    // a NUL) can match; reading on would leave a view's bounds.
    return CompareN(m_string, prefix.m_string, mine, caseSensitive) == 0 && prefix.m_string[mine] == 0;
}

unsigned char GSTRING::SetCaseSensitive(bool own, bool sensitive)
{
    unsigned char previous = m_case;
    m_case = !own        ? (unsigned char)CASE_DEFAULT
             : sensitive ? (unsigned char)CASE_SENSITIVE
                         : (unsigned char)CASE_INSENSITIVE;
    return previous;
}

// ---------------------------------------------------------- concatenation

// The results below are one named object on every path, so that it is
// built in the caller's place rather than copied out.

GSTRING GSTRING::operator+(const GSTRING& other) const
{
    GSTRING result;
    int mine = Length(), theirs = other.Length();
    int64_t total = (int64_t)mine + theirs;
    if (total + 16 < SCRATCH_SIZE) {
        char scratch[SCRATCH_SIZE];
        ::memcpy(scratch, m_string, (size_t)mine);
        ::memcpy(scratch + mine, other.m_string, (size_t)theirs);
        result.Assign(scratch, (int)total);
    } else {
        // Too long for the stack: build straight into the result's buffer.
        result.Concat(m_string, mine, other.m_string, theirs);
    }
    return result;
}

GSTRING GSTRING::operator+(const char* text) const
{
    RF rf("GSTRING::operator +", RF::RF_ALLOW_RESULT_OBJECT);
    GSTRING result;
    int mine = Length();
    if (!text) {
        DebugCritical(__FILE__, __LINE__, GSTRING_NULL_POINTER, "GSTRING", "Adding nullptr to a GSTRING");
        result.Assign(m_string, mine);
        result.m_case = m_case;
        return result;
    }
    int theirs = (int)::strlen(text);
    int64_t total = (int64_t)mine + theirs;
    if (total + 1 < SCRATCH_SIZE) {
        char scratch[SCRATCH_SIZE];
        ::memcpy(scratch, m_string, (size_t)mine);
        ::memcpy(scratch + mine, text, (size_t)theirs);
        result.Assign(scratch, (int)total);
    } else {
        result.Concat(m_string, mine, text, theirs);
    }
    return result;
}

GSTRING operator+(const char* text, const GSTRING& g) { return GSTRING(text) + g; }

GSTRING& GSTRING::operator+=(const GSTRING& other)
{
    Own();
    // Read after Own: other may be this very string.
    Append(other.m_string, other.Length());
    return *this;
}

GSTRING& GSTRING::operator+=(const char* text)
{
    Own();
    if (text)
        Append(text, (int)::strlen(text));
    return *this;
}

GSTRING& GSTRING::operator+=(char c)
{
    Own();
    if (!c)
        return *this;
    int length = Length();
    if (m_blocks <= 0 || (int64_t)m_blocks * 16 < (int64_t)length + 2) {
        Append(&c, 1);
        return *this;
    }
    m_string[length] = c;
    m_string[length + 1] = 0;
    return *this;
}

// ---------------------------------------------------------------- editing

GSTRING& GSTRING::InsertCharAt(int offset, char c)
{
    if (offset < 0) {
        GSTRING_CHECK("GSTRING::InsertCharAt", false, "offset>=0");
        return *this;
    }
    int len = Length();
    if (offset > len) {
        GSTRING_CHECK("GSTRING::InsertCharAt", false, "len>=offset");
        return *this;
    }
    if (offset == len) {
        *this += c;
    } else {
        Own();
        len = Length();  // a view holding a NUL is shorter once owned
        if (offset > len || !Append(" ", 1))
            return *this;
        m_string[len] = 0;
        ::memmove(m_string + offset + 1, m_string + offset, (size_t)(len - offset + 1));
        m_string[offset] = c;
    }
    GSTRING_CHECK("GSTRING::InsertCharAt", len + 1 == (int)::strlen(m_string), "len+1==(int)::strlen(m_string)");
    return *this;
}

GSTRING& GSTRING::RemoveCharAt(int offset, char* removed)
{
    if (removed)
        *removed = 0;
    if (offset < 0) {
        GSTRING_CHECK("GSTRING::RemoveCharAt", false, "offset>=0");
        return *this;
    }
    if (offset >= Length())
        return *this;
    Own();
    int len = Length();
    if (offset >= len)
        return *this;
    if (removed)
        *removed = m_string[offset];
    ::memmove(m_string + offset, m_string + offset + 1, (size_t)(len - offset));
    GSTRING_CHECK("GSTRING::RemoveCharAt", len == (int)::strlen(m_string) + 1, "len==(int)::strlen(m_string)+1");
    return *this;
}

GSTRING& GSTRING::RemoveStringAt(int offset, int count, GSTRING* removed)
{
    if (offset < 0) {
        GSTRING_CHECK("GSTRING::RemoveStringAt", false, "offset>=0");
        return *this;
    }
    if (offset <= Length()) {
        Own();
        int len = Length();
        if (offset <= len) {
            // A negative count would reach before the text: it removes nothing.
            int cut = count < 0 ? 0 : (count < len - offset ? count : len - offset);
            if (removed == this) {
                ::memmove(m_string, m_string + offset, (size_t)cut);
                if (m_blocks > 0)
                    m_string[cut] = 0;
                return *this;
            }
            if (removed)
                removed->Assign(m_string + offset, cut);
            if (cut)
                ::memmove(m_string + offset, m_string + offset + cut, (size_t)(len - offset - cut + 1));
            return *this;
        }
    }
    if (removed)
        removed->Empty();
    return *this;
}

GSTRING& GSTRING::ReplaceCharAt(int offset, char c, char* old)
{
    if (offset < 0) {
        GSTRING_CHECK("GSTRING::ReplaceCharAt", false, "offset>=0");
        return *this;
    }
    if (offset > Length())
        return *this;
    Own();
    int len = Length();
    if (offset > len)
        return *this;
    if (offset == len) {
        if (old)
            *old = 0;
        *this += c;
    } else {
        if (old)
            *old = m_string[offset];
        m_string[offset] = c;
    }
    return *this;
}

GSTRING& GSTRING::ClrEol(int offset, GSTRING* rest)
{
    GSTRING_CHECK("GSTRING::ClrEol", offset >= 0, "offset>=0");
    if (offset >= 0 && offset <= Length()) {
        Own();
        int len = Length();
        if (offset <= len) {
            if (rest == this) {
                if (offset)
                    ::memmove(m_string, m_string + offset, (size_t)(len - offset + 1));
            } else {
                if (rest)
                    rest->Assign(m_string + offset, len - offset);
                if (offset < len)
                    m_string[offset] = 0;
            }
            return *this;
        }
    }
    if (rest)
        rest->Empty();
    return *this;
}

GSTRING GSTRING::Mid(int first, int last) const
{
    GSTRING result;
    int len = Length();
    if (last >= len)
        last = len - 1;
    if (first < 0 || first >= len || first > last)
        return result;
    int count = last - first + 1;
    if (count + 1 < SCRATCH_SIZE) {
        char scratch[SCRATCH_SIZE];
        ::memcpy(scratch, m_string + first, (size_t)count);
        result.Assign(scratch, count);
    } else {
        result.Assign(m_string + first, count);
    }
    return result;
}

// Cuts the characters marked in set (256 flags) from the chosen ends.
void GSTRING::TrimSet(const unsigned char* set, bool left, bool right)
{
    if (IsEmpty())
        return;
    Own();
    int len = Length();
    int begin = 0, end = len;
    if (left)
        while (begin < end && set[(unsigned char)m_string[begin]])
            ++begin;
    if (right)
        while (end > begin && set[(unsigned char)m_string[end - 1]])
            --end;
    if (begin)
        ::memmove(m_string, m_string + begin, (size_t)(end - begin));
    if (begin || end < len)
        m_string[end - begin] = 0;
}

GSTRING& GSTRING::Trim(const GSTRING& chars, bool left, bool right)
{
    if (IsEmpty())
        return *this;
    // The set is built before anything changes: chars may be this string.
    unsigned char set[256] = {0};
    const char* text;
    int length;
    chars.GetData(text, length);
    for (int i = 0; i < length && text[i]; ++i)
        set[(unsigned char)text[i]] = 1;
    TrimSet(set, left, right);
    return *this;
}

namespace {
struct SPACE_SET {
    unsigned char flags[256] = {0};
    SPACE_SET() { flags[(unsigned char)' '] = 1; }
};
const SPACE_SET g_spaces;
}  // namespace

GSTRING& GSTRING::TrimLeft()
{
    TrimSet(g_spaces.flags, true, false);
    return *this;
}

GSTRING& GSTRING::TrimRight()
{
    TrimSet(g_spaces.flags, false, true);
    return *this;
}

// ----------------------------------------------------------------- search

bool GSTRING::strchr(char c, int* pos, bool fromStart) const
{
    if (!pos)
        return false;
    if (fromStart)
        *pos = 0;
    int len = Length();
    // A negative start would search before the text.
    if (*pos < 0 || *pos >= len)
        return false;
    const void* hit = ::memchr(m_string + *pos, (unsigned char)c, (size_t)(len - *pos));
    if (!hit)
        return false;
    *pos = (int)((const char*)hit - m_string);
    return true;
}

bool GSTRING::strrchr(char c, int* pos, bool fromEnd) const
{
    if (!pos) {
        GSTRING_CHECK("GSTRING::strrchr", false, "pos");
        return false;
    }
    int len = Length();
    if (fromEnd) {
        *pos = len - 1;
        if (!len)
            return false;
    }
    if (*pos >= len) {
        GSTRING_CHECK("GSTRING::strrchr", false, "*pos<Length()");
        return false;
    }
    if (*pos < 0) {
        GSTRING_CHECK("GSTRING::strrchr", false, "*pos>=0");
        return false;
    }
    for (int i = *pos; i >= 0; --i) {
        if (m_string[i] == c) {
            *pos = i;
            return true;
        }
    }
    return false;
}
