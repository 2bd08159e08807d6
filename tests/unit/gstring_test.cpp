// GSTRING: storage states and the block rule, access, comparison,
// concatenation, editing, search, formatting, and the reports of misuse.
#include "gstring.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdarg.h>

#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "debug.h"
#include "rf.h"
#include "test_text.h"
#include "trace_capture.h"

namespace {

// ------------------------------------------------------------- reports

// Captures every trace text; a test that faults __stbuf on purpose leaves it
// clean again, and the allocation seam is disarmed.
class GStringTest : public ::testing::Test {
protected:
    // SetUp clears the captured texts before routing the debug trace into the capture, so each
    // test starts with no reports from earlier tests.
    void SetUp() override
    {
        TRACE_CAPTURE::Clear();
        DebugSetTraceText(TRACE_CAPTURE::Text);
    }
    void TearDown() override
    {
        // The capture is unhooked first; then any armed allocation failure is disarmed and the
        // shared empty buffer's first byte is zeroed, even when the test stopped early.
        DebugSetTraceText(nullptr);
        GStringFailAllocations(0);
        __stbuf[0] = 0;
    }

    // Reports naming module (as its bracketed tag) and containing text.
    static int Reports(const char* module, const char* text)
    {
        // The module is matched through its bracketed tag, so "GSTRING" matches "[GSTRING]" but
        // not "[GSTRING::Attach]". Each captured text that holds both the tag and the text counts
        // once.
        std::string tag = std::string("[") + module + "]";
        int count = 0;
        for (const std::string& report : TRACE_CAPTURE::Texts())
            if (report.find(tag) != std::string::npos && report.find(text) != std::string::npos)
                ++count;
        return count;
    }
    // A report may arrive as several texts; the one that carries the module
    // tag and the time stamp ("[module][stamp]") stands for the report.
    static int AllReports()
    {
        int count = 0;
        for (const std::string& report : TRACE_CAPTURE::Texts())
            if (report.find("][") != std::string::npos)
                ++count;
        return count;
    }
};

// Returns only the data pointer from GetData and drops the length. Tests compare it with __stbuf
// or with an earlier pointer to tell whether a buffer was kept, shared or replaced.
const char* Shared(const GSTRING& s)
{
    const char* text;
    int length;
    s.GetData(text, length);
    return text;
}

// Blocks of an owned copy of n characters: (n + 1) / 16 + 1.
int CopyBlocks(int n) { return n ? (n + 1) / 16 + 1 : 0; }

// A view over a heap block of exactly the text's size and no terminator, so
// that the sanitizer catches any read past the view.
struct EXACT_VIEW {
    // Declared before view, so the bytes are built first and destroyed last, and the view never
    // outlives the text it borrows.
    std::unique_ptr<char[]> bytes;
    GSTRING view;
    explicit EXACT_VIEW(const std::string& text) : bytes(new char[text.size()])
    {
        memcpy(bytes.get(), text.data(), text.size());
        // The view gets the exact size, with no terminator after it. Any read that relies on a NUL
        // would run past the block.
        view.Attach(bytes.get(), (int)text.size());
    }
};

// ------------------------------------------------------------ storage

TEST_F(GStringTest, EmptyStringsShareOneBufferAndAllocateNothing)
{
    // A default string, a null pointer and an empty literal must all end in the same shared state:
    // no blocks and the __stbuf pointer.
    GSTRING defaulted, fromNull(nullptr), fromEmpty("");
    for (const GSTRING* s : {&defaulted, &fromNull, &fromEmpty}) {
        EXPECT_EQ(0, s->Length());
        EXPECT_TRUE(s->IsEmpty());
        EXPECT_EQ(0, s->GetBlocks());
        EXPECT_EQ(__stbuf, Shared(*s));
    }
    // Copying an empty string keeps pointing at __stbuf rather than allocating a one-byte copy.
    GSTRING copy(defaulted);
    GSTRING assigned("abc");
    assigned = defaulted;  // an empty source empties (and frees) the target
    EXPECT_EQ(__stbuf, Shared(copy));
    EXPECT_EQ(__stbuf, Shared(assigned));
    EXPECT_EQ(0, assigned.GetBlocks());
    EXPECT_EQ(0, AllReports());
}

TEST_F(GStringTest, OwnedCopiesFollowTheBlockRule)
{
    // The sizes sit on block edges. With (n + 1) / 16 + 1, n = 14 gives 1 block, 15 gives 2 and 31
    // gives 3, because the NUL needs the extra byte. n = 100 gives 7.
    for (int n : {1, 14, 15, 16, 30, 31, 32, 47, 100}) {
        SCOPED_TRACE(n);
        std::string text(n, 'a');
        GSTRING constructed(text.c_str());
        GSTRING copied(constructed);
        GSTRING assigned;
        assigned = text.c_str();
        for (const GSTRING* s : {&constructed, &copied, &assigned}) {
            EXPECT_EQ(text, Text(*s));
            EXPECT_EQ(CopyBlocks(n), s->GetBlocks());
        }
    }
}

// STRalloc and GetBuffer differ by one byte in their rule. For size 15, STRalloc gives 15 / 16 + 1
// = 1 block, while GetBuffer gives 16 / 16 + 1 = 2. Size 0 still gets one block.
TEST_F(GStringTest, StorageRequestsFollowTheBlockRule)
{
    struct {
        int size;
        int strallocBlocks;   // size / 16 + 1
        int getBufferBlocks;  // (size + 1) / 16 + 1
    } rows[] = {{0, 1, 1}, {14, 1, 1}, {15, 1, 2}, {16, 2, 2}, {31, 2, 3}, {47, 3, 4}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        GSTRING a("previous text");
        // Each row starts from a string that already holds text, so the test also checks that the
        // old contents are dropped.
        a.STRalloc(row.size);
        EXPECT_EQ(row.strallocBlocks, a.GetBlocks());
        EXPECT_TRUE(a.IsEmpty());  // old contents gone, new buffer terminated
        GSTRING b("previous text");
        char* buffer = b.GetBuffer(row.size);
        // Asserting first keeps the following read of buffer[0] off a null pointer.
        ASSERT_NE(nullptr, buffer);
        EXPECT_EQ(0, buffer[0]);
        EXPECT_EQ(row.getBufferBlocks, b.GetBlocks());
    }
}

TEST_F(GStringTest, GetBufferTakesTheLengthFromTheWrittenText)
{
    GSTRING s;
    // With true as the first argument, the second becomes the mode; false makes the string
    // case-insensitive.
    s.SetCaseSensitive(true, false);
    char* buffer = s.GetBuffer(10);
    // Eleven bytes copy the ten digits and their NUL into a buffer asked for 10 characters. The
    // length is then taken from the written text, 10.
    memcpy(buffer, "0123456789", 11);
    EXPECT_EQ(10, s.Length());
    EXPECT_TRUE(s == "0123456789");
    EXPECT_FALSE(s.IsCaseSensitive());  // storage calls keep the mode
    // Empty frees the owned block and goes back to the shared buffer, not just to a zero length.
    s.Empty();
    EXPECT_EQ(0, s.GetBlocks());
    EXPECT_EQ(__stbuf, Shared(s));
}

TEST_F(GStringTest, AssignmentFromTextKeepsTheBufferWhileTheTextFitsStrictly)
{
    // 20 characters give (20 + 1) / 16 + 1 = 2 blocks, 32 bytes, so any text shorter than 32
    // characters fits with its NUL.
    GSTRING s(std::string(20, 'x').c_str());  // 2 blocks: 32 bytes
    const char* buffer = Shared(s);
    s = std::string(31, 'y').c_str();  // 31 < 32: in place
    EXPECT_EQ(buffer, Shared(s));
    EXPECT_EQ(2, s.GetBlocks());
    s = "short";
    EXPECT_EQ(buffer, Shared(s));
    // 32 characters plus the NUL need 33 bytes, so a new buffer of CopyBlocks(32) = 33 / 16 + 1 =
    // 3 blocks is taken.
    s = std::string(32, 'z').c_str();  // 32 does not fit
    EXPECT_EQ(CopyBlocks(32), s.GetBlocks());
    EXPECT_EQ(std::string(32, 'z'), Text(s));
    // Assigning a null pointer empties the string back to __stbuf, the same as an empty literal.
    s = nullptr;
    EXPECT_EQ(__stbuf, Shared(s));
    EXPECT_EQ(0, AllReports());
}

TEST_F(GStringTest, AssignmentFromTextInsideTheStringItself)
{
    GSTRING s("abcdefgh");
    // The source begins three bytes into the string's own buffer, so the copy must cope with
    // overlap. "abcdefgh" leaves "defgh".
    s = (char*)s + 3;
    EXPECT_EQ("defgh", Text(s));
    GSTRING big(std::string(40, 'q').c_str());
    GSTRING small("tiny");
    small = (const char*)big + 1;  // reallocates; text is another string's
    EXPECT_EQ(std::string(39, 'q'), Text(small));
}

TEST_F(GStringTest, AssignmentFromAStringComparesBlockCounts)
{
    // 40 characters give 41 / 16 + 1 = 3 blocks.
    GSTRING target(std::string(40, 't').c_str());  // 3 blocks
    const char* buffer = Shared(target);
    target.SetCaseSensitive(true, false);

    GSTRING fewer(std::string(20, 'f').c_str());  // 2 blocks <= 3: in place
    // The in-place decision compares block counts, 2 against 3, not text lengths, so the target
    // keeps its 3 blocks.
    target = fewer;
    EXPECT_EQ(buffer, Shared(target));
    EXPECT_EQ(3, target.GetBlocks());
    EXPECT_EQ(std::string(20, 'f'), Text(target));
    EXPECT_FALSE(target.IsCaseSensitive());  // the mode is not copied

    // 60 characters give 61 / 16 + 1 = 4 blocks, more than the target's 3, so a new buffer of
    // exactly that size is taken.
    GSTRING more(std::string(60, 'm').c_str());  // 4 blocks: new buffer
    target = more;
    EXPECT_EQ(CopyBlocks(60), target.GetBlocks());
    EXPECT_EQ(std::string(60, 'm'), Text(target));

    const char* before = Shared(target);
    // Self-assignment must leave the buffer untouched rather than free it and copy from freed
    // memory.
    target = target;
    EXPECT_EQ(before, Shared(target));
}

TEST_F(GStringTest, AssignmentFromAViewOfTheTargetItself)
{
    GSTRING target("0123456789");
    GSTRING view;
    // The view borrows four characters, "2345", from inside the target's own owned buffer.
    view.Attach((const char*)target + 2, 4);
    target = view;  // the old buffer must outlive the copy
    EXPECT_EQ("2345", Text(target));
    // A 4-character copy needs 1 block, the same as the target's old 10-character buffer, yet the
    // text must come out whole.
    EXPECT_EQ(CopyBlocks(4), target.GetBlocks());
}

TEST_F(GStringTest, CopyConstructionCopiesTheMode)
{
    GSTRING insensitive("AbC");
    insensitive.SetCaseSensitive(true, false);
    // Unlike assignment, the copy constructor carries the insensitive mode over. That is why "abc"
    // then equals "AbC".
    GSTRING copy(insensitive);
    EXPECT_FALSE(copy.IsCaseSensitive());
    EXPECT_TRUE(copy == "abc");
}

// ------------------------------------------------------------- appends

TEST_F(GStringTest, AppendingACharacterGrowsByTheAppendRule)
{
    // 14 characters give (14 + 1) / 16 + 1 = 1 block, so the buffer holds 16 bytes.
    GSTRING s(std::string(14, 'a').c_str());
    ASSERT_EQ(1, s.GetBlocks());
    const char* buffer = Shared(s);
    s += 'b';  // 15 characters and the NUL fill the 16 bytes
    EXPECT_EQ(buffer, Shared(s));
    EXPECT_EQ(1, s.GetBlocks());
    s += 'c';  // 2 * 16 + 2 = 34 bytes requested: 48
    // Growth takes the requested bytes through bytes / 16 + 1 blocks, here 34 / 16 + 1 = 3.
    EXPECT_EQ(3, s.GetBlocks());
    EXPECT_EQ(std::string(14, 'a') + "bc", Text(s));

    GSTRING empty;
    // From __stbuf the first character asks for 2 * 1 + 2 = 4 bytes, which is 1 block.
    empty += 'x';
    EXPECT_EQ(1, empty.GetBlocks());
    EXPECT_EQ("x", Text(empty));
    // Appending a NUL leaves the visible text unchanged.
    empty += '\0';
    EXPECT_EQ("x", Text(empty));
}

TEST_F(GStringTest, AppendingAStringIsInPlaceOrDoubles)
{
    struct {
        int before, added;
        int blocks;  // afterwards
    } rows[] = {
        {0, 1, 1},    // empty: 2 * 1 + 2 = 4 bytes
        {0, 20, 3},   // 42 bytes
        {10, 4, 1},   // 10 + 1 + 4 < 16: in place
        {10, 5, 3},   // 16 is not < 16: 2 * 15 + 2 = 32 bytes
        {20, 10, 2},  // 20 + 1 + 10 < 32: in place
        {20, 11, 5},  // 2 * 31 + 2 = 64 bytes
    };
    // The string form and the text form of += must give the same text and the same block count in
    // every row.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.before) + "+" + std::to_string(row.added));
        GSTRING s(std::string(row.before, 'a').c_str());
        GSTRING tail(std::string(row.added, 'b').c_str());
        s += tail;
        EXPECT_EQ(std::string(row.before, 'a') + std::string(row.added, 'b'), Text(s));
        EXPECT_EQ(row.blocks, s.GetBlocks());
        GSTRING viaText(std::string(row.before, 'a').c_str());
        viaText += std::string(row.added, 'b').c_str();
        EXPECT_EQ(Text(s), Text(viaText));
        EXPECT_EQ(row.blocks, viaText.GetBlocks());
    }
}

TEST_F(GStringTest, AppendingNothingAllocatesNothing)
{
    GSTRING s;
    // A default string, an empty literal and a null text all add nothing, so the string must stay
    // on __stbuf with no report.
    s += GSTRING();
    s += "";
    s += (const char*)nullptr;
    EXPECT_EQ(__stbuf, Shared(s));
    EXPECT_EQ(0, AllReports());
}

TEST_F(GStringTest, AppendingAStringToItself)
{
    // 3 + 1 + 3 < 16 keeps this in place. The source is the string's own buffer, which is written
    // while it is read.
    GSTRING small("abc");  // in place
    small += small;
    EXPECT_EQ("abcabc", Text(small));
    // 15 characters fill the block, so appending itself reallocates while the source still points
    // into the old buffer.
    GSTRING full(std::string(15, 'x').c_str());  // reallocates
    full += full;
    EXPECT_EQ(std::string(30, 'x'), Text(full));
    std::string expected = "ab";
    GSTRING grown("ab");
    // Ten doublings of "ab" end at 2 * 2^10 = 2048 characters. The self-append is checked across
    // many reallocations.
    for (int i = 0; i < 10; ++i) {
        grown += grown;
        expected += expected;
    }
    EXPECT_EQ(expected, Text(grown));
}

TEST_F(GStringTest, RepeatedAppendsReallocateLogarithmically)
{
    GSTRING s;
    int reallocations = 0;
    const char* buffer = Shared(s);
    // The first append moves off __stbuf and counts as a reallocation. Growth to about twice the
    // length bounds the count near log2(10000) ≈ 13.3, hence at most 14.
    for (int i = 0; i < 10000; ++i) {
        s += (char)('a' + i % 26);
        if (Shared(s) != buffer) {
            ++reallocations;
            buffer = Shared(s);
        }
    }
    EXPECT_EQ(10000, s.Length());
    EXPECT_LE(reallocations, 14);
}

// -------------------------------------------------------- borrowed views

TEST_F(GStringTest, AViewIsReadInPlaceAndOwnedOnTheFirstWrite)
{
    const char source[] = "abcdef";
    GSTRING view;
    // The view borrows the first three characters of a longer terminated array, so it must not
    // read on to "def".
    view.Attach(source, 3);
    // A view reports its length as a negative block count, here -3.
    EXPECT_EQ(-3, view.GetBlocks());
    EXPECT_EQ(3, view.Length());
    EXPECT_EQ(source, Shared(view));
    EXPECT_TRUE(view == "abc");
    EXPECT_FALSE(view == "abcdef");
    EXPECT_EQ(-3, view.GetBlocks());  // comparison did not copy

    // The first write makes the string own its text: "abcX" fits in 1 block, and the source array
    // stays as it was.
    view += 'X';
    EXPECT_EQ("abcX", Text(view));
    EXPECT_EQ(1, view.GetBlocks());
    EXPECT_STREQ("abcdef", source);
}

TEST_F(GStringTest, OwningAViewUsesTheBlockRuleForItsLength)
{
    std::string text(32, 'v');
    GSTRING view;
    view.Attach(text.data(), 32);
    // Converting to a writable char pointer forces the string to own its text, so a caller's write
    // cannot reach the borrowed text.
    char* owned = view;  // the conversion owns the view
    EXPECT_NE(text.data(), owned);
    EXPECT_EQ(32 / 16 + 1, view.GetBlocks());
    EXPECT_EQ(text, owned);
}

TEST_F(GStringTest, ReadOnlyOperationsStayInsideAnUnterminatedView)
{
    // The bytes hold "abc" with no NUL after them, so every call below must stop at the length of
    // 3.
    EXACT_VIEW exact("abc");
    GSTRING& v = exact.view;
    EXPECT_EQ(3, v.Length());
    EXPECT_FALSE(v.IsEmpty());
    EXPECT_TRUE(v == "abc");
    EXPECT_TRUE(v != "abcd");
    EXPECT_TRUE(v == GSTRING("abc"));
    EXPECT_TRUE(v <= GSTRING("abd"));
    EXPECT_TRUE(v >= GSTRING("ab"));
    EXPECT_TRUE(v.StartsWith(GSTRING("ab"), true));
    EXPECT_FALSE(v.StartsWith(GSTRING("abcd"), true));
    EXPECT_EQ("bc", Text(v.Mid(1, 10)));
    EXPECT_EQ('c', v.CharAt(2));
    // Counting from the end, 3 - 1 - 2 = 0, which is 'a'.
    EXPECT_EQ('a', v.CharFromEnd(2));
    int pos = 0;
    // The failed search leaves pos at 0, so the backward search that follows starts there and
    // finds 'a' at 0.
    EXPECT_FALSE(v.strchr('z', &pos));
    EXPECT_TRUE(v.strrchr('a', &pos));
    EXPECT_EQ(0, pos);
    EXPECT_EQ("abc", Text(GSTRING(v)));
    EXPECT_EQ("abcabc", Text(v + v));
    EXPECT_EQ("abc!", Text(v + "!"));
    GSTRING assigned;
    assigned = v;
    EXPECT_EQ("abc", Text(assigned));
    // After all these reads and copies the string is still a view, with no owned copy made.
    EXPECT_EQ(-3, v.GetBlocks());
}

TEST_F(GStringTest, ViewsCompareWithinTheirLengthInEitherMode)
{
    EXACT_VIEW exact("aBc");
    // The view is made insensitive, so "ABC" matches, but "ABCD" and "AB" differ in length and do
    // not.
    exact.view.SetCaseSensitive(true, false);
    EXPECT_TRUE(exact.view == "ABC");
    EXPECT_FALSE(exact.view == "ABCD");
    EXPECT_FALSE(exact.view == "AB");
    EXPECT_TRUE(exact.view != "abd");

    // A view holding a NUL keeps its length; its text ends at the NUL once
    // it is copied or owned.
    EXACT_VIEW holed(std::string("ab\0d", 4));
    EXPECT_EQ(4, holed.view.Length());
    EXPECT_FALSE(holed.view == "ab");
    EXPECT_FALSE(holed.view == "abxd");
    // Within the shared length of 2 the texts agree, and the view is longer, so it orders at or
    // after "ab".
    EXPECT_TRUE(holed.view >= GSTRING("ab"));
    EXPECT_EQ("ab", std::string(GSTRING(holed.view)));
    // Owning copies up to the NUL, so "ab" plus 'e' gives "abe", not "ab\0de".
    holed.view += 'e';
    EXPECT_EQ("abe", Text(holed.view));
}

TEST_F(GStringTest, WritingThroughAViewNeverTouchesTheBorrowedText)
{
    EXACT_VIEW exact("abc");
    // Writing through operator[] first makes the string own a copy, so the borrowed byte 'b' stays
    // as it was.
    exact.view[1] = 'X';
    EXPECT_EQ("aXc", Text(exact.view));
    EXPECT_EQ('b', exact.bytes[1]);

    EXACT_VIEW edited("abcdef");
    // Inserting gives "abc-def", removing index 0 gives "bc-def" and replacing index 0 gives
    // "Bc-def". TrimRight finds no trailing spaces.
    edited.view.InsertCharAt(3, '-').RemoveCharAt(0).ReplaceCharAt(0, 'B').TrimRight();
    EXPECT_EQ("Bc-def", Text(edited.view));
    EXPECT_EQ(std::string("abcdef"), std::string(edited.bytes.get(), 6));
}

TEST_F(GStringTest, AttachWithZeroLengthOrReleasingLeavesTheTextAlone)
{
    const char source[] = "keep";
    GSTRING s("owned");
    // A zero length turns the string into the shared empty string rather than a view of length 0.
    s.Attach(source, 0);
    EXPECT_EQ(__stbuf, Shared(s));
    s.Attach(source, 4);
    s.Empty();  // must not free borrowed text
    EXPECT_EQ(0, s.GetBlocks());
    EXPECT_STREQ("keep", source);
}

TEST_F(GStringTest, AttachRefusesANegativeLengthOrAMissingText)
{
    const char source[] = "abc";
    GSTRING s("x");
    s.Attach(source, -3);  // would otherwise read as owned and be freed
    EXPECT_EQ(0, s.GetBlocks());
    // The report names the module and the condition that failed, here "length>=0".
    EXPECT_EQ(1, Reports("GSTRING::Attach", "length>=0"));
    s.Attach(nullptr, 5);
    EXPECT_EQ(0, s.GetBlocks());
    EXPECT_EQ(1, Reports("GSTRING::Attach", "text"));
}

TEST_F(GStringTest, AttachToTheStringsOwnBufferKeepsACopy)
{
    GSTRING s("abcdef");
    // The three borrowed characters lie inside the string's own buffer, and the string must end
    // with a positive block count, meaning an owned copy, rather than -3.
    s.Attach((const char*)s + 1, 3);
    EXPECT_EQ("bcd", Text(s));
    EXPECT_GT(s.GetBlocks(), 0);
}

// -------------------------------------------------------------- access

TEST_F(GStringTest, IndexOutsideTheTextReportsAndYieldsTheSharedNul)
{
    GSTRING s("abc");
    EXPECT_EQ('a', s[0]);
    EXPECT_EQ('c', s[2]);
    s[1] = 'B';
    EXPECT_EQ("aBc", Text(s));
    // INT_MIN and 100 go with the near misses -1 and 3. The out-of-range index must not be used as
    // an offset.
    for (int index : {-1, 3, 100, INT_MIN}) {
        SCOPED_TRACE(index);
        TRACE_CAPTURE::Clear();
        // Each of the three accesses below reports once, which gives the count of 3 checked after
        // them.
        EXPECT_EQ(&__stbuf[0], &s[index]);
        EXPECT_EQ(0, s[index]);
        EXPECT_EQ(0, s.CharAt(index));
        EXPECT_EQ(3, Reports("GSTRING::operator []", "!__stbuf[0]"));
    }
    TRACE_CAPTURE::Clear();
    GSTRING empty;
    // Index 0 of an empty string is its terminator in __stbuf, so it is allowed and reports
    // nothing.
    EXPECT_EQ(&__stbuf[0], &empty[0]);
    EXPECT_EQ(0, empty.CharAt(0));
    EXPECT_EQ(0, AllReports());
}

TEST_F(GStringTest, CharFromEndIgnoresTheSign)
{
    struct {
        int n;
        char expected;
    } rows[] = {{0, 'd'}, {1, 'c'}, {-1, 'c'}, {3, 'a'}, {-3, 'a'}, {4, 0}, {INT_MAX, 0}, {INT_MIN, 0}};
    GSTRING s("abcd");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.n);
        EXPECT_EQ(row.expected, s.CharFromEnd(row.n));
    }
    EXPECT_EQ(0, GSTRING().CharFromEnd(0));
}

// ----------------------------------------------------------- comparison

TEST_F(GStringTest, EqualityFollowsTheLeftOperandsMode)
{
    struct {
        const char* left;
        // In mode -1 the string keeps the default mode, which is case-sensitive.
        int mode;  // -1 default, 0 insensitive, 1 sensitive
        const char* right;
        bool equal;
    } rows[] = {
        {"abc", -1, "abc", true},     {"abc", -1, "ABC", false}, {"abc", 1, "ABC", false}, {"abc", 0, "ABC", true},
        {"abc", 0, "ABD", false},     {"abc", 0, "abcd", false}, {"abc", -1, "ab", false}, {"", -1, "", true},
        {"", 0, "a", false},          {"a[z", 0, "A{Z", false},  // only letters fold
        {"\xC4x", 0, "\xE4X", false},                            // no folding outside ASCII
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.left) + " vs " + row.right + " mode " + std::to_string(row.mode));
        GSTRING left(row.left);
        if (row.mode >= 0)
            left.SetCaseSensitive(true, row.mode == 1);
        GSTRING right(row.right);
        EXPECT_EQ(row.equal, left == row.right);
        EXPECT_EQ(!row.equal, left != row.right);
        // With the text on the left the comparison is forwarded to the string, so the string's
        // mode still decides.
        EXPECT_EQ(row.equal, row.right == left);  // forwards to the string operand
        EXPECT_EQ(!row.equal, row.right != left);
        EXPECT_EQ(row.equal, left == right);
        EXPECT_EQ(!row.equal, left != right);
    }
    // The right operand's mode plays no part.
    GSTRING lower("abc"), upper("ABC");
    upper.SetCaseSensitive(true, false);
    EXPECT_FALSE(lower == upper);
    // upper is on the left and insensitive, so it equals lower, while the reverse comparison is
    // sensitive and fails.
    EXPECT_TRUE(upper == lower);
    EXPECT_TRUE(upper <= lower && upper >= lower);
    EXPECT_FALSE(lower <= upper && lower >= upper);
    EXPECT_EQ(0, AllReports());
}

TEST_F(GStringTest, ComparingWithANullPointerReportsOnce)
{
    GSTRING s("abc");
    // Each comparison with nullptr reports once and counts the null as unequal.
    EXPECT_FALSE(s == nullptr);
    EXPECT_EQ(1, Reports("GSTRING", "CRITICAL:2048:Comparing a GSTRING to a nullptr"));
    EXPECT_TRUE(s != nullptr);
    EXPECT_EQ(2, Reports("GSTRING", "CRITICAL:2048:Comparing a GSTRING to a nullptr"));
    // The mirrored form reports too, which makes three reports in all.
    EXPECT_FALSE((const char*)nullptr == s);
    EXPECT_EQ(3, AllReports());
}

TEST_F(GStringTest, OrderingComparesTheCommonPrefixThenTheLengths)
{
    struct {
        const char* left;
        const char* right;
        bool insensitive;
        bool lessOrEqual, greaterOrEqual;
    } rows[] = {
        {"abc", "abcd", false, true, false}, {"abcd", "abc", false, false, true},
        {"abc", "abc", false, true, true},   {"abd", "abcd", false, false, true},
        {"abc", "abd", false, true, false},  {"", "", false, true, true},
        {"", "a", false, true, false},       {"a", "", false, false, true},
        {"ABC", "abc", false, true, false},  {"ABC", "abc", true, true, true},
        {"abd", "ABC", true, false, true},   {"\x80", "a", false, false, true},  // bytes are unsigned
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.left) + " vs " + row.right);
        GSTRING left(row.left), right(row.right);
        if (row.insensitive)
            left.SetCaseSensitive(true, false);
        EXPECT_EQ(row.lessOrEqual, left <= right);
        EXPECT_EQ(row.greaterOrEqual, left >= right);
    }
}

TEST_F(GStringTest, StartsWithTakesAnExplicitCaseChoice)
{
    struct {
        const char* text;
        const char* prefix;
        bool sensitive;
        bool expected;
    } rows[] = {
        {"Program Files", "Program", true, true},
        {"Program Files", "program", true, false},
        {"Program Files", "program", false, true},
        {"Program", "Program Files", false, false},
        {"abc", "", true, true},
        {"", "", true, true},
        {"", "a", true, false},
        {"abc", "abc", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.text) + " / " + row.prefix);
        GSTRING text(row.text);
        // Each text's own mode is set to the opposite of the explicit choice, so only the argument
        // can make the rows pass.
        text.SetCaseSensitive(true, !row.sensitive);  // the modes play no part
        EXPECT_EQ(row.expected, text.StartsWith(GSTRING(row.prefix), row.sensitive));
    }
}

TEST_F(GStringTest, CaseModeByte)
{
    GSTRING s;
    EXPECT_TRUE(s.IsCaseSensitive());  // the library default
    // Setting insensitive returns 255 and setting sensitive returns 0. These return bytes are
    // pinned exactly as they stand.
    EXPECT_EQ(255, s.SetCaseSensitive(true, false));
    EXPECT_FALSE(s.IsCaseSensitive());
    EXPECT_EQ(0, s.SetCaseSensitive(true, true));
    EXPECT_TRUE(s.IsCaseSensitive());
    // With false as the first argument the mode does not change, while the return values still
    // differ, 1 and then 255.
    EXPECT_EQ(1, s.SetCaseSensitive(false, false));
    EXPECT_TRUE(s.IsCaseSensitive());
    EXPECT_EQ(255, s.SetCaseSensitive(false, true));
}

// -------------------------------------------------------- concatenation

// Detects whether a + b compiles.
template <typename A, typename B, typename = void>
struct CAN_ADD : std::false_type {
};
// The specialization is chosen only when the addition expression is well-formed; otherwise
// std::void_t fails and the false primary template applies.
template <typename A, typename B>
struct CAN_ADD<A, B, std::void_t<decltype(std::declval<A>() + std::declval<B>())>> : std::true_type {
};

TEST_F(GStringTest, AddingACharacterDoesNotCompileAsPointerArithmetic)
{
    static_assert(CAN_ADD<const GSTRING&, const char*>::value, "");
    static_assert(CAN_ADD<const char*, const GSTRING&>::value, "");
    // A GSTRING that converts to a pointer could turn s + 'c' into a pointer offset. These asserts
    // require that no such addition compiles for char or int.
    static_assert(!CAN_ADD<const GSTRING&, char>::value, "");
    static_assert(!CAN_ADD<const GSTRING&, int>::value, "");
}

TEST_F(GStringTest, ConcatenationOnBothSidesOfTheStackScratchLimit)
{
    // 512 - 16 and 512 - 1 are where the two forms leave the stack buffer.
    for (int total : {0, 1, 495, 496, 497, 510, 511, 512, 600, 5000}) {
        SCOPED_TRACE(total);
        // The total is split one third to two thirds. For example, 496 gives 165 'a' and 331 'b',
        // and CopyBlocks(496) = 497 / 16 + 1 = 32.
        int left = total / 3;
        std::string a(left, 'a'), b(total - left, 'b');
        GSTRING ga(a.c_str()), gb(b.c_str());
        // The left operand is made insensitive, which lets the mode check below show that the
        // result does not inherit it.
        ga.SetCaseSensitive(true, false);
        GSTRING sum = ga + gb;
        GSTRING withText = ga + b.c_str();
        GSTRING fromText = a.c_str() + gb;
        for (const GSTRING* s : {&sum, &withText, &fromText}) {
            EXPECT_EQ(a + b, Text(*s));
            EXPECT_EQ(CopyBlocks(total), s->GetBlocks());
            EXPECT_TRUE(s->IsCaseSensitive());  // a new string: default mode
        }
    }
    EXPECT_EQ(0, AllReports());
}

TEST_F(GStringTest, AddingANullPointerYieldsACopyWithTheMode)
{
    GSTRING s("abc");
    s.SetCaseSensitive(true, false);
    // A null right operand gives a copy of s with its insensitive mode and reports once.
    GSTRING sum = s + (const char*)nullptr;
    EXPECT_EQ("abc", Text(sum));
    EXPECT_FALSE(sum.IsCaseSensitive());
    EXPECT_EQ(1, Reports("GSTRING", "CRITICAL:2048:Adding nullptr to a GSTRING"));
    // The null text on the left also yields the string's text.
    GSTRING fromNull = (const char*)nullptr + s;
    EXPECT_EQ("abc", Text(fromNull));
}

// -------------------------------------------------------------- editing

TEST_F(GStringTest, InsertCharAt)
{
    struct {
        const char* text;
        int offset;
        char c;
        const char* expected;
        const char* assertion;  // or null
    } rows[] = {
        {"abc", 0, 'X', "Xabc", nullptr},
        {"abc", 1, 'X', "aXbc", nullptr},
        {"abc", 3, 'X', "abcX", nullptr},
        {"", 0, 'X', "X", nullptr},
        {"abc", 4, 'X', "abc", "len>=offset"},
        {"abc", -1, 'X', "abc", "offset>=0"},
        {"abc", 1, '\0', "a", "len+1==(int)::strlen(m_string)"},
        {"abc", 3, '\0', "abc", "len+1==(int)::strlen(m_string)"},
        {"0123456789abcde", 5, 'X', "01234X56789abcde", nullptr},  // full buffer: grows
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.text) + " @" + std::to_string(row.offset));
        TRACE_CAPTURE::Clear();
        GSTRING s(row.text);
        // InsertCharAt returns the string itself, which lets edits be chained.
        EXPECT_EQ(&s, &s.InsertCharAt(row.offset, row.c));
        EXPECT_EQ(row.expected, Text(s));
        EXPECT_EQ(row.assertion ? 1 : 0, AllReports());
        if (row.assertion) {
            EXPECT_EQ(1, Reports("GSTRING::InsertCharAt", row.assertion));
        }
    }
}

TEST_F(GStringTest, RemoveCharAt)
{
    struct {
        const char* text;
        int offset;
        const char* expected;
        char removed;
        bool assertion;
    } rows[] = {
        {"abc", 0, "bc", 'a', false}, {"abc", 1, "ac", 'b', false}, {"abc", 2, "ab", 'c', false},
        {"abc", 3, "abc", 0, false},  {"", 0, "", 0, false},        {"abc", -1, "abc", 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.text) + " @" + std::to_string(row.offset));
        TRACE_CAPTURE::Clear();
        GSTRING s(row.text);
        char removed = '?';
        s.RemoveCharAt(row.offset, &removed);
        EXPECT_EQ(row.expected, Text(s));
        EXPECT_EQ(row.removed, removed);
        EXPECT_EQ(row.assertion ? 1 : 0, Reports("GSTRING::RemoveCharAt", "offset>=0"));
        // The second call passes no place for the character and is run only to go down that path.
        s.RemoveCharAt(row.offset);  // no place for the character
    }
}

TEST_F(GStringTest, RemoveStringAt)
{
    struct {
        int offset, count;
        const char* expected;
        const char* removed;  // null: removed is left alone
    } rows[] = {
        {2, 3, "abfg", "cde"}, {2, 100, "ab", "cdefg"}, {0, 7, "", "abcdefg"},  {2, 0, "abcdefg", ""},
        {7, 1, "abcdefg", ""}, {8, 1, "abcdefg", ""},   {2, -5, "abcdefg", ""}, {-1, 2, "abcdefg", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.offset) + "," + std::to_string(row.count));
        TRACE_CAPTURE::Clear();
        GSTRING s("abcdefg");
        GSTRING removed("untouched");
        s.RemoveStringAt(row.offset, row.count, &removed);
        EXPECT_EQ(row.expected, Text(s));
        EXPECT_EQ(row.removed ? row.removed : "untouched", Text(removed));
        EXPECT_EQ(row.offset < 0 ? 1 : 0, Reports("GSTRING::RemoveStringAt", "offset>=0"));
    }
    GSTRING s("abcdefg");
    // The removed text goes into the very string being edited, so the result is "cde", not "abfg".
    s.RemoveStringAt(2, 3, &s);  // the string becomes what was removed
    EXPECT_EQ("cde", Text(s));
    GSTRING keep("abcdefg");
    const char* buffer = Shared(keep);
    keep.RemoveStringAt(1, 2);
    EXPECT_EQ("adefg", Text(keep));
    // Removing from an owned string shifts the tail within the same buffer.
    EXPECT_EQ(buffer, Shared(keep));
}

TEST_F(GStringTest, ReplaceCharAt)
{
    struct {
        const char* text;
        int offset;
        char c;
        const char* expected;
        char old;
    } rows[] = {
        {"abc", 1, 'X', "aXc", 'b'}, {"abc", 3, 'd', "abcd", 0}, {"abc", 4, 'd', "abc", '?'},
        {"abc", 1, '\0', "a", 'b'},  {"", 0, 'z', "z", 0},       {"abc", -1, 'X', "abc", '?'},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.text) + " @" + std::to_string(row.offset));
        TRACE_CAPTURE::Clear();
        GSTRING s(row.text);
        char old = '?';
        s.ReplaceCharAt(row.offset, row.c, &old);
        EXPECT_EQ(row.expected, Text(s));
        EXPECT_EQ(row.old, old);
        EXPECT_EQ(row.offset < 0 ? 1 : 0, Reports("GSTRING::ReplaceCharAt", "offset>=0"));
    }
}

TEST_F(GStringTest, ClrEol)
{
    struct {
        int offset;
        const char* expected;
        const char* rest;
    } rows[] = {{2, "ab", "cdef"}, {0, "", "abcdef"}, {6, "abcdef", ""}, {7, "abcdef", ""}, {-1, "abcdef", ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.offset);
        TRACE_CAPTURE::Clear();
        GSTRING s("abcdef");
        GSTRING rest("old rest");
        s.ClrEol(row.offset, &rest);
        EXPECT_EQ(row.expected, Text(s));
        EXPECT_EQ(row.rest, Text(rest));
        EXPECT_EQ(row.offset < 0 ? 1 : 0, Reports("GSTRING::ClrEol", "offset>=0"));
    }
    GSTRING cut("abcdef");
    const char* buffer = Shared(cut);
    cut.ClrEol(0);
    EXPECT_TRUE(cut.IsEmpty());
    EXPECT_EQ(buffer, Shared(cut));  // emptied, buffer kept
    GSTRING self("abcdef");
    // The tail goes into the string itself, so "abcdef" becomes "cdef".
    self.ClrEol(2, &self);  // the string becomes its own tail
    EXPECT_EQ("cdef", Text(self));
    GSTRING empty;
    empty.ClrEol(0);
    // Cutting an empty string must not move it off the shared buffer.
    EXPECT_EQ(__stbuf, Shared(empty));
}

TEST_F(GStringTest, Mid)
{
    struct {
        int first, last;
        const char* expected;
    } rows[] = {{2, 100, "cdef"}, {4, 2, ""},  {0, 0, "a"},          {0, 5, "abcdef"},      {5, 5, "f"},
                {6, 7, ""},       {-1, 2, ""}, {2, INT_MAX, "cdef"}, {INT_MIN, INT_MAX, ""}};
    GSTRING s("abcdef");
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.first) + ".." + std::to_string(row.last));
        GSTRING piece = s.Mid(row.first, row.last);
        EXPECT_EQ(row.expected, Text(piece));
        // Each piece is an owned copy following the block rule, and an empty piece takes 0 blocks.
        EXPECT_EQ(CopyBlocks((int)strlen(row.expected)), piece.GetBlocks());
    }
    std::string longText(2000, 'x');
    longText[1000] = 'y';
    GSTRING big(longText.c_str());
    // The counts lie on both sides of 512, as in the concatenation test. The wider slices take in
    // the 'y' at index 1000, which shows the right bytes were copied.
    for (int count : {510, 511, 512, 1500}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(longText.substr(600, (size_t)count), Text(big.Mid(600, 600 + count - 1)));
    }
    EXPECT_EQ(0, AllReports());
}

TEST_F(GStringTest, Trim)
{
    struct {
        const char* text;
        const char* chars;
        bool left, right;
        const char* expected;
    } rows[] = {
        {"xxabcxx", "x", true, true, "abc"},    {"xxabcxx", "x", true, false, "abcxx"},
        {"xxabcxx", "x", false, true, "xxabc"}, {"xyabcyx", "yx", true, true, "abc"},
        {"xxxx", "x", true, true, ""},          {"abc", "", true, true, "abc"},
        {"axa", "x", true, true, "axa"},        {"", "x", true, true, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.text) + " / " + row.chars);
        GSTRING s(row.text);
        s.Trim(GSTRING(row.chars), row.left, row.right);
        EXPECT_EQ(row.expected, Text(s));
    }
    GSTRING self("abc");
    // Every character is in the set, so trimming by itself leaves an empty string.
    self.Trim(self, true, true);
    EXPECT_EQ("", Text(self));
}

TEST_F(GStringTest, TrimLeftAndRightRemoveSpacesOnly)
{
    GSTRING s("  \t a b \t  ");
    // Only spaces are stripped, so the two leading spaces go and the tab stops the trim.
    s.TrimLeft();
    EXPECT_EQ("\t a b \t  ", Text(s));
    s.TrimRight();
    EXPECT_EQ("\t a b \t", Text(s));
    GSTRING spaces("    ");
    spaces.TrimRight();
    EXPECT_TRUE(spaces.IsEmpty());
}

// --------------------------------------------------------------- search

TEST_F(GStringTest, StrchrSearchesForwardFromThePosition)
{
    struct {
        char c;
        int start;
        bool fromStart;
        bool found;
        int pos;  // afterwards
    } rows[] = {
        {'b', 99, true, true, 1},  {'b', 2, false, true, 4},    {'b', 5, false, false, 5}, {'z', 0, true, false, 0},
        {'a', 6, false, false, 6}, {'a', -3, false, false, -3}, {'\0', 0, true, false, 0},
    };
    GSTRING s("abcabc");
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(1, row.c) + " from " + std::to_string(row.start));
        int pos = row.start;
        EXPECT_EQ(row.found, s.strchr(row.c, &pos, row.fromStart));
        EXPECT_EQ(row.pos, pos);
    }
    // A null position gives false, with no report, unlike strrchr.
    EXPECT_FALSE(s.strchr('a', nullptr));
    EXPECT_EQ(0, AllReports());
}

TEST_F(GStringTest, StrrchrSearchesBackwardAndChecksThePosition)
{
    struct {
        const char* text;
        char c;
        int start;
        bool fromEnd;
        bool found;
        int pos;
        const char* assertion;
    } rows[] = {
        {"abcabc", 'b', 0, true, true, 4, nullptr},
        {"abcabc", 'b', 3, false, true, 1, nullptr},
        {"abcabc", 'c', 1, false, false, 1, nullptr},
        {"abcabc", 'a', 0, false, true, 0, nullptr},
        {"abcabc", 'a', 6, false, false, 6, "*pos<Length()"},
        {"abcabc", 'a', -1, false, false, -1, "*pos>=0"},
        {"", 'a', 0, true, false, -1, nullptr},  // empty from the end: no report
        {"", 'a', 0, false, false, 0, "*pos<Length()"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.text) + " " + row.c + " from " + std::to_string(row.start));
        TRACE_CAPTURE::Clear();
        GSTRING s(row.text);
        int pos = row.start;
        EXPECT_EQ(row.found, s.strrchr(row.c, &pos, row.fromEnd));
        EXPECT_EQ(row.pos, pos);
        EXPECT_EQ(row.assertion ? 1 : 0, AllReports());
        if (row.assertion) {
            EXPECT_EQ(1, Reports("GSTRING::strrchr", row.assertion));
        }
    }
    TRACE_CAPTURE::Clear();
    // Unlike strchr, a null position here is reported.
    EXPECT_FALSE(GSTRING("a").strrchr('a', nullptr));
    EXPECT_EQ(1, Reports("GSTRING::strrchr", "pos"));
}

// ------------------------------------------------ the shared empty buffer

TEST_F(GStringTest, AWrittenSharedBufferIsReportedAndCleaned)
{
    GSTRING empty;
    empty[0] = 'x';  // a write the contract forbids
    GSTRING next;    // the next construction reports and repairs it
    EXPECT_EQ(1, Reports("GSTRING::GSTRING", "!__stbuf[0]"));
    EXPECT_EQ(0, __stbuf[0]);
    EXPECT_TRUE(next.IsEmpty());

    TRACE_CAPTURE::Clear();
    // The byte is dirtied again so that the constructor repairs it silently and the assignment
    // below meets it written.
    __stbuf[0] = 'x';
    GSTRING s("abc");
    TRACE_CAPTURE::Clear();
    __stbuf[0] = 'x';
    // This single assignment reports twice, once from STRdealloc and once from operator =.
    s = "";
    EXPECT_EQ(1, Reports("GSTRING::STRdealloc", "!__stbuf[0]"));
    EXPECT_EQ(1, Reports("GSTRING::operator =", "!__stbuf[0]"));
    // The byte is zeroed right away so that later strings in this test start from a clean shared
    // buffer.
    __stbuf[0] = 0;
}

// ----------------------------------------------------- allocation failure

TEST_F(GStringTest, AFailedAllocationReportsAndFallsBack)
{
    // Only the next allocation fails, as the view case below shows, so the seam is re-armed before
    // each step.
    GStringFailAllocations(1);
    GSTRING constructed("hello");
    EXPECT_TRUE(constructed.IsEmpty());
    EXPECT_EQ(__stbuf, Shared(constructed));
    EXPECT_EQ(1, Reports("GSTRING::STRalloc", "m_string"));

    GSTRING buffer("old");
    GStringFailAllocations(1);
    // On failure GetBuffer gives nullptr, not __stbuf, which a caller could otherwise write into,
    // and the old text is dropped.
    EXPECT_EQ(nullptr, buffer.GetBuffer(100));  // never the shared buffer
    EXPECT_EQ(0, buffer.GetBlocks());

    GSTRING appended("0123456789abcd");
    appended += 'e';  // 15 characters fill the 16 bytes
    ASSERT_EQ(1, appended.GetBlocks());
    GStringFailAllocations(1);
    appended += 'f';
    // The append fails and leaves the 15 characters intact rather than emptying the string.
    EXPECT_EQ("0123456789abcde", Text(appended));  // kept on failure

    GStringFailAllocations(1);
    appended.InsertCharAt(3, '-');
    EXPECT_EQ("0123456789abcde", Text(appended));

    GSTRING assigned("x");
    std::string longer(100, 'y');
    GStringFailAllocations(1);
    assigned = longer.c_str();
    // A failed assignment leaves the string empty, with __stbuf still zero.
    EXPECT_TRUE(assigned.IsEmpty());
    EXPECT_EQ(0, __stbuf[0]);

    GStringFailAllocations(1);
    GSTRING view;
    view.Attach("abc", 3);
    view += 'd';  // Own fails: empty, then the append succeeds on its own
    EXPECT_EQ("d", Text(view));
    EXPECT_EQ(0, __stbuf[0]);
    // The six failures are the constructor, GetBuffer, the append, the insert, the assignment and
    // the view's own copy.
    EXPECT_EQ(6, Reports("GSTRING::STRalloc", "m_string"));
}

TEST_F(GStringTest, ImpossibleRequestsFailLikeAnExhaustedHeap)
{
    GSTRING s("abc");
    // Each of these three bad requests reports once, as the count of 3 below shows.
    s.STRalloc(-20);
    EXPECT_EQ(0, s.GetBlocks());
    EXPECT_EQ(nullptr, s.GetBuffer(-5));
    EXPECT_EQ(nullptr, s.GetBuffer(INT_MAX));
    EXPECT_EQ(3, Reports("GSTRING::STRalloc", "m_string"));
    EXPECT_NE(nullptr, s.GetBuffer(-1));  // room for the NUL alone
}

// ---------------------------------------------------------- formatting

int CallVasprintf(GSTRING& target, const char* format, ...)
{
    // vasprintf takes a va_list, so this variadic wrapper builds one and ends it after the call.
    va_list args;
    va_start(args, format);
    int count = GSTRING::vasprintf(target, format, args);
    va_end(args);
    return count;
}

TEST_F(GStringTest, FormatReplacesTheTextAndKeepsTheMode)
{
    GSTRING s("old text");
    s.SetCaseSensitive(true, false);
    // Format returns the string itself and keeps its insensitive mode while replacing the text.
    EXPECT_EQ(&s, &s.Format("%s=%d (%x)", "value", 42, 255));
    EXPECT_EQ("value=42 (ff)", Text(s));
    EXPECT_FALSE(s.IsCaseSensitive());
    EXPECT_EQ("7-abc", Text(GSTRING::Sprintf("%d-%s", 7, "abc")));
    GSTRING target;
    // The return value is the count of characters written, 5 for "00012".
    EXPECT_EQ(5, CallVasprintf(target, "%05d", 12));
    EXPECT_EQ("00012", Text(target));
    EXPECT_EQ(0, AllReports());
}

TEST_F(GStringTest, NumberToTextHelpers)
{
    // Values a 64-bit long would print with more digits.
    const int minusOne = -1;
    // This value has all 32 low bits set. The rows below pass it where a 64-bit long would print
    // more digits.
    const unsigned long allOnes = 0xFFFFFFFFu;
    struct {
        GSTRING actual;
        const char* expected;
    } rows[] = {
        {GSTRING::FromLong(7, 3, true), "007"},
        {GSTRING::FromLong(-42), "-42"},
        {GSTRING::FromLong(5, 3), "  5"},
        {GSTRING::FromLong(5, -3), "5  "},
        {GSTRING::FromInt64(INT64_C(-9000000000)), "-9000000000"},
        {GSTRING::FromInt64(12, 5, true), "00012"},
        {GSTRING::FromHex(255), "ff"},
        {GSTRING::FromHex(255, 0, false, true), "FF"},
        {GSTRING::FromHex(10, 2, true), "0a"},
        {GSTRING::FromHex(0xABCu, 6, false, true), "   ABC"},
        // 32-bit values on every target, whatever the width of long.
        {GSTRING::FromHex(minusOne, 0, false, true), "FFFFFFFF"},
        {GSTRING::FromHex(minusOne), "ffffffff"},
        {GSTRING::FromHex(0x80000000u, 10, true, true), "0080000000"},
        {GSTRING::FromLong(INT32_MIN), "-2147483648"},
        {GSTRING::FromLong(allOnes, 4, true), "-001"},
        {GSTRING::FromDouble(2.5, 0, 1), "2.5"},
        {GSTRING::FromDouble(2.5), "2.500000"},
        {GSTRING::FromDouble(2.5, 8, 2), "    2.50"},
        {GSTRING::FromDouble(-0.125, 10), " -0.125000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(row.expected, Text(row.actual));
    }
}

TEST_F(GStringTest, AResultBeyondTheFirstPassWarnsOnceAndGrows)
{
    std::string big(20000, 'w');
    GSTRING s;
    // 20000 characters exceed the first pass, so the text still comes out whole but with one
    // warning report.
    s.Format("%s", big.c_str());
    EXPECT_EQ(big, Text(s));
    EXPECT_EQ(1, Reports("vasprintf", "should not use vasprintf with a result that exceeds 16Kbyte. Append your "
                                      "strings instead. Check code."));
    EXPECT_EQ(1, AllReports());

    // Just below the limit of the first pass: no warning.
    TRACE_CAPTURE::Clear();
    // 16379 characters are the most that pass without a warning; the edge sits a few bytes under
    // 16384.
    std::string fits(16379, 'f');
    GSTRING t;
    EXPECT_EQ(16379, CallVasprintf(t, "%s", fits.c_str()));
    EXPECT_EQ(fits, Text(t));
    EXPECT_EQ(0, AllReports());
    std::string grows(16380, 'g');
    EXPECT_EQ(16380, CallVasprintf(t, "%s", grows.c_str()));
    EXPECT_EQ(grows, Text(t));
    EXPECT_EQ(1, AllReports());
}

TEST_F(GStringTest, ResultsBeyondTenMegabytesStopAtTheEightMegabytePass)
{
    // The 9,000,000 characters exceed the last pass, so the result is cut to 8388607 characters, 8
    // * 1024 * 1024 - 1, and two reports are raised.
    std::string huge(9000000, 'h');
    GSTRING s;
    int count = CallVasprintf(s, "%s", huge.c_str());
    EXPECT_EQ(8388607, count);
    EXPECT_EQ(8388607, s.Length());
    EXPECT_EQ(1, Reports("vasprintf", "should not use vasprintf"));
    EXPECT_EQ(1, Reports("vasprintf", "vasprintf has a max of 10Megs"));
}

TEST_F(GStringTest, AStringFormatsWithItsOwnTextAsFormatOrArgument)
{
    GSTRING s("<%d|%s>");
    // A copy of the format is kept so that the expected result comes from a separate string with
    // the same text.
    GSTRING copy(s);
    // The string is both the format and the target, so the format must still be read after the
    // text is replaced.
    s.Format(s, 5, "x");
    GSTRING expected;
    expected.Format(copy, 5, "x");
    EXPECT_EQ(Text(expected), Text(s));
    EXPECT_EQ("<5|x>", Text(s));

    // Past the first pass the old text must outlive every pass.
    GSTRING big(std::string(20000, 'b').c_str());
    // Both arguments point into the text being replaced. The 40001-character result needs passes
    // beyond the first.
    big.Format("%s|%s", (const char*)big, (const char*)big);
    EXPECT_EQ(std::string(20000, 'b') + "|" + std::string(20000, 'b'), Text(big));
}

TEST_F(GStringTest, FormattingAView)
{
    const char source[] = "%d apples and more";
    GSTRING s;
    // The nine borrowed characters end before " and more", which must not leak into the result.
    s.Attach(source, 9);  // "%d apples"
    s.Format(s, 3);       // the format is read through the owned copy
    EXPECT_EQ("3 apples", Text(s));
}

TEST_F(GStringTest, ANullFormatEndsAsTheErrorText)
{
    GSTRING s("before");
    // The null format leaves the error text in the string and also reports it.
    s.Format(nullptr);
    EXPECT_EQ("Error: vasnprintf failed on: (null)", Text(s));
    EXPECT_EQ(1, Reports("GSTRING", "Error: vasnprintf failed on: (null)"));
}

// ------------------------------------------------- stack-object counting

// Turns frame records and stack-object counting on for one test.
class GStringCountingTest : public GStringTest {
protected:
    void SetUp() override
    {
        // ASSERT stops the test if the counting cannot start, so no test runs without it.
        GStringTest::SetUp();
        ASSERT_TRUE(RFInitialize(true));
    }
    void TearDown() override
    {
        // The RF cleanup runs before the base TearDown unhooks the trace, so any report it raises
        // is still captured.
        RFDetachThread();
        RFFreeSlot();
        GStringTest::TearDown();
    }
    static int Missing() { return Reports("RF", "missing stack based destructor"); }
};

TEST_F(GStringCountingTest, BalancedStringsRaiseNoReport)
{
    {
        RF rf("Outer");
        // Every string here is built and destroyed inside the frame, and operator +, Mid and
        // Sprintf results must balance the count too.
        GSTRING a("abc"), b(a), c;
        c = a + "def";      // the frame of operator + lets its result live on
        GSTRING d = a + b;  // no frame there
        GSTRING e = c.Mid(1, 2);
        GSTRING f = GSTRING::Sprintf("%d", 1);
    }
    EXPECT_EQ(0, AllReports());
}

TEST_F(GStringCountingTest, AStackStringWithoutItsDestructorIsCounted)
{
    // Placement new on stack storage gives a stack object whose destructor does not run when the
    // frame closes.
    alignas(GSTRING) unsigned char place[sizeof(GSTRING)];
    GSTRING* leaked = nullptr;
    {
        RF rf("Outer");
        leaked = new (place) GSTRING();  // empty: nothing to free
    }
    // The frame ends with one string still counted, and that one is reported when it closes.
    EXPECT_EQ(1, Reports("RF", "1 missing stack based destructor"));
    leaked->~GSTRING();  // balances the count again for the detach
}

TEST_F(GStringCountingTest, HeapStringsAreNotCounted)
{
    GSTRING* onHeap = nullptr;
    {
        RF rf("Outer");
        // A string made with new inside the frame is not counted, so deleting it after the frame
        // raises no report.
        onHeap = new GSTRING("heap");
    }
    delete onHeap;
    EXPECT_EQ(0, Missing());
    EXPECT_EQ(0, AllReports());
}

}  // namespace
