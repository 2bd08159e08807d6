// GSTRING matching and conversions: the wildcard language with captures
// (checked against a plain recursive reading of the rules too), the
// driver's ".\*" test, escaping both ways, decimal and hexadecimal parsing
// with overflow at every width, and the CRC-32 without carriage returns
// (checked against zlib).
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "debug.h"
#include "gstring.h"
#include "gstrlst.h"
#include "test_text.h"
#include "trace_capture.h"

namespace {

typedef std::vector<std::string> TEXTS;

// Copies the list's items in index order into std::string values so gtest can compare them and
// print them.
TEXTS Entries(STRING_LIST& list)
{
    TEXTS texts;
    for (int i = 0; i < list.Items(); ++i)
        texts.push_back(Text(list.GetString(i)));
    return texts;
}

// Renders a list as { "a" "b" } so that a failure message shows every item, including empty ones;
// an empty list gives "{ }".
std::string Show(const TEXTS& texts)
{
    std::string shown = "{";
    for (const std::string& text : texts)
        shown += " \"" + text + "\"";
    return shown + " }";
}

// ---------------------------------------------------------------- wildcards

TEST(GStringMatch, HasWildcardsLooksForTheFourWildcards)
{
    // Only "*", "?", "[" and "#" count as wildcards: backslash, "]", "-" and "~" alone give false,
    // as do a null pointer and an empty text.
    struct {
        const char* text;
        bool expected;
    } cases[] = {
        {nullptr, false}, {"", false},  {"plain.txt", false}, {"a\\b]-~", false}, {"*", true},
        {"a?", true},     {"[x", true}, {"##", true},         {"x]", false},
    };
    // A null text is labelled "(null)" because streaming a null char pointer into the message is
    // not allowed.
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, GSTRING::HasWildcards(c.text)) << (c.text ? c.text : "(null)");
}

// One call of Match without a capture list: the text, the pattern, whether case counts, and the
// answer wanted.
struct MATCH_CASE {
    const char* text;
    const char* pattern;
    bool caseSensitive;
    bool expected;
};

// Each failure is labelled with the text, the pattern and the case mode, since the same pair can
// differ between modes.
void CheckMatches(const std::vector<MATCH_CASE>& cases)
{
    for (const MATCH_CASE& c : cases) {
        EXPECT_EQ(c.expected, GSTRING::Match(c.text, c.pattern, c.caseSensitive))
            << "text \"" << c.text << "\" pattern \"" << c.pattern << "\" "
            << (c.caseSensitive ? "case-sensitive" : "case-insensitive");
    }
}

TEST(GStringMatch, PlainPatternsAndALeadingStarCompareTheText)
{
    CheckMatches({
        {"report.txt", "report.txt", true, true},
        {"report.txt", "REPORT.TXT", true, false},
        {"report.txt", "REPORT.TXT", false, true},
        {"report.txt", "report.tx", false, false},
        {"report.tx", "report.txt", false, false},
        {"", "", true, true},
        {"report.txt", "*.TXT", false, true},
        {"report.txt", "*.TXT", true, false},
        {"report.txt", "*.txt", true, true},
        {".txt", "*.txt", true, true},
        {"txt", "*.txt", true, false},
        {"anything", "*", true, true},
        {"", "*", true, true},
        // Without other wildcards a backslash is a plain character.
        {"a\\]", "a\\]", true, true},
        {"a]", "a\\]", true, false},
        {"x\\]", "*\\]", true, true},
        // Folding is ASCII only.
        {"\xC9T\xC9", "\xE9t\xE9", false, false},
        {"\xE9", "\xE9", false, true},
    });
    // A null text or null pattern gives false even for the pattern "*", which matches every real
    // text including "".
    EXPECT_FALSE(GSTRING::Match(nullptr, "*", false));
    EXPECT_FALSE(GSTRING::Match("a", nullptr, false));
}

// "?" takes any one character, while "#" takes one digit or a literal "#". The deferred-delete
// pattern needs eight "#", an underscore and nine "#": each failing name breaks one of these, with
// seven digits, eight digits, a letter, or a character after ".del".
TEST(GStringMatch, SingleCharacterWildcards)
{
    CheckMatches({
        {"a", "?", true, true},
        {"", "?", true, false},
        {"ab", "?", true, false},
        {"a.b", "?.?", true, true},
        {"7", "#", true, true},
        {"#", "#", true, true},
        {"x", "#", true, false},
        {"", "#", true, false},
        {"a1b", "a#b", true, true},
        {"A1B", "a#b", false, true},
        {"A1B", "a#b", true, false},
        // The deferred-delete names.
        {"abc.20240919_153012345.del", "*.########_#########.del", false, true},
        {"ABC.20240919_153012345.DEL", "*.########_#########.del", false, true},
        {"c:\\dir\\abc.txt.20240919_153012345.del", "*.########_#########.del", false, true},
        {"abc.2024091_153012345.del", "*.########_#########.del", false, false},
        {"abc.20240919_15301234.del", "*.########_#########.del", false, false},
        {"abc.2024091x_153012345.del", "*.########_#########.del", false, false},
        {"abc.20240919_153012345.delx", "*.########_#########.del", false, false},
    });
}

// In the cases below, "previous" starts at byte 0, so a leading "-b" spans 0 to 'b'. The "[a-c-e]"
// case accepts 'd' because the second range runs from 'c', the end of the first.
TEST(GStringMatch, Sets)
{
    CheckMatches({
        {"bx", "[a-c]x", true, true},
        {"ax", "[a-c]x", true, true},
        {"cx", "[a-c]x", true, true},
        {"dx", "[a-c]x", true, false},
        {"dx", "[~a-c]x", true, true},
        {"bx", "[~a-c]x", true, false},
        // Members compare exactly, whatever the case mode.
        {"Bx", "[a-c]x", false, false},
        {"Bx", "[~a-c]x", false, true},
        {"q", "[xyzq]", true, true},
        {"w", "[xyzq]", true, false},
        // Not closed: fails on every text.
        {"a", "[ab", true, false},
        {"b", "[ab", true, false},
        {"", "[ab", true, false},
        {"a", "[~b", true, false},
        // A leading "-" ranges from byte 0.
        {"a", "[-b]", true, true},
        {"b", "[-b]", true, true},
        {"!", "[-b]", true, true},
        {"\x01", "[-b]", true, true},
        {"c", "[-b]", true, false},
        {"\xFF", "[-b]", true, false},
        // "-" just before "]" ends the set as a miss.
        {"a", "[a-]", true, true},
        {"b", "[a-]", true, false},
        {"-", "[a-]", true, false},
        {"b", "[~a-]", true, true},
        {"-", "[~a-]", true, true},
        {"a", "[~a-]", true, false},
        // Ranges go by unsigned byte value; the end of a range counts even
        // when the range runs backwards.
        {"\xE9", "[\xE0-\xEF]", true, true},
        {"\x7F", "[\xE0-\xEF]", true, false},
        {"a", "[z-a]", true, true},
        {"m", "[z-a]", true, false},
        {"z", "[z-a]", true, true},
        // A range starts at the member before it; a chain continues.
        {"d", "[a-c-e]", true, true},
        {"f", "[a-c-e]", true, false},
        // "~" counts only right after "[".
        {"~", "[a~]", true, true},
        // "]" ends the set: an empty set never matches, the negated one
        // matches anything.
        {"a", "[]", true, false},
        {"a", "[~]", true, true},
        {"", "[~]", true, false},
        {"]", "[]]", true, false},
        {"a]", "[~]]", true, true},
        // A set takes exactly one character, and the rest must follow.
        {"bb", "[a-c]", true, false},
        {"b.txt", "[a-c].txt", true, true},
        // The rest of a matched set must still be closed.
        {"a", "[ab-", true, false},
    });
}

// A backslash escapes only "[" and "]". In "\\a?" the backslash is a literal of its own, so the
// text needs a backslash, an 'a' and one more character.
TEST(GStringMatch, BackslashesAndLiterals)
{
    CheckMatches({
        {"[a]", "\\[a\\]", true, true},
        {"[a]", "\\[?\\]", true, true},
        {"a", "\\[a\\]", true, false},
        {"\\a", "\\a?", true, false},
        {"\\ax", "\\a?", true, true},
        {"\\x1", "\\x#", true, true},
        {"x\\", "x?\\", true, false},
        {"xy\\", "x?\\", true, true},
        // A literal never matches the end of the text.
        {"ab", "ab?c", true, false},
        {"abXc", "ab?C", false, true},
        {"abXc", "ab?C", true, false},
    });
}

// A star takes the shortest run after which the rest can match. For "abcb" against "a*c" nothing
// follows the final 'c', so the match fails. For "abcbc" the run "bcb" lets the last 'c' end the
// text.
TEST(GStringMatch, StarsAreLazyAndNeedWhatFollowsThem)
{
    CheckMatches({
        {"abc", "*.*", true, false},
        {"abc.", "*.*", true, true},
        {"a.b", "*.*", true, true},
        {".", "*.*", true, true},
        {"a.b.c", "*.*", true, true},
        {"abc", "a*c", true, true},
        {"ac", "a*c", true, true},
        {"abcb", "a*c", true, false},
        {"abcbc", "a*c", true, true},
        {"aXbXc", "a*b*c", true, true},
        {"aXcXb", "a*b*c", true, false},
        {"", "**", true, true},
        {"x", "**?", true, true},
        {"", "**?", true, false},
        {"mississippi", "*s*s*ip?i", true, true},
        {"mississippi", "*s*s*ip?x", true, false},
        {"MISSISSIPPI", "m*SS*pi", false, true},
    });
}

// A long text and a pattern of many stars: each star only ever moves on,
// so this ends at once (a search that retried every earlier star would
// take beyond the age of the universe).
TEST(GStringMatch, ManyStarsOnALongTextStillAnswer)
{
    // The text holds 20000 'a' and no 'b', so the pattern's final 'b' can never be met. Appending
    // one 'b' turns the same search into a match.
    std::string text(20000, 'a');
    EXPECT_FALSE(GSTRING::Match(text.c_str(), "*a*a*a*a*a*a*a*a*a*a*a*a*b", true));
    EXPECT_TRUE(GSTRING::Match((text + "b").c_str(), "*a*a*a*a*a*a*a*a*a*a*a*a*b", true));
}

// The driver's clean-up trims a leading ".\" from directory texts when they
// match ".\*" without regard to case.
TEST(GStringMatch, DotBackslashStarRecognisesTheDirectoryPrefix)
{
    // Only a text starting with ".\" matches, in any form after it. A lone ".", a forward slash,
    // an extra leading dot or a leading backslash does not.
    struct {
        const char* text;
        bool expected;
    } cases[] = {
        {".\\", true},     {".\\sub", true},    {".\\sub\\deeper\\", true}, {".\\*", true},
        {".", false},      {"", false},         {"sub\\", false},           {"..\\sub", false},
        {".sub\\", false}, {"\\.\\sub", false}, {"./sub", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, GSTRING::Match(c.text, ".\\*", false)) << c.text;
}

// Captures lists the pieces wanted in the list after the call, in pattern order.
struct CAPTURE_CASE {
    const char* text;
    const char* pattern;
    bool expected;
    TEXTS captures;
};

TEST(GStringMatch, CapturesFollowThePatternOrder)
{
    // Each star captures its run, each "?" and "#" its character, and a plain set its character. A
    // negated set captures nothing, so "[a-c][~a-c]" gives only "b". For "**" the first star takes
    // "" and the second takes the whole text.
    CAPTURE_CASE cases[] = {
        {"abcdef", "a*d?f", true, {"bc", "e"}},
        {"report.txt", "*.txt", true, {"report"}},
        {".txt", "*.txt", true, {""}},
        {"report.txt", "report.txt", true, {}},
        {"a.b.c", "*.*", true, {"a", "b.c"}},
        {"abc", "**", true, {"", "abc"}},
        {"x7y", "?#?", true, {"x", "7", "y"}},
        {"bq", "[a-c][~a-c]", true, {"b"}},
        {"a1b22", "*#*#", true, {"a", "1", "b2", "2"}},
        {"abc.20240919_153012345.del",
         "*.########_#########.del",
         true,
         {"abc", "2", "0", "2", "4", "0", "9", "1", "9", "1", "5", "3", "0", "1", "2", "3", "4", "5"}},
        // Failures: what the elements before the first star captured stays.
        {"ab", "?x", false, {"a"}},
        {"abc", "a?*z", false, {"b"}},
        {"xyz", "?[ab]", false, {"x"}},
        {"abc", "*?z", false, {}},
        {"report.txt", "*.doc", false, {}},
    };
    // Each case gets a fresh list, so captures from one case cannot leak into the next.
    for (const CAPTURE_CASE& c : cases) {
        STRING_LIST list;
        EXPECT_EQ(c.expected, GSTRING::Match(c.text, c.pattern, true, &list)) << c.text << " ~ " << c.pattern;
        EXPECT_EQ(Show(c.captures), Show(Entries(list))) << c.text << " ~ " << c.pattern;
    }
}

// Captures are appended after "kept". The failing call "a*x" leaves the list as it was: its
// literal 'a' captures nothing, and the star's tries drop what they added.
TEST(GStringMatch, CapturesGoAfterWhatTheListHeld)
{
    STRING_LIST list;
    list.Add("kept");
    EXPECT_TRUE(GSTRING::Match("abcdef", "a*d?f", true, &list));
    EXPECT_EQ(Show({"kept", "bc", "e"}), Show(Entries(list)));
    EXPECT_FALSE(GSTRING::Match("abcdef", "a*x", true, &list));
    EXPECT_EQ(Show({"kept", "bc", "e"}), Show(Entries(list)));
}

// One hundred "?" give one hundred captures, more than a small list would hold without growing.
TEST(GStringMatch, ManyCapturesAreAllKept)
{
    std::string text(100, 'x'), pattern(100, '?');
    STRING_LIST list;
    ASSERT_TRUE(GSTRING::Match(text.c_str(), pattern.c_str(), true, &list));
    EXPECT_EQ(TEXTS(100, "x"), Entries(list));
}

// A plain recursive reading of the rules: each star tries every position
// from the shortest run on, inserts its run after the captures it found,
// and drops the leftovers of each failed try.
class REFERENCE_MATCHER {
public:
    // A null capture list makes every Capture call a no-op, so the same code answers with or
    // without captures.
    REFERENCE_MATCHER(bool caseSensitive, TEXTS* captures) : m_sensitive(caseSensitive), m_captures(captures) {}

    // The cases below take three paths. A pattern with no wildcard is a whole-text comparison;
    // backslashes are plain here. A single leading star with a plain tail compares only the
    // suffix. Anything else goes to Walk.
    bool Match(const char* text, const char* pattern)
    {
        bool wild = strpbrk(pattern, "*?[#") != nullptr;
        if (!wild)
            return strlen(text) == strlen(pattern) && Same(text, pattern, strlen(text));
        if (pattern[0] == '*' && !strpbrk(pattern + 1, "*?[#")) {
            size_t n = strlen(text), tail = strlen(pattern + 1);
            // For example, "report.txt" with "*.txt" gives n = 10 and tail = 4. The last four
            // bytes match ".txt", so the first six, "report", are captured. When tail exceeds n
            // the suffix cannot exist, and the check fails before any pointer arithmetic.
            if (tail > n || !Same(text + n - tail, pattern + 1, tail))
                return false;
            Capture(std::string(text, n - tail));
            return true;
        }
        return Walk(text, pattern);
    }

private:
    // Folding is ASCII only: bytes outside 'a' to 'z' are returned unchanged, so bytes above 0x7F
    // never fold.
    static unsigned char Up(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
    // Compares exactly n bytes, exact or folded according to the mode. The callers pass lengths
    // that both buffers hold.
    bool Same(const char* a, const char* b, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            if (m_sensitive ? a[i] != b[i] : Up(a[i]) != Up(b[i]))
                return false;
        return true;
    }
    void Capture(const std::string& piece)
    {
        if (m_captures)
            m_captures->push_back(piece);
    }

    // Walks the pattern one element at a time and recurses only at a star. The pattern is finished
    // only when the text is finished too.
    bool Walk(const char* t, const char* p)
    {
        for (;;) {
            if (!*p)
                return !*t;
            // Tries runs from empty upward. A successful rest of the pattern has already appended
            // its own captures, so the star's run is inserted at c0, in front of them, to keep
            // pattern order. A failed try's leftovers are cut back to c0. The loop gives up after
            // trying the run that reaches the end of the text.
            if (*p == '*') {
                size_t c0 = m_captures ? m_captures->size() : 0;
                for (const char* s = t;; ++s) {
                    if (Walk(s, p + 1)) {
                        if (m_captures)
                            m_captures->insert(m_captures->begin() + long(c0), std::string(t, size_t(s - t)));
                        return true;
                    }
                    if (m_captures)
                        m_captures->resize(c0);
                    if (!*s)
                        return false;
                }
            }
            // Both need a character. "#" further needs a digit or a literal "#", and each captures
            // the one character it took.
            if (*p == '?' || *p == '#') {
                if (!*t || (*p == '#' && !((*t >= '0' && *t <= '9') || *t == '#')))
                    return false;
                Capture(std::string(1, *t++));
                ++p;
                continue;
            }
            // Set advances p past the closing "]" only on success. The text character is consumed
            // here.
            if (*p == '[') {
                if (!*t || !Set(p, (unsigned char)*t))
                    return false;
                ++t;
                continue;
            }
            // A backslash before "[" or "]" becomes that bracket. Any other backslash stays a
            // literal, and the following pattern character is read on the next pass. A literal
            // never matches the end of the text.
            char literal = *p++;
            if (literal == '\\' && (*p == '[' || *p == ']'))
                literal = *p++;
            if (!*t || !Same(t, &literal, 1))
                return false;
            ++t;
        }
    }

    // Reads the members after "[" (and "~") until one holds c or "]" is reached. In a range,
    // "previous" is the last member seen, so a range runs from the member before the "-".
    bool Set(const char*& p, unsigned char c)
    {
        const char* q = p + 1;
        bool negated = *q == '~';
        q += negated;
        unsigned previous = 0;
        bool in = false;
        // The loop stops at the first member that holds c, so later members are not read. That is
        // why the rest is searched for "]" afterwards: "[ab-" with 'a' fails there.
        while (!in) {
            if (!*q)
                return false;
            if (*q == ']')
                break;
            // "-]" ends the set at once with the answer "negated" and without a capture. For
            // example, "[a-]" with 'b' fails, "[~a-]" with 'b' matches, and "[a-]" with 'a' never
            // gets here because 'a' was found first.
            if (*q == '-' && q[1] == ']') {
                p = q + 2;
                return negated;
            }
            if (*q == '-') {
                if (!q[1])
                    return false;
                // A range holds c if c lies between "previous" and "high", or if c equals "high".
                // For "[z-a]" with 'm': 'm' is not 'z', 122..97 is empty and 'm' is not 'a', so
                // the set misses. With 'a', the end alone counts.
                unsigned high = (unsigned char)q[1];
                in = (c >= previous && c <= high) || c == high;
                previous = high;
                q += 2;
            } else {
                in = c == (unsigned char)*q;
                previous = (unsigned char)*q++;
            }
        }
        // A set that holds c fails when negated, and one that misses c fails unless negated.
        if (in == negated)
            return false;
        const char* close = strchr(q, ']');
        if (!close)
            return false;
        p = close + 1;
        // Only a set matched by membership captures, so negated sets add nothing to the list.
        if (in)
            Capture(std::string(1, char(c)));
        return true;
    }

    bool m_sensitive;
    TEXTS* m_captures;
};

TEST(GStringMatch, AgreesWithARecursiveSearchOnRandomPatterns)
{
    // The star is listed three times and "#" twice, so those elements come up more often. The text
    // characters cover everything the elements can name.
    const char* elements[] = {"a", "b",     "A",    ".",    "\\",   "*",   "*",   "*", "?",
                              "#", "[a-b]", "[~a]", "[-a]", "[b-]", "\\[", "\\]", "#"};
    const char textChars[] = "abAB.#1\\[]";
    std::mt19937 random(20240919);
    int matched = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string pattern, text;
        // At most six elements and eight characters keep the recursive reference fast enough for
        // 20000 rounds.
        for (int n = int(random() % 7); n > 0; --n)
            pattern += elements[random() % (sizeof elements / sizeof elements[0])];
        for (int n = int(random() % 9); n > 0; --n)
            text += textChars[random() % (sizeof textChars - 1)];
        bool sensitive = random() % 2;
        TEXTS expected;
        bool want = REFERENCE_MATCHER(sensitive, &expected).Match(text.c_str(), pattern.c_str());
        STRING_LIST list;
        bool got = GSTRING::Match(text.c_str(), pattern.c_str(), sensitive, &list);
        // ASSERT ends the run at the first disagreement, so the message names one small case.
        ASSERT_EQ(want, got) << "text \"" << text << "\" pattern \"" << pattern << "\" sensitive " << sensitive;
        ASSERT_EQ(Show(expected), Show(Entries(list)))
            << "text \"" << text << "\" pattern \"" << pattern << "\" sensitive " << sensitive;
        // The answer without a capture list must equal the answer with one.
        EXPECT_EQ(got, GSTRING::Match(text.c_str(), pattern.c_str(), sensitive)) << "captures change the answer";
        matched += got;
    }
    // Both answers must be well represented for the comparison to mean much.
    EXPECT_GT(matched, 1000);
    // If almost all or almost none of the pairs matched, agreement would prove little.
    EXPECT_LT(matched, 19000);
}

// ----------------------------------------------------------------- escaping

TEST(GStringMatch, EscapeReplacesTheSelectedCharactersOnly)
{
    // One each of tab, CR, LF, quote and backslash between letters, so every flag has exactly one
    // character to act on.
    const char* all = "a\tb\rc\nd\"e\\f";
    struct {
        const char* label;
        bool tab, cr, lf, quote, backslash;
        const char* expected;
    } cases[] = {
        {"all", true, true, true, true, true, "a\\tb\\rc\\nd\\\"e\\\\f"},
        {"tab", true, false, false, false, false, "a\\tb\rc\nd\"e\\f"},
        {"cr", false, true, false, false, false, "a\tb\\rc\nd\"e\\f"},
        {"lf", false, false, true, false, false, "a\tb\rc\\nd\"e\\f"},
        {"quote", false, false, false, true, false, "a\tb\rc\nd\\\"e\\f"},
        {"backslash", false, false, false, false, true, "a\tb\rc\nd\"e\\\\f"},
        {"none", false, false, false, false, false, all},
    };
    // Each case starts from a new copy of the same text, so one flag's result cannot carry into
    // the next.
    for (const auto& c : cases) {
        GSTRING s(all);
        s.Escape(c.tab, c.cr, c.lf, c.quote, c.backslash);
        EXPECT_EQ(std::string(c.expected), Text(s)) << c.label;
    }
    GSTRING pair("\t\\");
    // Two characters become four, a backslash-t and a double backslash. Escape returns the string,
    // so Length can follow it directly.
    EXPECT_EQ(4, pair.Escape(true, true, true, true, true).Length());
}

TEST(GStringMatch, EscapeWithNothingToReplaceKeepsTheStringAsItIs)
{
    GSTRING s("plain text");
    const char* before;
    int length;
    s.GetData(before, length);
    s.Escape(true, true, true, true, true);
    const char* after;
    s.GetData(after, length);
    // The same data pointer means no new buffer was made when nothing needed replacing.
    EXPECT_EQ(before, after);

    // A view with nothing to replace stays a view of the same bytes.
    const char borrowed[] = "plain";
    GSTRING view;
    // The view covers the five bytes of "plain"; a negative GetBlocks is how the following checks
    // tell a view from an owned buffer.
    view.Attach(borrowed, 5);
    view.Escape(true, true, true, true, true);
    EXPECT_LT(view.GetBlocks(), 0);

    GSTRING empty;
    EXPECT_TRUE(empty.Escape(true, true, true, true, true).IsEmpty());
    // Escaping an empty string leaves it empty, with no blocks.
    EXPECT_EQ(0, empty.GetBlocks());
}

TEST(GStringMatch, EscapingAViewReadsOnlyItsLengthAndLeavesTheBorrowedTextAlone)
{
    const char borrowed[] = "a\tb\tc";
    GSTRING view;
    // Only three bytes are attached, so the second tab lies outside the view. Escaping gives an
    // owned copy (positive blocks), and the borrowed array still holds both raw tabs.
    view.Attach(borrowed, 3);  // "a\tb"
    view.Escape(true, false, false, false, false);
    EXPECT_EQ("a\\tb", Text(view));
    EXPECT_GT(view.GetBlocks(), 0);
    EXPECT_STREQ("a\tb\tc", borrowed);
}

// "\x" takes one or two hex digits after either case of x. Sequences it does not know, such as
// "\q", a bare "\x" or a trailing backslash, stay as written. "\x414" becomes 'A' followed by '4',
// since no third digit is read.
TEST(GStringMatch, UnescapeResolvesTheKnownSequences)
{
    struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"\\x41", "A"},
        {"\\q", "\\q"},
        {"\\\"", "\""},
        {"\\\\", "\\"},
        {"\\n\\r\\t", "\n\r\t"},
        {"\\X7e", "~"},
        {"\\x4", "\x04"},
        {"\\x4g", "\x04g"},
        {"\\x414", "A4"},
        {"\\xff", "\xff"},
        {"\\x", "\\x"},
        {"\\xg", "\\xg"},
        {"\\x\\n", "\\x\n"},
        {"\\q\\n", "\\q\n"},
        {"\\\\n", "\\n"},
        {"a\\", "a\\"},
        {"\\\\\\", "\\\\"},
        {"plain", "plain"},
        {"", ""},
        // A NUL would cut the text short: such a sequence stays.
        {"a\\x00b", "a\\x00b"},
        {"a\\x0g\\n", "a\\x0g\n"},
    };
    for (const auto& c : cases) {
        GSTRING s(c.text);
        s.Unescape();
        EXPECT_EQ(std::string(c.expected), Text(s)) << c.text;
    }
}

TEST(GStringMatch, UnescapeWithoutASequenceKeepsTheBuffer)
{
    // Every backslash here starts a sequence that stays as written, so nothing changes and the
    // buffer must be the one held before.
    GSTRING s("a\\q\\x\\");
    const char* before;
    int length;
    s.GetData(before, length);
    s.Unescape();
    const char* after;
    s.GetData(after, length);
    EXPECT_EQ(before, after);
    EXPECT_EQ("a\\q\\x\\", Text(s));
}

TEST(GStringMatch, EscapeThenUnescapeGivesTheTextBack)
{
    const char* texts[] = {
        "C:\\Program Files\\x41\\\"quoted\"", "line one\r\nline two\ttabbed\\", "\\\\server\\share\\n", "\\x", "",
    };
    for (const char* text : texts) {
        GSTRING s(text);
        s.Escape(true, true, true, true, true);
        // After escaping with every flag set, no raw tab may remain.
        EXPECT_EQ(nullptr, strchr(Text(s).c_str(), '\t'));
        s.Unescape();
        EXPECT_EQ(std::string(text), Text(s));
    }
}

// A failed allocation leaves the text as it was (the allocator reports it).
TEST(GStringMatch, AFailedAllocationLeavesTheTextUnchanged)
{
    // Both strings contain something to replace, so the Escape and Unescape calls between the two
    // GStringFailAllocations calls each need a new buffer.
    GSTRING escaped("a\tb"), unescaped("a\\tb");
    {
        // The allocator's failure reports go to this capture, which ends with the inner block.
        TRACE_CAPTURE reports;  // the allocator's reports, kept off the console
        GStringFailAllocations(2);
        escaped.Escape(true, true, true, true, true);
        unescaped.Unescape();
        GStringFailAllocations(0);
    }
    EXPECT_EQ("a\tb", Text(escaped));
    EXPECT_EQ("a\\tb", Text(unescaped));
}

// ------------------------------------------------------------------ parsing

struct PARSE_CASE {
    // Stop is the index of the first character not used, or -1 when the whole text was used after
    // trimming spaces. Value is what the used digits gave.
    const char* text;
    int bits;
    bool flag;  // pass an overflow flag
    uint32_t value;
    int stop;
    bool overflow;
};

void CheckParses(bool hex, const std::vector<PARSE_CASE>& cases)
{
    for (const PARSE_CASE& c : cases) {
        // Both outputs start at values a parse would not produce, so any parse that leaves them
        // alone shows up in the check.
        int stop = 12345;
        bool overflow = true;
        uint32_t value = hex ? GSTRING::ParseHex(c.text, &stop, c.flag ? &overflow : nullptr, c.bits)
                             : GSTRING::ParseDecimal(c.text, &stop, c.flag ? &overflow : nullptr, c.bits);
        std::string label = std::string("\"") + c.text + "\" at " + std::to_string(c.bits) + " bits";
        EXPECT_EQ(c.value, value) << label;
        EXPECT_EQ(c.stop, stop) << label;
        // Overflow is checked only when a flag was passed. Without one, the variable stays at its
        // preset value.
        if (c.flag) {
            EXPECT_EQ(c.overflow, overflow) << label;
        }
    }
}

TEST(GStringMatch, ParseDecimal)
{
    // Decimal example: "4294967296" at 32 bits keeps 429496729 from nine digits. The tenth digit
    // would pass 2^32 - 1, so stop is 9 and overflow is set. At 8 bits, "300" keeps 30 with stop
    // 2, because 300 is above 255.
    CheckParses(false, {
                           {"  42  ", 32, true, 42, -1, false},
                           {"12ab", 32, true, 12, 2, false},
                           {"4294967295", 32, true, 4294967295u, -1, false},
                           {"4294967296", 32, true, 429496729, 9, true},
                           // 429496729 * 10 + 9 passes 2^32: caught before it could wrap.
                           {"4294967299", 32, true, 429496729, 9, true},
                           {"300", 8, true, 30, 2, true},
                           {"256", 8, true, 25, 2, true},
                           {"255", 8, true, 255, -1, false},
                           {"2550", 8, true, 255, 3, true},
                           {"1", 1, true, 1, -1, false},
                           {"2", 1, true, 0, 0, true},
                           {"007", 8, true, 7, -1, false},
                           // Without a flag the value wraps at 32 bits, whatever the width.
                           {"4294967296", 32, false, 0, -1, false},
                           {"4294967297", 8, false, 1, -1, false},
                           {"300", 8, false, 300, -1, false},
                           // Only spaces are trimmed, at both ends; an empty text is a whole number.
                           {"", 32, true, 0, -1, false},
                           {"   ", 32, true, 0, -1, false},
                           {"1 2", 32, true, 1, 1, false},
                           {"\t7", 32, true, 0, 0, false},
                           {"7\t", 32, true, 7, 1, false},
                           {"-5", 32, true, 0, 0, false},
                           {"+5", 32, true, 0, 0, false},
                           {"ff", 32, true, 0, 0, false},
                           // Widths outside 1 to 32.
                           {"0", 0, true, 0, -1, false},
                           {"1", 0, true, 0, 0, true},
                           {"4294967295", 40, true, 4294967295u, -1, false},
                           {"4294967296", 40, true, 429496729, 9, true},
                       });
}

TEST(GStringMatch, ParseHex)
{
    // Hex example: "1FF" at 8 bits keeps 0x1F = 31 and stops at 2, since 0x1FF is above 255.
    // "0x10" stops at the 'x' with 0, because a prefix is not read.
    CheckParses(true, {
                          {"FF", 8, true, 255, -1, false},
                          {"ff", 8, true, 255, -1, false},
                          {"1FF", 8, true, 31, 2, true},
                          {" 1f ", 32, true, 31, -1, false},
                          {"FFFFFFFF", 32, true, 0xFFFFFFFFu, -1, false},
                          {"100000000", 32, true, 0x10000000, 8, true},
                          {"100000000", 32, false, 0, -1, false},
                          {"0x10", 32, true, 0, 1, false},
                          {"12G", 32, true, 0x12, 2, false},
                          {"", 8, true, 0, -1, false},
                          // Below 4 bits one digit can already be too large.
                          {"1", 1, true, 1, -1, false},
                          {"2", 1, true, 0, 0, true},
                          {"7", 3, true, 7, -1, false},
                          {"8", 3, true, 0, 0, true},
                          {"F", 4, true, 15, -1, false},
                          {"10", 4, true, 1, 1, true},
                      });
}

// Every width: the largest value parses whole, one more overflows, and the
// value returned is the longest run of leading digits that fits.
TEST(GStringMatch, OverflowAtEveryWidth)
{
    // Max is 2^bits - 1, and max + 1 still fits in 64 bits at 32 bits. For example, decimal at 8
    // bits parses "255" whole, while "256" keeps "25" with stop 2, and "256" is above 255.
    for (int bits = 1; bits <= 32; ++bits) {
        uint64_t max = (uint64_t(1) << bits) - 1;
        for (bool hex : {false, true}) {
            char text[32];
            // %llX prints upper-case digits, and the checks above show that both cases parse.
            snprintf(text, sizeof text, hex ? "%llX" : "%llu", (unsigned long long)max);
            int stop;
            bool overflow;
            auto parse = [&](const char* t) {
                return hex ? GSTRING::ParseHex(t, &stop, &overflow, bits)
                           : GSTRING::ParseDecimal(t, &stop, &overflow, bits);
            };
            std::string label = std::string(hex ? "hex " : "decimal ") + std::to_string(bits) + " bits";
            EXPECT_EQ(max, parse(text)) << label;
            EXPECT_FALSE(overflow) << label;
            EXPECT_EQ(-1, stop) << label;

            snprintf(text, sizeof text, hex ? "%llX" : "%llu", (unsigned long long)(max + 1));
            uint32_t value = parse(text);
            EXPECT_TRUE(overflow) << label;
            ASSERT_GE(stop, 0) << label;
            // Stop must fall inside the text, so both the head and the head plus one digit can be
            // cut from it.
            ASSERT_LT(stop, int(strlen(text))) << label;
            std::string head(text, size_t(stop)), longer(text, size_t(stop) + 1);
            uint64_t headValue = head.empty() ? 0 : strtoull(head.c_str(), nullptr, hex ? 16 : 10);
            EXPECT_EQ(headValue, value) << label << ": the value is the digits used";
            EXPECT_GT(strtoull(longer.c_str(), nullptr, hex ? 16 : 10), max)
                << label << ": one more digit would not fit";
        }
    }
}

TEST(GStringMatch, ParsingWithoutStopOrFlag)
{
    EXPECT_EQ(42u, GSTRING::ParseDecimal(" 42 "));
    EXPECT_EQ(0xABu, GSTRING::ParseHex("ab"));
    // A null text gives 0. With outputs passed, stop is set to 0 and overflow is cleared.
    EXPECT_EQ(0u, GSTRING::ParseDecimal(nullptr));
    int stop = 5;
    bool overflow = true;
    EXPECT_EQ(0u, GSTRING::ParseHex(nullptr, &stop, &overflow, 8));
    EXPECT_EQ(0, stop);
    EXPECT_FALSE(overflow);
}

// --------------------------------------------------------------------- CRC

uint32_t ZlibWithoutCr(const std::string& text)
{
    // Drops every carriage return and leaves line feeds, then takes zlib's CRC-32 from a start
    // value of 0.
    std::string kept;
    for (char c : text)
        if (c != '\r')
            kept += c;
    return uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(kept.data()), uInt(kept.size())));
}

TEST(GStringMatch, Crc32IsZlibsWithoutCarriageReturns)
{
    std::string every;
    // Bytes 1 to 255 only: the GSTRING below is built from c_str, so a NUL would end the text
    // early.
    for (int c = 1; c < 256; ++c)
        every += char(c);
    std::string texts[] = {
        "abc",
        "",
        "\r",
        "\r\r\r",
        "a\r\nb",
        "line\r\nline\r\n",
        std::string(5000, '\r') + "x",
        "The quick brown fox jumps over the lazy dog",
        every,
        every + every + "\r\n",
    };
    for (const std::string& text : texts) {
        GSTRING s(text.c_str());
        // Each text is checked against zlib on the same bytes with the carriage returns removed,
        // including 5000 of them before one character.
        EXPECT_EQ(ZlibWithoutCr(text), s.Crc32()) << text.size() << " bytes";
    }
    // A fixed value for "abc", so an error shared with zlib would still be caught.
    EXPECT_EQ(0x352441C2u, GSTRING("abc").Crc32());
    EXPECT_EQ(GSTRING("a\nb").Crc32(), GSTRING("a\r\nb").Crc32());
    // Only CR is dropped: LF still counts, so "a\nb" and "ab" differ.
    EXPECT_NE(GSTRING("a\nb").Crc32(), GSTRING("ab").Crc32());
}

TEST(GStringMatch, Crc32OfAViewCoversItsLength)
{
    // The attached five bytes include a NUL and a CR but not the final 'd', so the checksum must
    // follow the view's length rather than stop at the NUL.
    const char bytes[] = {'a', '\0', 'b', '\r', 'c', 'd'};
    GSTRING view;
    view.Attach(bytes, 5);
    EXPECT_EQ(ZlibWithoutCr(std::string(bytes, 5)), view.Crc32());
    EXPECT_LT(view.GetBlocks(), 0) << "taking the checksum does not own the view";
}

}  // namespace
