// Wide strings (round trips, views, long and ill-formed texts, conversion
// and allocation failures), value lists (copies, ownership, bad indexes)
// and owned buffers.
#include "gvariant.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "debug.h"
#include "debugheap.h"
#include "initialised_library.h"
#include "port/gport.h"
#include "test_text.h"
#include "trace_capture.h"

namespace {

// Captures every trace text and disarms the fault seams afterwards.
class GVariantTest : public ::testing::Test {
protected:
    // Each test starts with an empty capture and sends all trace text into it, so Reports counts
    // only what this test produced.
    void SetUp() override
    {
        TRACE_CAPTURE::Clear();
        DebugSetTraceText(TRACE_CAPTURE::Text);
    }
    // Clears port fault injection, GSTRING allocation failures and the trace routing, so a fault
    // left armed by one test cannot make a later test fail.
    void TearDown() override
    {
        DebugSetTraceText(nullptr);
        PortClearFaults();
        GStringFailAllocations(0);
    }
    // Reports naming module (as its bracketed tag) and containing text.
    static int Reports(const char* module, const char* text)
    {
        // Both parts must appear in one report. Reports("GWSTRING", "size>=0") counts only reports
        // that hold both "[GWSTRING]" and "size>=0".
        std::string tag = std::string("[") + module + "]";
        int count = 0;
        for (const std::string& report : TRACE_CAPTURE::Texts())
            if (report.find(tag) != std::string::npos && report.find(text) != std::string::npos)
                ++count;
        return count;
    }
};

typedef std::vector<unsigned> UNITS;

// Copies the code units up to the terminator, not including it, each widened to unsigned so they
// compare with lists such as {'a', 'b'}. A text holding only the terminator gives an empty vector.
UNITS Units(const PORT_WCHAR* wide)
{
    UNITS units;
    for (; *wide; ++wide)
        units.push_back(*wide);
    return units;
}

// ------------------------------------------------------------- GWSTRING

TEST_F(GVariantTest, AnEmptyTextHoldsOneTerminator)
{
    // Converting an empty GSTRING still allocates, so GetBuffer is non-null and the terminator
    // lives in real storage.
    GWSTRING wide{GSTRING()};
    const PORT_WCHAR* text = wide;
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(0, text[0]);
    ASSERT_NE(nullptr, wide.GetBuffer()) << "storage for the terminator";

    // A default-constructed GWSTRING owns no storage, yet its conversion to a pointer must still
    // yield a readable zero.
    GWSTRING none;
    text = none;
    ASSERT_NE(nullptr, text) << "never null, even without storage";
    EXPECT_EQ(0, text[0]);
    EXPECT_EQ(nullptr, none.GetBuffer());
}

TEST_F(GVariantTest, ALongPathConvertsWhole)
{
    // The path grows in 7-character steps from 3 characters. After 43 steps it holds 304, and
    // resize trims it to exactly 300.
    std::string path = "C:\\";
    while (path.size() < 300)
        path += "folder\\";
    path.resize(300);
    GWSTRING wide{GSTRING(path.c_str())};
    UNITS units = Units(wide);
    ASSERT_EQ(300u, units.size());
    for (size_t i = 0; i < units.size(); ++i)
        ASSERT_EQ((unsigned)(unsigned char)path[i], units[i]) << i;
    EXPECT_EQ(path, Text(GWSTRING::FromWide(wide)));
}

TEST_F(GVariantTest, AssignReplacesTheEarlierText)
{
    GWSTRING wide{GSTRING("a much longer text")};
    // "ab" is shorter than the first text, so any units left over from that text would show up in
    // Units.
    wide.Assign(GSTRING("ab"));
    EXPECT_EQ(UNITS({'a', 'b'}), Units(wide));
    wide.Assign(GSTRING());
    EXPECT_EQ(UNITS(), Units(wide));
}

TEST_F(GVariantTest, AViewConvertsWithinItsLength)
{
    const char borrowed[] = {'a', 'b', 'c', 'd', 'e', 'f'};  // no terminator
    GSTRING view;
    // Attach makes a view of the first 3 bytes of an array that has no NUL. The conversion must
    // stop at the view's length instead of scanning for a terminator.
    view.Attach(borrowed, 3);
    GWSTRING wide(view);
    EXPECT_EQ(UNITS({'a', 'b', 'c'}), Units(wide));
    // The test takes a negative block count as the mark of a view, so the conversion must not turn
    // the view into an owned copy.
    EXPECT_LT(view.GetBlocks(), 0) << "the view stays a view";
}

TEST_F(GVariantTest, FromWideOfNothingIsEmpty)
{
    const PORT_WCHAR empty[] = {0};
    // A block count of 0 shows that converting an empty wide text allocated nothing.
    GSTRING fromEmpty = GWSTRING::FromWide(empty);
    EXPECT_TRUE(fromEmpty.IsEmpty());
    EXPECT_EQ(0, fromEmpty.GetBlocks()) << "no allocation";
    EXPECT_TRUE(GWSTRING::FromWide(nullptr).IsEmpty());
}

#if !defined(_WIN32)
// On Linux the narrow form is UTF-8.
TEST_F(GVariantTest, Utf8TextsRoundTrip)
{
    // Each case pairs UTF-8 bytes with the UTF-16 units they must become. The four-byte sequence
    // becomes a surrogate pair, so it yields two units for one character.
    struct {
        const char* narrow;
        UNITS wide;
    } cases[] = {
        {"caf\xC3\xA9", {'c', 'a', 'f', 0xE9}},
        {"\xE2\x82\xAC 5", {0x20AC, ' ', '5'}},
        {"\xF0\x9F\x98\x80!", {0xD83D, 0xDE00, '!'}},
        {"/tmp/\xE4\xB8\xAD\xE6\x96\x87", {'/', 't', 'm', 'p', '/', 0x4E2D, 0x6587}},
    };
    for (const auto& c : cases) {
        GWSTRING wide{GSTRING(c.narrow)};
        EXPECT_EQ(c.wide, Units(wide)) << c.narrow;
        EXPECT_EQ(std::string(c.narrow), Text(GWSTRING::FromWide(wide))) << c.narrow;
    }
}

TEST_F(GVariantTest, IllFormedTextsComeBackWithReplacementCharacters)
{
    // Each case lists the units an ill-formed sequence must become, for example two U+FFFD for the
    // overlong pair and three for the encoded surrogate. On the way back, each U+FFFD becomes the
    // bytes EF BF BD.
    struct {
        const char* label;
        const char* narrow;
        UNITS wide;
        const char* back;
    } cases[] = {
        {"stray continuation", "a\x80z", {'a', 0xFFFD, 'z'}, "a\xEF\xBF\xBDz"},
        {"cut short", "\xE2\x82(", {0xFFFD, '('}, "\xEF\xBF\xBD("},
        {"overlong slash", "\xC0\xAF", {0xFFFD, 0xFFFD}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"encoded surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"Latin-1 byte", "caf\xE9", {'c', 'a', 'f', 0xFFFD}, "caf\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        GWSTRING wide{GSTRING(c.narrow)};
        EXPECT_EQ(c.wide, Units(wide)) << c.label;
        EXPECT_EQ(std::string(c.back), Text(GWSTRING::FromWide(wide))) << c.label;
    }
    // A high surrogate without a low half becomes one replacement character, and the x and y
    // around it survive.
    const PORT_WCHAR halfPair[] = {'x', 0xD83D, 'y', 0};
    EXPECT_EQ("x\xEF\xBF\xBDy", Text(GWSTRING::FromWide(halfPair)));
}

// The narrow form can be three times as long as the wide one: nothing may
// be cut at the wide length or a fixed margin beyond it.
TEST_F(GVariantTest, ANarrowFormLongerThanTheWideOneIsKeptWhole)
{
    // Each 0x4E2D unit takes three UTF-8 bytes, so 513 units must give a narrow length of 1539.
    for (size_t count : {1u, 300u, 513u, 2000u}) {
        std::vector<PORT_WCHAR> wide(count, PORT_WCHAR(0x4E2D));
        wide.push_back(0);
        GSTRING narrow = GWSTRING::FromWide(wide.data());
        ASSERT_EQ(int(count * 3), narrow.Length()) << count;
        std::string expected;
        for (size_t i = 0; i < count; ++i)
            expected += "\xE4\xB8\xAD";
        EXPECT_EQ(expected, Text(narrow)) << count;
    }
}
#endif

TEST_F(GVariantTest, AFailedConversionLeavesATerminatedText)
{
    // The second argument picks which call of that kind fails. Here it is the first narrow-to-wide
    // call, and the wide text must then hold only its terminator.
    PortInjectFault(PORT_FAULT::MULTI_BYTE_TO_WIDE_CHAR, 1, ERROR_NO_UNICODE_TRANSLATION);
    GWSTRING wide{GSTRING("text")};
    EXPECT_EQ(UNITS(), Units(wide));

    const PORT_WCHAR source[] = {'t', 'e', 'x', 't', 0};
    PortInjectFault(PORT_FAULT::WIDE_CHAR_TO_MULTI_BYTE, 1, ERROR_NO_UNICODE_TRANSLATION);  // the sizing call
    EXPECT_TRUE(GWSTRING::FromWide(source).IsEmpty());
    PortInjectFault(PORT_FAULT::WIDE_CHAR_TO_MULTI_BYTE, 2, ERROR_NO_UNICODE_TRANSLATION);  // the conversion itself
    EXPECT_TRUE(GWSTRING::FromWide(source).IsEmpty());
    // The two calls above used up both injected faults, so this third conversion runs normally.
    EXPECT_EQ("text", Text(GWSTRING::FromWide(source))) << "only the injected calls fail";
}

TEST_F(GVariantTest, FromWideWithoutMemoryIsEmpty)
{
    const PORT_WCHAR source[] = {'t', 'e', 'x', 't', 0};
    // The next GSTRING allocation fails. It must be reported once under the STRalloc tag, naming
    // m_string.
    GStringFailAllocations(1);
    EXPECT_TRUE(GWSTRING::FromWide(source).IsEmpty());
    EXPECT_EQ(1, Reports("GSTRING::STRalloc", "m_string"));
}

TEST_F(GVariantTest, AllocGivesZeroedRoomOrNone)
{
    GWSTRING wide;
    // Alloc(5) must give 5 units plus a terminator, all zero, which is why the loop checks indexes
    // 0 through 5.
    wide.Alloc(5);
    ASSERT_NE(nullptr, wide.GetBuffer());
    for (int i = 0; i <= 5; ++i)
        EXPECT_EQ(0, wide.GetBuffer()[i]) << i;
    wide.GetBuffer()[0] = 'x';
    EXPECT_EQ(UNITS({'x'}), Units(wide));

    // A size of 0 drops the storage without counting as an error, so nothing is traced.
    wide.Alloc(0);
    EXPECT_EQ(nullptr, wide.GetBuffer());
    EXPECT_TRUE(TRACE_CAPTURE::Texts().empty());

    // Storage from Alloc(3) exists before the negative request. The bad call must report once and
    // still leave no buffer.
    wide.Alloc(3);
    wide.Alloc(-1);
    EXPECT_EQ(1, Reports("GWSTRING", "size>=0"));
    EXPECT_EQ(nullptr, wide.GetBuffer()) << "a negative size leaves no storage";
    const PORT_WCHAR* text = wide;
    EXPECT_EQ(0, text[0]);

    wide.Alloc(2);
    wide.Free();
    EXPECT_EQ(nullptr, wide.GetBuffer());
}

// ------------------------------------------------------------ GValueList

// Counts the live instances, to see that the list destroys what it owns.
struct COUNTED {
    // Every constructor, the copy constructor included, adds one, and the destructor removes one.
    // Assignment leaves the count alone.
    static int s_live;
    int value;
    COUNTED(int v = 0) : value(v) { ++s_live; }
    COUNTED(const COUNTED& other) : value(other.value) { ++s_live; }
    COUNTED& operator=(const COUNTED& other)
    {
        value = other.value;
        return *this;
    }
    ~COUNTED() { --s_live; }
};
int COUNTED::s_live = 0;

TEST_F(GVariantTest, AValueListHoldsCopiesWithTheirKeys)
{
    GValueList<int> list;
    int v = 7;
    // Add stores a copy in a new node that carries the key and returns that node. GetValue returns
    // a reference into the node.
    GValueNode<int>* node = list.Add(v, 3);
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(3, node->m_key);
    v = 8;
    EXPECT_EQ(7, list.GetValue(0)) << "a copy, not the caller's variable";
    list.GetValue(0) = 9;
    EXPECT_EQ(9, list.GetValue(0)) << "a reference to the stored value";

    // Keys need be neither unique nor positive. GetValue indexes by insertion order, not by key.
    list.Add(20, -1);
    list.Add(30, 0);
    ASSERT_EQ(3, list.Items());
    EXPECT_EQ(20, list.GetValue(1));
    EXPECT_EQ(30, list.GetValue(2));
}

TEST_F(GVariantTest, AValueListDestroysItsValues)
{
    {
        GValueList<COUNTED> list;
        COUNTED one(1);
        list.Add(one, 0);
        list.Add(COUNTED(2), 0);
        // Three objects are live: one, plus the two copies in the list. The temporary COUNTED(2)
        // has already been destroyed.
        EXPECT_EQ(3, COUNTED::s_live);
        list.Clear();
        EXPECT_EQ(1, COUNTED::s_live);
        list.Add(one, 0);
        list.Add(one, 0);
    }
    EXPECT_EQ(0, COUNTED::s_live) << "the destructor deletes every node";

    GValueList<GSTRING> texts;
    // A GSTRING held on the heap must come back intact through the list's copy.
    texts.Add(GSTRING("a text long enough to live on the heap"), 1);
    EXPECT_EQ("a text long enough to live on the heap", Text(texts.GetValue(0)));
}

TEST_F(GVariantTest, AValueOutsideTheListIsADefaultValue)
{
    GValueList<int> list;
    list.Add(5, 0);
    // An index past the end returns a reference to a default value outside the list and reports
    // the index together with the item count.
    int& missing = list.GetValue(1);
    EXPECT_EQ(0, missing);
    EXPECT_EQ(1, Reports("GSTLIST", "index(1) >= m_items(1)"));
    missing = 99;  // lands nowhere in the list
    EXPECT_EQ(0, list.GetValue(-1)) << "a fresh default each time";
    EXPECT_EQ(5, list.GetValue(0));
    EXPECT_EQ(1, list.Items());
}

int g_calls = 0;
void CountCall() { ++g_calls; }

TEST_F(GVariantTest, AValueListOfFunctions)
{
    // Each call through GetValue(i) increments g_calls, so two entries give 2.
    GValueList<void (*)()> functions;
    functions.Add(CountCall, 0);
    functions.Add(CountCall, 1);
    for (int i = 0; i < functions.Items(); ++i)
        functions.GetValue(i)();
    EXPECT_EQ(2, g_calls);
}

// ------------------------------------------------------------- GDynArray

TEST_F(GVariantTest, ADynArrayOfSizeZeroHoldsNothing)
{
    // Size 0 allocates nothing, but m_pp still points at the array's own m_buffer.
    GDynArray<char> empty(0);
    EXPECT_EQ(nullptr, empty.m_buffer);
    EXPECT_EQ(&empty.m_buffer, empty.m_pp);
    EXPECT_EQ(0, empty.m_size);
}

TEST_F(GVariantTest, ADynArrayOwnsItsBuffer)
{
    GDynArray<unsigned char> bytes(64);
    ASSERT_NE(nullptr, bytes.m_buffer);
    EXPECT_EQ(64, bytes.m_size);
    EXPECT_EQ(&bytes.m_buffer, bytes.m_pp);
    memset(bytes.m_buffer, 0xAB, (size_t)bytes.m_size);
    EXPECT_EQ(0xAB, bytes.m_buffer[63]);
}

// The destructor frees what m_pp designates, so a caller that hands the
// array a buffer of the same kind has it freed.  The active debug heap
// counts the blocks, in every build.
TEST_F(GVariantTest, ADynArrayFreesTheBufferItHoldsAtTheEnd)
{
    INITIALISED_LIBRARY library("gvariant_test", nullptr);
    ASSERT_TRUE(library.Initialised());
    const DEBUG_HEAP_STATISTICS before = DebugHeapStatistics();
    DEBUG_HEAP_STATISTICS holding;
    {
        GDynArray<char> array(8);
        char* first = array.m_buffer;
        // The 8-byte buffer is swapped for a 32-byte one and then freed by hand. While the array
        // holds the new buffer, the heap shows exactly one block and 32 bytes more than before.
        array.m_buffer = new char[32];
        array.m_buffer[31] = 1;
        delete[] first;
        holding = DebugHeapStatistics();
    }
    const DEBUG_HEAP_STATISTICS after = DebugHeapStatistics();
    EXPECT_EQ(holding.blockCount, before.blockCount + 1);
    EXPECT_EQ(holding.currentBytes, before.currentBytes + 32);
    EXPECT_EQ(after.blockCount, before.blockCount) << "the buffer it held was freed";
    EXPECT_EQ(after.currentBytes, before.currentBytes);
}

TEST_F(GVariantTest, ANegativeSizeIsReportedAndHoldsNothing)
{
    // A negative size is reported once under the GDynArray tag and leaves no buffer and a size of
    // 0.
    GDynArray<char> array(-4);
    EXPECT_EQ(nullptr, array.m_buffer);
    EXPECT_EQ(0, array.m_size);
    EXPECT_EQ(1, Reports("GDynArray", "size>=0"));
}

}  // namespace
