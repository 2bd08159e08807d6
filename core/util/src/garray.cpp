// GSARRAY: storage, growth, the locked operations and the in-place sort.
#include "garray.h"

#include <limits.h>
#include <string.h>

#include <new>

#include "debug.h"
#include "rf.h"
#include "snprintf.h"

namespace {

typedef GSARRAY_VALUE VALUE;

const char GSARRAY_MODULE[] = "GSARRAY";

// Storage of count elements, or null when the byte size does not fit the
// allocator (the size is worked out in 64 bits first) or the heap is out.
VALUE* AllocateValues(int64_t count)
{
    uint64_t bytes = uint64_t(count) * sizeof(VALUE);
    if (count <= 0 || count > INT_MAX || bytes > SIZE_MAX)
        return nullptr;
    return new (std::nothrow) VALUE[size_t(count)];
}

void ReportGrowthFailure(int64_t count)
{
    char text[128];
    GSnprintf(text, sizeof text, "Unable to grow the array to %lld elements", (long long)count);
    DebugError(__FILE__, __LINE__, GSARRAY_MODULE, text);
}

// Capacity for needed elements: the smallest whole multiple of the
// granularity that holds them, which is where growing one element at a
// time by the rule ends up as well.
int64_t CapacityFor(int64_t needed, int granularity) { return (needed + granularity - 1) / granularity * granularity; }

// ------------------------------------------------------------------ sort
//
// Bentley and McIlroy's quicksort ("Engineering a sort function", the qsort
// of the BSD libraries) on pointer-wide elements, with two changes that
// keep it safe on any input: the smaller part is sorted by recursion and
// the larger one by the loop, so the stack stays O(log n); and a budget of
// partition levels (2 log2 n), after which the range is finished by heap
// sort, so an adversarial comparison cannot make it quadratic.  The
// insertion sort tried after a pass without swaps gives up after a linear
// number of moves for the same reason.  Nothing is allocated.

struct ORDER {
    GSARRAY_COMPARE compare;
    void* context;
    bool descending;

    // Reversing by sign: negating the result would overflow on INT_MIN.
    int operator()(VALUE a, VALUE b) const
    {
        int result = compare(a, b, context);
        if (descending)
            return result < 0 ? 1 : result > 0 ? -1 : 0;
        return result;
    }
};

inline void Swap(VALUE* a, VALUE* b)
{
    VALUE t = *a;
    *a = *b;
    *b = t;
}

void SwapBlocks(VALUE* a, VALUE* b, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        Swap(a + i, b + i);
}

void InsertionSort(VALUE* a, size_t n, const ORDER& order)
{
    for (size_t i = 1; i < n; ++i)
        for (size_t j = i; j > 0 && order(a[j - 1], a[j]) > 0; --j)
            Swap(a + j - 1, a + j);
}

// Insertion sort that stops after limit moves; the range is then still a
// permutation of itself, only not sorted.  True when it finished.
bool TryInsertionSort(VALUE* a, size_t n, const ORDER& order, size_t limit)
{
    size_t moves = 0;
    for (size_t i = 1; i < n; ++i)
        for (size_t j = i; j > 0 && order(a[j - 1], a[j]) > 0; --j) {
            if (++moves > limit)
                return false;
            Swap(a + j - 1, a + j);
        }
    return true;
}

void SiftDown(VALUE* a, size_t root, size_t n, const ORDER& order)
{
    for (;;) {
        size_t child = 2 * root + 1;
        if (child >= n)
            return;
        if (child + 1 < n && order(a[child], a[child + 1]) < 0)
            ++child;
        if (order(a[root], a[child]) >= 0)
            return;
        Swap(a + root, a + child);
        root = child;
    }
}

void HeapSort(VALUE* a, size_t n, const ORDER& order)
{
    for (size_t i = n / 2; i-- > 0;)
        SiftDown(a, i, n, order);
    for (size_t end = n - 1; end > 0; --end) {
        Swap(a, a + end);
        SiftDown(a, 0, end, order);
    }
}

VALUE* Median3(VALUE* a, VALUE* b, VALUE* c, const ORDER& order)
{
    return order(*a, *b) < 0 ? (order(*b, *c) < 0 ? b : (order(*a, *c) < 0 ? c : a))
                             : (order(*b, *c) > 0 ? b : (order(*a, *c) < 0 ? a : c));
}

void QuickSort(VALUE* a, size_t n, const ORDER& order, int levels)
{
    for (;;) {
        if (n < 7) {
            InsertionSort(a, n, order);
            return;
        }
        if (levels-- <= 0) {
            HeapSort(a, n, order);
            return;
        }
        // Pivot: median of three, or above 40 elements the median of three
        // such medians taken around the first, middle and last element.
        VALUE* pl = a;
        VALUE* pm = a + n / 2;
        VALUE* pn = a + n - 1;
        if (n > 40) {
            size_t d = n / 8;
            pl = Median3(pl, pl + d, pl + 2 * d, order);
            pm = Median3(pm - d, pm, pm + d, order);
            pn = Median3(pn - 2 * d, pn - d, pn, order);
        }
        Swap(a, Median3(pl, pm, pn, order));

        // Three-way partition: elements equal to the pivot gather at both
        // ends ([a, pa) and (pd, end)), the smaller ones in [pa, pb), the
        // greater ones in (pc, pd].
        VALUE* pa = a + 1;
        VALUE* pb = a + 1;
        VALUE* pc = a + n - 1;
        VALUE* pd = a + n - 1;
        bool swapped = false;
        for (;;) {
            int r;
            while (pb <= pc && (r = order(*pb, *a)) <= 0) {
                if (r == 0) {
                    swapped = true;
                    Swap(pa++, pb);
                }
                ++pb;
            }
            while (pb <= pc && (r = order(*pc, *a)) >= 0) {
                if (r == 0) {
                    swapped = true;
                    Swap(pc, pd--);
                }
                --pc;
            }
            if (pb > pc)
                break;
            Swap(pb++, pc--);
            swapped = true;
        }
        if (!swapped) {
            // Nothing was out of place around the pivot: most likely sorted.
            if (TryInsertionSort(a, n, order, 2 * n))
                return;
            continue;  // it was not; partition again (a level is spent)
        }

        // The equal blocks move into the middle.
        VALUE* end = a + n;
        size_t s = size_t(pa - a) < size_t(pb - pa) ? size_t(pa - a) : size_t(pb - pa);
        SwapBlocks(a, pb - s, s);
        s = size_t(pd - pc) < size_t(end - pd - 1) ? size_t(pd - pc) : size_t(end - pd - 1);
        SwapBlocks(pb, end - s, s);

        size_t left = size_t(pb - pa);
        size_t right = size_t(pd - pc);
        if (left < right) {
            if (left > 1)
                QuickSort(a, left, order, levels);
            a = end - right;
            n = right;
        } else {
            if (right > 1)
                QuickSort(end - right, right, order, levels);
            n = left;
        }
        if (n < 2)
            return;
    }
}

}  // namespace

// --------------------------------------------------------------- GSARRAY

GSARRAY::GSARRAY() : m_allocated(0), m_count(0), m_array(nullptr), m_granularity(DEFAULT_GRANULARITY) {}

GSARRAY::~GSARRAY() { RemoveAll(); }

void GSARRAY::OnRemoveIndex(int) {}

void GSARRAY::Release()
{
    delete[] m_array;
    m_array = nullptr;
    m_allocated = 0;
    m_count = 0;
}

void GSARRAY::SetGranularity(int granularity)
{
    GCS_LOCK lock(&m_cs);
    if (m_array) {
        DebugAssert(__FILE__, __LINE__, "GSARRAY::SetGranularity", "!m_array");
        return;
    }
    if (granularity <= 0) {
        DebugAssert(__FILE__, __LINE__, "GSARRAY::SetGranularity", "m_granularity");
        return;
    }
    m_granularity = granularity;
}

bool GSARRAY::MakeRoom(int index)
{
    if (m_count >= m_allocated) {
        // Full, so m_count is a whole multiple of the granularity: the next
        // step is (m_count / granularity + 1) * granularity.
        int64_t wanted = (int64_t(m_count) / m_granularity + 1) * m_granularity;
        VALUE* grown = AllocateValues(wanted);
        if (!grown) {
            ReportGrowthFailure(wanted);
            return false;
        }
        if (m_array) {
            memcpy(grown, m_array, size_t(index) * sizeof(VALUE));
            memcpy(grown + index + 1, m_array + index, size_t(m_count - index) * sizeof(VALUE));
        }
        delete[] m_array;
        m_array = grown;
        m_allocated = int32_t(wanted);
    } else if (index < m_count) {
        memmove(m_array + index + 1, m_array + index, size_t(m_count - index) * sizeof(VALUE));
    }
    return true;
}

bool GSARRAY::GrowTo(int64_t needed)
{
    if (needed <= m_allocated)
        return true;
    int64_t wanted = CapacityFor(needed, m_granularity);
    VALUE* grown = AllocateValues(wanted);
    if (!grown) {
        ReportGrowthFailure(wanted);
        return false;
    }
    if (m_array)
        memcpy(grown, m_array, size_t(m_count) * sizeof(VALUE));
    delete[] m_array;
    m_array = grown;
    m_allocated = int32_t(wanted);
    return true;
}

bool GSARRAY::Reserve(int count)
{
    GCS_LOCK lock(&m_cs);
    return GrowTo(count);
}

bool GSARRAY::AddHead(GSARRAY_VALUE value)
{
    GCS_LOCK lock(&m_cs);
    if (!MakeRoom(0))
        return false;
    m_array[0] = value;
    ++m_count;
    return true;
}

bool GSARRAY::AddTail(GSARRAY_VALUE value)
{
    GCS_LOCK lock(&m_cs);
    if (!MakeRoom(m_count))
        return false;
    m_array[m_count++] = value;
    return true;
}

bool GSARRAY::Insert(GSARRAY_VALUE value, int index)
{
    GCS_LOCK lock(&m_cs);
    if (index < 0 || index > m_count) {
        DebugAssert(__FILE__, __LINE__, "GSARRAY::Insert", "0");
        return false;
    }
    if (index == m_count)
        return AddTail(value);
    if (!MakeRoom(index))
        return false;
    m_array[index] = value;
    ++m_count;
    return true;
}

bool GSARRAY::Find(GSARRAY_VALUE value, int* index)
{
    GCS_LOCK lock(&m_cs);
    for (int i = 0; i < m_count; ++i)
        if (m_array[i] == value) {
            if (index)
                *index = i;
            return true;
        }
    if (index)
        *index = -1;
    return false;
}

void GSARRAY::RemoveIndex(int index)
{
    GCS_LOCK lock(&m_cs);
    if (index < 0 || index >= m_count) {
        DebugAssert(__FILE__, __LINE__, "GSARRAY::RemoveIndex", "0");
        return;
    }
    OnRemoveIndex(index);
    // The hook may have changed the array (it holds the same lock).
    if (index >= m_count)
        return;
    --m_count;
    memmove(m_array + index, m_array + index + 1, size_t(m_count - index) * sizeof(VALUE));
}

void GSARRAY::RemoveAll()
{
    GCS_LOCK lock(&m_cs);
    Release();
}

void GSARRAY::MoveFrom(GSARRAY& other)
{
    if (&other == this)
        return;  // taking our own storage would free it first
    GCS_LOCK lock(&m_cs);
    GCS_LOCK otherLock(&other.m_cs);
    Release();
    m_allocated = other.m_allocated;
    m_count = other.m_count;
    m_array = other.m_array;
    m_granularity = other.m_granularity;
    other.m_array = nullptr;
    other.m_allocated = 0;
    other.m_count = 0;
}

bool GSARRAY::AppendFrom(GSARRAY& other)
{
    if (&other == this)
        return false;
    GCS_LOCK lock(&m_cs);
    GCS_LOCK otherLock(&other.m_cs);
    // Grown once, up front, to the capacity the element-wise growth would
    // reach: a failure then leaves both arrays as they were instead of
    // losing the elements not yet moved.
    int64_t needed = int64_t(m_count) + other.m_count;
    if (!GrowTo(needed))
        return false;
    if (other.m_count)
        memcpy(m_array + m_count, other.m_array, size_t(other.m_count) * sizeof(VALUE));
    m_count = int32_t(needed);
    other.Release();
    return true;
}

bool GSARRAY::Sort(GSARRAY_COMPARE compare, void* context, int descending)
{
    RF rf("GSARRAY::Sort");
    GCS_LOCK lock(&m_cs);
    if (!compare) {
        DebugAssert(__FILE__, __LINE__, "GSARRAY::Sort", "compare");
        return false;
    }
    if (m_count < 2)
        return true;
    int levels = 0;
    for (int n = m_count; n > 1; n >>= 1)
        levels += 2;
    ORDER order = {compare, context, descending != 0};
    QuickSort(m_array, size_t(m_count), order, levels);
    return true;
}
