// GSARRAY: a lock-protected dynamic array of values that grows in whole
// steps of its granularity and sorts itself in place with a caller's
// comparison.  It is the storage behind GSTLIST, which keeps node pointers
// in it and borrows its lock.
//
// Every operation except GetAt, SetAt and GetCount holds the array's GCS;
// those three read without it and rely on the caller holding the lock or on
// no concurrent change.  Misuse (a bad index, a late granularity) is
// reported with DebugAssert and changes nothing; nothing here throws.
#pragma once

#include <stdint.h>

#include "glock.h"

// The element type, kept here alone.  The reference layout (the 32-bit
// Windows build) stores 32-bit values; the elements are node pointers in
// practice, so on a 64-bit build they must be pointer-wide.  uintptr_t is
// both: 32 bits on i686, 64 bits on x86-64.
typedef uintptr_t GSARRAY_VALUE;

// Receives two element values and the caller's context; returns a negative,
// zero or positive int in the usual sense.
typedef int (*GSARRAY_COMPARE)(GSARRAY_VALUE a, GSARRAY_VALUE b, void* context);

class GSARRAY {
public:
    enum { DEFAULT_GRANULARITY = 16 };

    GSARRAY();
    virtual ~GSARRAY();

    // Called by RemoveIndex while the element is still in place, before it
    // goes; the base version does nothing.
    virtual void OnRemoveIndex(int index);

    GSARRAY(const GSARRAY&) = delete;
    GSARRAY& operator=(const GSARRAY&) = delete;

    // Only while nothing is allocated; 0 (and a negative step, which would
    // break the growth rule) is refused.
    void SetGranularity(int granularity);
    int GetGranularity() const { return m_granularity; }
    // Capacity in elements.
    int GetAllocated() const { return m_allocated; }
    // Room for at least count elements, in whole granularity steps, so that
    // a known number of insertions grows the storage once instead of once a
    // step.  False, after a report, when the storage cannot grow; the array
    // is then unchanged.
    bool Reserve(int count);

    // The insertions return false, after a report, only when the storage
    // cannot grow (or a bad index for Insert); the array is then unchanged.
    bool AddHead(GSARRAY_VALUE value);
    bool AddTail(GSARRAY_VALUE value);
    bool Insert(GSARRAY_VALUE value, int index);

    // The lowest index holding an equal value; index is -1 when none does.
    bool Find(GSARRAY_VALUE value, int* index);

    // No lock and no range test: the index must be valid.
    GSARRAY_VALUE GetAt(int index) const { return m_array[index]; }
    void SetAt(int index, GSARRAY_VALUE value) { m_array[index] = value; }
    int GetCount() const { return m_count; }

    void RemoveIndex(int index);
    // Count and capacity 0, storage freed.
    void RemoveAll();

    // Locks this array, then the other.  This array drops its elements and
    // takes the other's storage, count, capacity and granularity; the other
    // keeps its granularity and is left without storage.
    void MoveFrom(GSARRAY& other);
    // Locks this array, then the other.  Appends every element of the other
    // and leaves it without storage.  False, with both arrays unchanged,
    // when this array cannot grow enough.
    bool AppendFrom(GSARRAY& other);

    // Sorts in place with compare (every result's sign reversed when
    // descending is 1); allocates nothing, not stable.  False only for a
    // null compare function.
    bool Sort(GSARRAY_COMPARE compare, void* context, int descending);

    GCS* GetLock() { return &m_cs; }

private:
    // Makes a free slot at index (0 ... m_count): grows by the rule when the
    // storage is full and moves the elements from index one place up.
    bool MakeRoom(int index);
    // Storage for at least needed elements, in whole granularity steps,
    // without locking; false, after a report, when it cannot be had.
    bool GrowTo(int64_t needed);
    // Frees the storage without locking.
    void Release();

    int32_t m_allocated;
    int32_t m_count;
    GSARRAY_VALUE* m_array;
    int32_t m_granularity;
    GCS m_cs;
};
