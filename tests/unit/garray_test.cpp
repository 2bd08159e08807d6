// GSARRAY: the growth rule, insertion and removal with their reports, the
// remove hook, moving and appending between arrays, the lock, and the sort
// against std::sort on many input shapes, including a comparison that
// adapts itself against quicksort.
#include "garray.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "port/gport.h"
#include "trace_capture.h"

namespace {

typedef GSARRAY_VALUE VALUE;

// Copies the elements one by one through GetCount and GetAt, so a whole array can be compared with
// EXPECT_EQ against a std::vector; an empty array gives an empty vector.
std::vector<VALUE> Contents(const GSARRAY& array)
{
    std::vector<VALUE> values;
    for (int i = 0; i < array.GetCount(); ++i)
        values.push_back(array.GetAt(i));
    return values;
}

// Appends each value in order with AddTail. ASSERT_TRUE inside a void helper returns only from
// Fill, so after a failed insert the caller goes on with a partly filled array, though the test is
// already marked failed.
void Fill(GSARRAY& array, const std::vector<VALUE>& values)
{
    for (VALUE v : values)
        ASSERT_TRUE(array.AddTail(v));
}

// Gives count consecutive values from first upward; Range(100, 16) gives 100 through 115, and a
// count of zero gives an empty vector.
std::vector<VALUE> Range(VALUE first, VALUE count)
{
    std::vector<VALUE> values;
    for (VALUE v = first; v < first + count; ++v)
        values.push_back(v);
    return values;
}

// Captures the reports of every test; Asserted counts the assertions of a
// module with exactly that expression text.
class GSArray : public TraceSinks {
protected:
    // The base SetUp clears the captured texts and events before events are captured, so a later
    // Events().empty() check means the array reported nothing during the test itself.
    void SetUp() override
    {
        TraceSinks::SetUp();
        CaptureEvents();
    }
    // Counts TRACE_ASSERT events of exactly this module whose message begins with
    // TEXT:'expression'. rfind at position 0 is a prefix test, and the closing quote is part of
    // it, so Asserted(m, "0") matches TEXT:'0' followed by anything but not TEXT:'00'.
    static int Asserted(const std::string& module, const std::string& expression)
    {
        int count = 0;
        for (const CAPTURED_EVENT& event : Events())
            if (event.code == TRACE_ASSERT && event.module == module &&
                event.message.rfind("TEXT:'" + expression + "'", 0) == 0)
                ++count;
        return count;
    }
};

// ------------------------------------------------------------- growth

TEST_F(GSArray, StartsEmptyWithGranularity16)
{
    // A fresh array holds no storage until its first insert, and its granularity starts at 16.
    GSARRAY array;
    EXPECT_EQ(array.GetCount(), 0);
    EXPECT_EQ(array.GetAllocated(), 0);
    EXPECT_EQ(array.GetGranularity(), 16);
}

TEST_F(GSArray, GrowsInWholeStepsOfTheGranularity)
{
    struct ROW {
        int granularity;
        int inserted;
        int allocated;
    };
    // Capacity is the inserted count rounded up to a whole multiple of the granularity: 17
    // elements at 16 need two steps, so 32; 6 at 5 need 10; 1025 at 1024 need 2048. Each row runs
    // once at the head and once at the tail, and must give the same capacity both ways.
    const ROW rows[] = {{16, 1, 16}, {16, 16, 16}, {16, 17, 32}, {16, 33, 48},    {1, 1, 1},
                        {1, 5, 5},   {5, 5, 5},    {5, 6, 10},   {1024, 1, 1024}, {1024, 1025, 2048}};
    for (const ROW& row : rows)
        for (int head = 0; head < 2; ++head) {
            SCOPED_TRACE(testing::Message() << "granularity " << row.granularity << ", " << row.inserted
                                            << (head ? " at the head" : " at the tail"));
            GSARRAY array;
            array.SetGranularity(row.granularity);
            std::vector<VALUE> expected;
            for (int i = 0; i < row.inserted; ++i) {
                if (head) {
                    ASSERT_TRUE(array.AddHead(VALUE(i)));
                    expected.insert(expected.begin(), VALUE(i));
                } else {
                    ASSERT_TRUE(array.AddTail(VALUE(i)));
                    expected.push_back(VALUE(i));
                }
            }
            EXPECT_EQ(array.GetAllocated(), row.allocated);
            EXPECT_EQ(Contents(array), expected);  // copied in order across every reallocation
        }
    EXPECT_TRUE(Events().empty());
}

TEST_F(GSArray, ReserveGrowsOnceInWholeSteps)
{
    struct ROW {
        int granularity;
        int before;    // elements already there
        int reserved;  // the Reserve argument
        int allocated;
    };
    // Reserve rounds the requested total, not the count plus the request, up to whole steps: 40
    // gives 48 whether 0 or 5 elements are there; 10 with 20 present keeps the 32 already held;
    // 5000 at 1024 takes five steps, 5120; 0 on an empty array allocates nothing.
    const ROW rows[] = {{16, 0, 1, 16},        {16, 0, 40, 48}, {16, 5, 40, 48}, {16, 20, 10, 32},
                        {1024, 3, 5000, 5120}, {1, 2, 7, 7},    {1024, 0, 0, 0}};
    for (const ROW& row : rows) {
        SCOPED_TRACE(testing::Message() << "granularity " << row.granularity << ", " << row.before << " there, "
                                        << row.reserved << " reserved");
        GSARRAY array;
        array.SetGranularity(row.granularity);
        std::vector<VALUE> expected = Range(1, row.before);
        Fill(array, expected);
        ASSERT_TRUE(array.Reserve(row.reserved));
        EXPECT_EQ(array.GetAllocated(), row.allocated);
        EXPECT_EQ(Contents(array), expected);
        // Up to the reserved count, insertions find their room.
        for (int i = row.before; i < row.reserved; ++i)
            ASSERT_TRUE(array.AddTail(VALUE(1 + i)));
        // Capacity is unchanged after filling up to the reserved total, so none of those inserts
        // had to reallocate.
        EXPECT_EQ(array.GetAllocated(), row.allocated);
    }
    EXPECT_TRUE(Events().empty());
}

TEST_F(GSArray, ReserveBeyondTheLimitLeavesTheArrayAsItWas)
{
    GSARRAY array;
    Fill(array, Range(1, 20));
    // Rounded up to a whole step of 16, INT_MAX would pass the int range; the call must return
    // false, keep the 32 slots and the 20 values, and leave at least one event.
    EXPECT_FALSE(array.Reserve(INT_MAX));
    EXPECT_EQ(array.GetAllocated(), 32);
    EXPECT_EQ(Contents(array), Range(1, 20));
    EXPECT_FALSE(Events().empty());
}

TEST_F(GSArray, InsertIntoAFullArrayKeepsTheOrderAcrossTheReallocation)
{
    // Every position from the head, 0, to the tail, 16, of a full 16-element array, so the growth
    // to 32 is met with every split of the elements before and after the new one.
    for (int at = 0; at <= 16; ++at) {
        SCOPED_TRACE(at);
        GSARRAY array;
        std::vector<VALUE> expected = Range(100, 16);
        Fill(array, expected);
        ASSERT_EQ(array.GetAllocated(), 16);
        ASSERT_TRUE(array.Insert(7, at));
        expected.insert(expected.begin() + at, 7);
        EXPECT_EQ(array.GetAllocated(), 32);
        EXPECT_EQ(Contents(array), expected);
    }
}

TEST_F(GSArray, ValuesHoldAPointer)
{
    // GSTLIST keeps node pointers in the array.
    static_assert(sizeof(VALUE) >= sizeof(void*), "a pointer must fit an element");
    // The address goes in through reinterpret_cast and is read back; equality shows that the
    // element kept every bit of the pointer.
    int object = 0;
    GSARRAY array;
    array.AddTail(reinterpret_cast<VALUE>(&object));
    EXPECT_EQ(reinterpret_cast<int*>(array.GetAt(0)), &object);
}

// ---------------------------------------------------- insert and remove

TEST_F(GSArray, InsertAtTheCountAppendsAndBeyondIsRefused)
{
    GSARRAY array;
    Fill(array, {1, 2, 3});
    EXPECT_TRUE(array.Insert(4, 3));
    EXPECT_EQ(Contents(array), (std::vector<VALUE>{1, 2, 3, 4}));
    EXPECT_TRUE(Events().empty());

    // 5 and 6 lie past the count of 4, and -1 and INT_MIN lie below zero; each must be refused
    // with exactly one assertion whose text is 0, and the contents must stay as they were.
    for (int bad : {5, 6, -1, INT_MIN}) {
        SCOPED_TRACE(bad);
        TRACE_CAPTURE::Clear();
        EXPECT_FALSE(array.Insert(9, bad));
        EXPECT_EQ(Asserted("GSARRAY::Insert", "0"), 1);
        EXPECT_EQ(Contents(array), (std::vector<VALUE>{1, 2, 3, 4}));
    }
    // Index 0 prepends and index 2 lands between existing values, so {0,1,2,3,4} becomes
    // {0,1,9,2,3,4}.
    EXPECT_TRUE(array.Insert(0, 0));
    EXPECT_TRUE(array.Insert(9, 2));
    EXPECT_EQ(Contents(array), (std::vector<VALUE>{0, 1, 9, 2, 3, 4}));
}

TEST_F(GSArray, RemoveIndexMovesTheRestDownAndKeepsTheStorage)
{
    GSARRAY array;
    Fill(array, {10, 11, 12, 13, 14});
    array.RemoveIndex(4);
    EXPECT_EQ(Contents(array), (std::vector<VALUE>{10, 11, 12, 13}));
    array.RemoveIndex(0);
    EXPECT_EQ(Contents(array), (std::vector<VALUE>{11, 12, 13}));
    array.RemoveIndex(1);
    EXPECT_EQ(Contents(array), (std::vector<VALUE>{11, 13}));
    // Three removals from five elements leave the capacity at 16: removal did not shrink the
    // storage.
    EXPECT_EQ(array.GetAllocated(), 16);
    EXPECT_TRUE(Events().empty());

    // After the removals the count is 2, so index 2 is one past the end and is refused just like 3
    // and -1.
    for (int bad : {2, 3, -1}) {
        SCOPED_TRACE(bad);
        TRACE_CAPTURE::Clear();
        array.RemoveIndex(bad);
        EXPECT_EQ(Asserted("GSARRAY::RemoveIndex", "0"), 1);
        EXPECT_EQ(Contents(array), (std::vector<VALUE>{11, 13}));
    }
}

// Records what the hook saw: the index and the element still in place.
class HOOKED_ARRAY : public GSARRAY {
public:
    // Reads GetAt(index) and GetCount() from inside the hook. The test expects the element still
    // in place and the count not yet lowered, so removing index 1 of {5,6,7} records {1,6,3}.
    void OnRemoveIndex(int index) override { seen.push_back({index, GetAt(index), GetCount()}); }
    struct SEEN {
        int index;
        VALUE value;
        int count;
        bool operator==(const SEEN& o) const { return index == o.index && value == o.value && count == o.count; }
    };
    std::vector<SEEN> seen;
};

TEST_F(GSArray, RemoveIndexCallsTheHookBeforeTheElementGoes)
{
    HOOKED_ARRAY array;
    Fill(array, {5, 6, 7});
    array.RemoveIndex(1);
    array.RemoveIndex(7);  // refused: no hook
    array.RemoveIndex(0);
    // Only two entries are recorded: the out-of-range index 7 reached no hook.
    EXPECT_EQ(array.seen, (std::vector<HOOKED_ARRAY::SEEN>{{1, 6, 3}, {0, 5, 2}}));
    EXPECT_EQ(Contents(array), (std::vector<VALUE>{7}));
    array.RemoveAll();  // RemoveAll goes without the hook
    EXPECT_EQ(array.seen.size(), 2u);
}

TEST_F(GSArray, FindReturnsTheLowestIndex)
{
    GSARRAY array;
    // Starts at 99 so the test can see Find write -1 even when the array is empty.
    int index = 99;
    EXPECT_FALSE(array.Find(1, &index));
    EXPECT_EQ(index, -1);
    Fill(array, {4, 8, 4, 9});
    // 4 sits at both 0 and 2; the lowest index, 0, must be reported.
    EXPECT_TRUE(array.Find(4, &index));
    EXPECT_EQ(index, 0);
    EXPECT_TRUE(array.Find(9, &index));
    EXPECT_EQ(index, 3);
    EXPECT_FALSE(array.Find(5, &index));
    EXPECT_EQ(index, -1);
    // A null index pointer is accepted, and only the bool result comes back.
    EXPECT_TRUE(array.Find(8, nullptr));
}

TEST_F(GSArray, RemoveAllFreesAndTheNextInsertAllocatesAgain)
{
    GSARRAY array;
    Fill(array, Range(0, 40));
    array.RemoveAll();
    EXPECT_EQ(array.GetCount(), 0);
    EXPECT_EQ(array.GetAllocated(), 0);
    // With the capacity back at 0, this insert allocates one step of the default granularity, 16.
    array.AddHead(3);
    EXPECT_EQ(array.GetAllocated(), 16);
    EXPECT_EQ(Contents(array), (std::vector<VALUE>{3}));
}

TEST_F(GSArray, SetAtOverwrites)
{
    GSARRAY array;
    Fill(array, {1, 2});
    array.SetAt(1, 20);
    EXPECT_EQ(Contents(array), (std::vector<VALUE>{1, 20}));
}

// --------------------------------------------------------- granularity

TEST_F(GSArray, GranularityChangesOnlyWithoutStorage)
{
    GSARRAY array;
    array.SetGranularity(3);
    EXPECT_EQ(array.GetGranularity(), 3);
    EXPECT_TRUE(Events().empty());

    // The granularity must stay positive: 0 and -4 are refused by an assertion on the expression
    // m_granularity, and the value stays 3.
    for (int refused : {0, -4}) {
        SCOPED_TRACE(refused);
        TRACE_CAPTURE::Clear();
        array.SetGranularity(refused);
        EXPECT_EQ(Asserted("GSARRAY::SetGranularity", "m_granularity"), 1);
        EXPECT_EQ(array.GetGranularity(), 3);
    }

    // Once storage exists, here 3 slots for one element, a change is refused by an assertion on
    // !m_array. Growth then goes on by 3, so four elements take 6 slots.
    array.AddTail(1);
    EXPECT_EQ(array.GetAllocated(), 3);
    TRACE_CAPTURE::Clear();
    array.SetGranularity(50);
    EXPECT_EQ(Asserted("GSARRAY::SetGranularity", "!m_array"), 1);
    EXPECT_EQ(array.GetGranularity(), 3);
    Fill(array, {2, 3, 4});
    EXPECT_EQ(array.GetAllocated(), 6);

    array.RemoveAll();  // no storage again: the granularity may change
    TRACE_CAPTURE::Clear();
    array.SetGranularity(50);
    EXPECT_EQ(array.GetGranularity(), 50);
    EXPECT_TRUE(Events().empty());
}

// ---------------------------------------------------- move and append

TEST_F(GSArray, MoveFromTakesStorageCountAndGranularity)
{
    // The target holds 3 elements in 4 slots and the source holds 6 in 10 at granularity 5. After
    // the move, the target's count, its 10 slots and its granularity 5 all come from the source,
    // which keeps granularity 5 but drops to no storage and no count.
    GSARRAY target, source;
    target.SetGranularity(4);
    Fill(target, {1, 2, 3});
    source.SetGranularity(5);
    Fill(source, {7, 8, 9, 10, 11, 12});

    target.MoveFrom(source);
    EXPECT_EQ(Contents(target), (std::vector<VALUE>{7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(target.GetAllocated(), 10);
    EXPECT_EQ(target.GetGranularity(), 5);
    EXPECT_EQ(source.GetCount(), 0);
    EXPECT_EQ(source.GetAllocated(), 0);
    EXPECT_EQ(source.GetGranularity(), 5);

    target.AddTail(13);  // the taken storage goes on by the taken granularity
    Fill(target, {14, 15, 16, 17});
    // Values 13 through 17 make 11 elements; past the 10 taken slots, one more step of 5 gives 15.
    EXPECT_EQ(target.GetAllocated(), 15);
    source.AddTail(1);  // and the source starts over
    EXPECT_EQ(source.GetAllocated(), 5);

    target.MoveFrom(target);  // a move onto itself keeps everything
    EXPECT_EQ(target.GetCount(), 11);
}

TEST_F(GSArray, AppendFromAppendsInSourceOrderAndEmptiesTheSource)
{
    struct ROW {
        int mine, theirs, allocated;
    };
    // Capacity as if each element had been added with AddTail.
    const ROW rows[] = {{0, 0, 0}, {0, 1, 16}, {3, 13, 16}, {3, 14, 32}, {16, 0, 16}, {16, 1, 32}, {20, 40, 64}};
    // 3 mine plus 14 theirs make 17 elements, which need 32 at granularity 16, while 3 plus 13
    // still fit in 16; 20 plus 40 make 60, which need 64.
    for (const ROW& row : rows) {
        SCOPED_TRACE(testing::Message() << row.mine << " + " << row.theirs);
        GSARRAY target, source;
        std::vector<VALUE> mine = Range(0, VALUE(row.mine)), theirs = Range(1000, VALUE(row.theirs));
        Fill(target, mine);
        Fill(source, theirs);
        EXPECT_TRUE(target.AppendFrom(source));
        std::vector<VALUE> expected = mine;
        expected.insert(expected.end(), theirs.begin(), theirs.end());
        EXPECT_EQ(Contents(target), expected);
        EXPECT_EQ(target.GetAllocated(), row.allocated);
        EXPECT_EQ(source.GetCount(), 0);
        EXPECT_EQ(source.GetAllocated(), 0);
    }
    // Appending an array to itself must return false and change nothing.
    GSARRAY array;
    Fill(array, {1, 2});
    EXPECT_FALSE(array.AppendFrom(array));
    EXPECT_EQ(Contents(array), (std::vector<VALUE>{1, 2}));
}

// ---------------------------------------------------------------- lock

TEST_F(GSArray, ConcurrentInsertersLoseNothing)
{
    // Four threads each insert 3000 distinct values, alternating head and tail. Sorting the result
    // and comparing it with 0 to 11999 shows that no value was lost or doubled, whatever order the
    // threads ran in.
    GSARRAY array;
    const int threads = 4, each = 3000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&array, t] {
            for (int i = 0; i < each; ++i) {
                if (i % 2)
                    array.AddTail(VALUE(t * each + i));
                else
                    array.AddHead(VALUE(t * each + i));
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    std::vector<VALUE> values = Contents(array);
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, Range(0, threads * each));
}

int g_ownedDuringCompare = 0;
// Counts the comparisons made while the calling thread owns the array's lock, read through
// GetLock()->OwnerThreadId(); the context carries the array itself.
int CompareAndCheckTheLock(VALUE a, VALUE b, void* context)
{
    GSARRAY* array = static_cast<GSARRAY*>(context);
    if (array->GetLock()->OwnerThreadId() == PortCurrentThreadId())
        ++g_ownedDuringCompare;
    return a < b ? -1 : a > b ? 1 : 0;
}

TEST_F(GSArray, SortHoldsTheLock)
{
    GSARRAY array;
    Fill(array, {3, 1, 2});
    // The counter is a global, so it is reset before each run.
    g_ownedDuringCompare = 0;
    EXPECT_TRUE(array.Sort(CompareAndCheckTheLock, &array, 0));
    // At least one comparison must see the lock owned by the sorting thread.
    EXPECT_GT(g_ownedDuringCompare, 0);
    EXPECT_EQ(Contents(array), (std::vector<VALUE>{1, 2, 3}));
}

// ---------------------------------------------------------------- sort

int Ascending(VALUE a, VALUE b, void*) { return a < b ? -1 : a > b ? 1 : 0; }
// Every pair compares equal, so any order is a valid result; the test checks only that every
// element survives.
int AlwaysEqual(VALUE, VALUE, void*) { return 0; }
// Extreme results: reversing them by negation would overflow.
int Extreme(VALUE a, VALUE b, void*) { return a < b ? INT_MIN : a > b ? INT_MAX : 0; }
// Sorts by a key table given as the context.
int ByKey(VALUE a, VALUE b, void* context)
{
    // keys[a] - keys[b] orders the values by their key: keys {30,10,20,0} put the values 0 to 3 in
    // the order 3,1,2,0. The values serve as indexes, so each must be below the size of the key
    // table.
    const std::vector<int>& keys = *static_cast<const std::vector<int>*>(context);
    return keys[a] - keys[b];
}

// A named input generator: given a length, it builds that many values, drawing from a shared
// engine where it needs randomness.
struct SHAPE {
    const char* name;
    std::vector<VALUE> (*make)(int n, std::mt19937& random);
};

// Shapes that test the sort's choice of pivot and its handling of equal keys: heavy duplicates,
// already sorted and reversed runs, organ pipe, nearly sorted, a sawtooth of period 17, and two
// values at the ends of the range.
const SHAPE g_shapes[] = {
    {"random",
     [](int n, std::mt19937& r) {
         std::vector<VALUE> v(n);
         for (VALUE& x : v)
             x = r();
         return v;
     }},
    {"few distinct",
     [](int n, std::mt19937& r) {
         std::vector<VALUE> v(n);
         for (VALUE& x : v)
             x = r() % 3;
         return v;
     }},
    {"sorted", [](int n, std::mt19937&) { return Range(0, VALUE(n)); }},
    {"reversed",
     [](int n, std::mt19937&) {
         std::vector<VALUE> v = Range(0, VALUE(n));
         std::reverse(v.begin(), v.end());
         return v;
     }},
    {"all equal", [](int n, std::mt19937&) { return std::vector<VALUE>(n, 42); }},
    {"organ pipe",
     [](int n, std::mt19937&) {
         std::vector<VALUE> v;
         for (int i = 0; i < n; ++i)
             v.push_back(VALUE(i < n / 2 ? i : n - i));
         return v;
     }},
    {"sorted, then a few swaps",
     [](int n, std::mt19937& r) {
         std::vector<VALUE> v = Range(0, VALUE(n));
         // The && n guard keeps r() % n from dividing by zero at n = 0. The three swaps pick
         // random positions, which may coincide.
         for (int i = 0; i < 3 && n; ++i)
             std::swap(v[r() % n], v[r() % n]);
         return v;
     }},
    {"sawtooth",
     [](int n, std::mt19937&) {
         std::vector<VALUE> v;
         for (int i = 0; i < n; ++i)
             v.push_back(VALUE(i % 17));
         return v;
     }},
    {"extremes",
     [](int n, std::mt19937& r) {
         std::vector<VALUE> v(n);
         for (VALUE& x : v)
             x = (r() % 2) ? VALUE(0) : ~VALUE(0);
         return v;
     }},
};

TEST_F(GSArray, SortMatchesStdSortOnEveryShapeAndSize)
{
    // The fixed seed makes every shape reproducible. The sizes include empty and single inputs,
    // neighbouring runs 6 to 8 and 40 to 42, and large inputs.
    std::mt19937 random(12345);
    for (const SHAPE& shape : g_shapes)
        for (int n : {0, 1, 2, 3, 6, 7, 8, 40, 41, 42, 100, 1000, 5000})
            for (int descending = 0; descending < 2; ++descending) {
                SCOPED_TRACE(testing::Message() << shape.name << ", " << n << (descending ? ", descending" : ""));
                std::vector<VALUE> input = shape.make(n, random);
                GSARRAY array;
                Fill(array, input);
                // Ascending serves both directions: the third argument alone selects the
                // descending order, which must equal std::sort with std::greater.
                ASSERT_TRUE(array.Sort(Ascending, nullptr, descending));
                std::vector<VALUE> expected = input;
                if (descending)
                    std::sort(expected.begin(), expected.end(), std::greater<VALUE>());
                else
                    std::sort(expected.begin(), expected.end());
                ASSERT_EQ(Contents(array), expected);
            }
    EXPECT_TRUE(Events().empty());
}

TEST_F(GSArray, SortReversesExtremeResultsBySign)
{
    GSARRAY array;
    Fill(array, {5, 1, 9, 3, 7, 2, 8, 4, 6, 0});
    // With descending set, only INT_MIN and INT_MAX results must still produce 9 down to 0.
    ASSERT_TRUE(array.Sort(Extreme, nullptr, 1));
    EXPECT_EQ(Contents(array), (std::vector<VALUE>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
}

TEST_F(GSArray, SortWithAllEqualKeepsTheElements)
{
    for (int n : {5, 50, 500}) {
        SCOPED_TRACE(n);
        std::vector<VALUE> input = Range(0, VALUE(n));
        // Each size seeds its own shuffle, so the input differs from size to size yet stays
        // reproducible; both directions then run in turn on the same array.
        std::shuffle(input.begin(), input.end(), std::mt19937(n));
        GSARRAY array;
        Fill(array, input);
        for (int descending = 0; descending < 2; ++descending) {
            ASSERT_TRUE(array.Sort(AlwaysEqual, nullptr, descending));
            std::vector<VALUE> after = Contents(array);
            std::sort(after.begin(), after.end());
            EXPECT_EQ(after, Range(0, VALUE(n)));
        }
    }
}

TEST_F(GSArray, SortPassesTheContext)
{
    std::vector<int> keys = {30, 10, 20, 0};
    GSARRAY array;
    Fill(array, {0, 1, 2, 3});
    ASSERT_TRUE(array.Sort(ByKey, &keys, 0));
    EXPECT_EQ(Contents(array), (std::vector<VALUE>{3, 1, 2, 0}));
}

TEST_F(GSArray, SortWithoutACompareFunctionIsRefused)
{
    GSARRAY array;
    Fill(array, {2, 1});
    // A null compare is refused with one assertion on the expression compare, and the elements
    // stay unsorted.
    EXPECT_FALSE(array.Sort(nullptr, nullptr, 0));
    EXPECT_EQ(Asserted("GSARRAY::Sort", "compare"), 1);
    EXPECT_EQ(Contents(array), (std::vector<VALUE>{2, 1}));
}

// A comparison that answers at random must leave the elements a
// permutation of themselves (and read nothing outside the array).
int Capricious(VALUE, VALUE, void* context)
{
    // The engine passed as the context answers -1, 0 or 1 at random, so no order agrees with every
    // answer.
    std::mt19937& random = *static_cast<std::mt19937*>(context);
    return int(random() % 3) - 1;
}

TEST_F(GSArray, AnInconsistentComparisonLosesNoElement)
{
    std::mt19937 random(7);
    for (int n : {6, 7, 41, 300, 3000}) {
        SCOPED_TRACE(n);
        GSARRAY array;
        Fill(array, Range(0, VALUE(n)));
        // The result of Sort is ignored; the only check is that the elements remain a permutation
        // of 0 to n-1.
        array.Sort(Capricious, &random, n % 2);
        std::vector<VALUE> after = Contents(array);
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, Range(0, VALUE(n)));
    }
}

// McIlroy's adversary ("A killer adversary for quicksort"): values are
// decided only when the sort forces it, always so that the pivot ends up
// as bad as possible.  Every answer stays consistent with the final
// values, so the result can be checked against them.
struct ADVERSARY {
    // value[i] is the rank settled for element i, and gas, which equals n and so lies above every
    // rank, marks an element not yet settled.
    std::vector<int> value;
    int gas;
    // solid is the next rank to hand out; ranks are given in increasing order from 0.
    int solid = 0;
    // candidate is the last element seen that was still unsettled after a comparison.
    VALUE candidate = 0;
    explicit ADVERSARY(int n) : value(n, n), gas(n) {}
    static int Compare(VALUE x, VALUE y, void* context)
    {
        ADVERSARY& a = *static_cast<ADVERSARY*>(context);
        // When both elements are unsettled, the candidate, or y if x is not the candidate, is
        // frozen at the lowest unused rank.
        if (a.value[x] == a.gas && a.value[y] == a.gas) {
            if (x == a.candidate)
                a.value[x] = a.solid++;
            else
                a.value[y] = a.solid++;
        }
        // After any freezing, whichever of x or y is still unsettled becomes the new candidate.
        if (a.value[x] == a.gas)
            a.candidate = x;
        else if (a.value[y] == a.gas)
            a.candidate = y;
        // Unsettled values equal gas, which exceeds every rank, so they compare greater than
        // settled elements and equal to each other. Since all values lie in 0 to n, the difference
        // cannot overflow.
        return a.value[x] - a.value[y];
    }
};

TEST_F(GSArray, SortSurvivesAnAdversarialComparison)
{
    // A plain quicksort would need some 10^10 comparisons here, or run out
    // of stack; this one finishes by heap sort.
    const int n = 200000;
    ADVERSARY adversary(n);
    GSARRAY array;
    // A granularity of n lets one allocation hold all 200000 elements.
    array.SetGranularity(n);
    Fill(array, Range(0, n));
    ASSERT_TRUE(array.Sort(ADVERSARY::Compare, &adversary, 0));
    std::vector<VALUE> after = Contents(array);
    // Checks the order against the ranks the adversary settled: every neighbouring pair must be in
    // non-decreasing rank.
    for (int i = 1; i < n; ++i)
        ASSERT_LE(adversary.value[after[i - 1]], adversary.value[after[i]]) << i;
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, Range(0, n));
}

// ------------------------------------------------------ no allocation

TEST_F(GSArray, SortAllocatesNothing)
{
#if ALLOCATION_COUNT_AVAILABLE
    // The 20000 random values are added before counting starts, so only the two sorts, one in each
    // direction, are counted.
    std::mt19937 random(3);
    GSARRAY array;
    for (int i = 0; i < 20000; ++i)
        array.AddTail(random());
    ASSERT_TRUE(ALLOCATION_COUNT::Start());
    array.Sort(Ascending, nullptr, 0);
    array.Sort(Ascending, nullptr, 1);
    EXPECT_EQ(ALLOCATION_COUNT::Stop(), 0);
#else
    // Without allocation counting, the test is reported as skipped rather than passed.
    GTEST_SKIP() << "allocations are counted in the sanitizer build";
#endif
}

}  // namespace
