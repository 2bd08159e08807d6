// GSTRING: the library's mutable, NUL-terminated 8-bit string.
//
// Three storage states, told apart by m_blocks:
//   0    m_string points at the shared empty buffer __stbuf (no allocation);
//   > 0  the string owns a heap buffer of m_blocks * 16 bytes;
//   < 0  the string borrows -m_blocks bytes of someone else's text (Attach),
//        not necessarily NUL-terminated; the first write makes it owned.
// Owned buffers follow one block rule: a request of n bytes gets n / 16 + 1
// blocks, so the capacity is always strictly greater than the request.
//
// Misuse is reported (DebugAssert / DebugCritical) and the operation goes on
// with its fallback; nothing here throws.  A string has no lock.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

// The shared empty buffer.  Only its first byte is used and it must stay 0;
// the constructors, STRdealloc, operator = and operator [] check it.
extern char __stbuf[16];

class GSTRING;

// Where a wildcard match puts what it captured: one call per piece, in
// pattern order.  STRING_LIST is one, so the string family needs no list.
class GSTRING_CAPTURES {
public:
    virtual void Capture(const GSTRING& piece) = 0;

protected:
    ~GSTRING_CAPTURES() {}
};

class GSTRING {
public:
    // Case modes kept in m_case.
    enum { CASE_DEFAULT = 255, CASE_INSENSITIVE = 0, CASE_SENSITIVE = 1 };

    // ------------------------------------------------ construction, storage
    GSTRING();
    GSTRING(const char* text);
    GSTRING(const GSTRING& other);
    ~GSTRING();

    // Releases the current storage and allocates a buffer by the block rule
    // (its text is empty).  On failure the string is left empty.
    void STRalloc(int size);
    // Frees an owned buffer; the string points at __stbuf afterwards.
    void STRdealloc();
    void Empty() { STRdealloc(); }
    // An owned, empty buffer for size characters and a NUL; the length is
    // whatever strlen finds afterwards.  Null when it cannot be allocated.
    char* GetBuffer(int size);
    // Turns a borrowed view into an owned copy; otherwise nothing.
    void Own();
    // Makes the string a read-only view of length bytes of text, which the
    // caller keeps alive.  A length of 0 leaves the string empty.
    void Attach(const char* text, int length);

    // --------------------------------------------------------------- access
    int Length() const { return m_blocks < 0 ? -m_blocks : (int)::strlen(m_string); }
    bool IsEmpty() const { return m_string[0] == 0; }
    // The NUL-terminated text; a borrowed view is made owned first.
    operator char*()
    {
        if (m_blocks < 0)
            Own();
        return m_string;
    }
    // Same for a const string: owning a view does not change its text.
    operator const char*() const { return const_cast<GSTRING*>(this)->operator char*(); }
    // Text and length without making a view owned.
    void GetData(const char*& text, int& length) const
    {
        text = m_string;
        length = Length();
    }
    // Storage state: blocks owned (> 0), shared empty (0), borrowed length (< 0).
    int GetBlocks() const { return m_blocks; }

    char& operator[](int index);
    const char& CharAt(int index) const;
    // Character n places before the last one (the sign of n is ignored); 0
    // when there is none.
    char CharFromEnd(int n) const;

    // ----------------------------------------------- assignment, comparison
    GSTRING& operator=(const GSTRING& other);
    GSTRING& operator=(const char* text);

    bool operator==(const char* text) const;
    bool operator!=(const char* text) const;
    bool operator==(const GSTRING& other) const;
    bool operator!=(const GSTRING& other) const { return !(*this == other); }
    bool operator<=(const GSTRING& other) const;
    bool operator>=(const GSTRING& other) const;
    bool StartsWith(const GSTRING& prefix, bool caseSensitive) const;

    bool IsCaseSensitive() const { return m_case == CASE_DEFAULT ? LIBRARY_CASE_SENSITIVE : m_case != 0; }
    // own false: follow the library default; own true: sensitive or not.
    // Returns the previous mode byte.
    unsigned char SetCaseSensitive(bool own, bool sensitive);

    // -------------------------------------------------------- concatenation
    GSTRING operator+(const GSTRING& other) const;
    GSTRING operator+(const char* text) const;
    // Adding a character would otherwise compile as pointer arithmetic on
    // the converted text.
    GSTRING operator+(char) const = delete;
    GSTRING operator+(int) const = delete;
    GSTRING& operator+=(const GSTRING& other);
    // Appends text without building a temporary string; null appends nothing.
    GSTRING& operator+=(const char* text);
    GSTRING& operator+=(char c);

    // -------------------------------------------------------------- editing
    GSTRING& InsertCharAt(int offset, char c);
    GSTRING& RemoveCharAt(int offset, char* removed = nullptr);
    GSTRING& RemoveStringAt(int offset, int count, GSTRING* removed = nullptr);
    GSTRING& ReplaceCharAt(int offset, char c, char* old = nullptr);
    GSTRING& ClrEol(int offset, GSTRING* rest = nullptr);
    GSTRING Mid(int first, int last) const;
    GSTRING& Trim(const GSTRING& chars, bool left = true, bool right = true);
    GSTRING& TrimLeft();
    GSTRING& TrimRight();

    // --------------------------------------------------------------- search
    bool strchr(char c, int* pos, bool fromStart = true) const;
    bool strrchr(char c, int* pos, bool fromEnd = true) const;

    // ----------------------------------------------------------- formatting
    static int vasprintf(GSTRING& target, const char* format, va_list args);
    GSTRING& vFormat(const char* format, va_list args);
    GSTRING& Format(const char* format, ...);
    static GSTRING Sprintf(const char* format, ...);
    // 32-bit values on every target, as a Windows long prints them.
    static GSTRING FromLong(int32_t value, int width = 0, bool zeroFill = false);
    static GSTRING FromInt64(int64_t value, int width = 0, bool zeroFill = false);
    static GSTRING FromHex(uint32_t value, int width = 0, bool zeroFill = false, bool upperCase = false);
    static GSTRING FromDouble(double value, int width = 0, int precision = -1);

    // ------------------------------------- matching, escaping, parsing, CRC
    // (gstring_match.cpp)
    // True when text holds one of the wildcards * ? [ #; false for null.
    static bool HasWildcards(const char* text);
    // Whole-text wildcard match.  Pattern language:
    //   *        any run of characters, none included (lazy: as few as the
    //            rest of the pattern allows)
    //   ?        any one character
    //   #        one decimal digit, or a literal #
    //   [set]    one character of the set: characters and ranges a-b by
    //            byte value; "-" first ranges from byte 0, "-" just before
    //            "]" ends the set as a miss
    //   [~set]   one character not in the set
    //   \[ \]    a literal bracket; "\" before anything else stands for
    //            itself and the next character is read normally
    //   other    itself; letters ignore case when not caseSensitive (sets,
    //            ? and # always compare exactly)
    // A pattern without wildcards is a plain comparison, and "*" before a
    // wildcard-free tail compares the end of the text, so backslashes in
    // such patterns are plain characters.
    // With captures (a STRING_LIST, or any GSTRING_CAPTURES), a match
    // appends one entry per wildcard in pattern
    // order: what each * consumed (possibly nothing), the character of each
    // ?, # and set; a negated set captures nothing.  After a failed match
    // the entries made before the first * may remain.  Null text or pattern:
    // false.
    static bool Match(const char* text, const char* pattern, bool caseSensitive, GSTRING_CAPTURES* captures = nullptr);
    // Replaces each selected character by its backslash sequence: \t \r \n
    // \" and \\.  The string changes only when something was replaced.
    GSTRING& Escape(bool tab, bool cr, bool lf, bool quote, bool backslash);
    // Resolves \" \\ \n \r \t and \x with one or two hexadecimal digits; a
    // backslash before anything else (or at the end) stays as it stands.
    // The string changes only when a sequence was resolved.
    GSTRING& Unescape();
    // Digits after trimming spaces at both ends.  stop: -1 when the whole
    // text was a number (an empty one too), else the count of digits used.
    // With overflow given the value may not exceed 2^bits - 1 (bits 1 to
    // 32; below 1 allows only 0, above 32 counts as 32): the digit that
    // would exceed it is not taken, overflow is set and the value so far
    // returned.  Without it the value wraps at 32 bits.
    static uint32_t ParseDecimal(const char* text, int* stop = nullptr, bool* overflow = nullptr, int bits = 32);
    static uint32_t ParseHex(const char* text, int* stop = nullptr, bool* overflow = nullptr, int bits = 32);
    // CRC-32 (zlib's) of the text with every carriage return left out; a
    // view counts within its length.
    uint32_t Crc32() const;

private:
    // The library default of the case mode; nothing changes it.
    static constexpr bool LIBRARY_CASE_SENSITIVE = true;

    GSTRING(const char* text, int length, bool);  // owned copy of length bytes
    void Constructed();
    static char* Allocate(int64_t request, int& blocks);
    void Adopt(char* buffer, int blocks);
    void Assign(const char* text, int length);
    bool Append(const char* text, int length);
    void Concat(const char* a, int la, const char* b, int lb);
    void TrimSet(const unsigned char* set, bool left, bool right);

    char* m_string;
    int32_t m_blocks;
    unsigned char m_case;
};

inline bool operator==(const char* text, const GSTRING& g) { return g == text; }
inline bool operator!=(const char* text, const GSTRING& g) { return g != text; }
GSTRING operator+(const char* text, const GSTRING& g);

// Test seam: the next count buffer allocations of GSTRING fail, so the
// allocation-failure fallbacks can be exercised.
void GStringFailAllocations(int count);
