// Intrusive lists: the node base GNODE, the abstract list GLIST and its two
// implementations, the doubly linked GLNKLIST with an index cache and the
// array-backed GSTLIST that keeps node pointers in a GSARRAY.
//
// Lists own their nodes: Clear and the destructor delete every member, so
// members must come from new.  A node belongs to at most one list (its
// m_list); linking it into a list first detaches it from the list it is in,
// and deleting a member unlinks it.  Operations answer 0 for success and 1
// for failure, report misuse through the trace log and never throw.
//
// Every operation that changes a list holds its lock.  A node moving between
// lists takes the target's lock, then (in the detach) the source's;
// PassTorchTo takes the source's, then the newcomer's.  Two threads moving
// nodes both ways between the same lists must agree on an order themselves.
#pragma once

#include <stdint.h>

#include "garray.h"
#include "glock.h"

class GNODE;
class GLIST;
class GLNKLIST;
class GSTLIST;

// Compares two nodes with the caller's context: negative, zero or positive.
typedef int (*GLIST_COMPARE)(GNODE* a, GNODE* b, void* context);

class GNODE {
public:
    GNODE() : m_list(nullptr), m_prev(nullptr), m_next(nullptr) {}
    // A copy carries the payload only: it belongs to no list.
    GNODE(const GNODE&) : m_list(nullptr), m_prev(nullptr), m_next(nullptr) {}
    // Assignment leaves the target's membership as it was.
    GNODE& operator=(const GNODE&) { return *this; }

    // The sort order of the lists; by default the node addresses.
    virtual bool IsLessOrEqual(GNODE* other);
    virtual bool IsGreaterOrEqual(GNODE* other);
    // Leaves the list the node is in.
    virtual ~GNODE();

    GLIST* GetList() const { return m_list; }
    // Neighbours in a GLNKLIST; null elsewhere.
    GNODE* GetPrev() const { return m_prev; }
    GNODE* GetNext() const { return m_next; }

private:
    friend class GLNKLIST;
    friend class GSTLIST;

    // Leaves the list the node is in, when it is in one, and clears the
    // links: the node is free afterwards.
    void LeaveList();

    GLIST* m_list;
    GNODE* m_prev;
    GNODE* m_next;
};

// The list interface; the slot order is the same in both implementations.
class GLIST {
public:
    virtual ~GLIST() {}
    // Deletes every node.
    virtual void Clear() = 0;
    virtual int Items() = 0;
    virtual int Append(GNODE* node) = 0;
    // Takes the node out without deleting it: the caller owns it again.
    virtual int Detach(GNODE* node) = 0;
    virtual int InsertBefore(GNODE* atnode, GNODE* inode) = 0;
    virtual int InsertAfter(GNODE* atnode, GNODE* inode) = 0;
    // Without a compare function the nodes' own order.
    virtual void Sort(bool descending, GLIST_COMPARE compare = nullptr, void* context = nullptr) = 0;
    // Inserts after every node that is less than or equal to the new one.
    virtual int AddSort(GNODE* node) = 0;
    virtual int AddHead(GNODE* node) = 0;
    virtual int AddTail(GNODE* node) = 0;
    virtual int Remove(GNODE* node) = 0;
    virtual int RemoveIndex(int index) = 0;
    // Null for an index outside the list.
    virtual GNODE* GetAt(int index) = 0;
    virtual bool InList(GNODE* node) = 0;
    // Moves every node to the newcomer (see each implementation).
    virtual void PassTorchTo(GLIST* newcomer) = 0;
};

// Doubly linked list.  There is no tail pointer: the tail is found through
// the index cache, which AddTail leaves on the new tail, so appending and
// walking forward by index cost one step each.
class GLNKLIST : public GLIST {
public:
    GLNKLIST();
    ~GLNKLIST() override;

    GLNKLIST(const GLNKLIST&) = delete;
    GLNKLIST& operator=(const GLNKLIST&) = delete;

    void Clear() override;
    int Items() override { return m_items; }
    int Append(GNODE* node) override { return AddTail(node); }
    int Detach(GNODE* node) override { return Remove(node); }
    int InsertBefore(GNODE* atnode, GNODE* inode) override;
    int InsertAfter(GNODE* atnode, GNODE* inode) override;
    // Stable, allocation-free merge sort of the chain.
    void Sort(bool descending, GLIST_COMPARE compare = nullptr, void* context = nullptr) override;
    int AddSort(GNODE* node) override;
    int AddHead(GNODE* node) override;
    int AddTail(GNODE* node) override;
    int Remove(GNODE* node) override;
    int RemoveIndex(int index) override;
    // Takes the lock only when the calling thread does not hold it already.
    GNODE* GetAt(int index) override;
    bool InList(GNODE* node) override;
    // The newcomer's own nodes are deleted; it receives this list's nodes
    // and this list is left empty.
    void PassTorchTo(GLIST* newcomer) override;

    // The list's lock, for callers that hold it across several operations.
    GCS* GetLock() { return &m_cs; }

private:
    // Without locking.
    GNODE* Lookup(int index);
    void EmptyCache()
    {
        m_cacheIndex = -1;
        m_cacheNode = nullptr;
    }
    int Insert(GNODE* atnode, GNODE* inode, bool after);
    void CheckFreeLinks(GNODE* node, const char* nextText, const char* prevText);

    int32_t m_items;
    GNODE* m_first;
    int32_t m_cacheIndex;
    GNODE* m_cacheNode;
    GCS m_cs;
};

// Array-backed list: node pointers in list order in a GSARRAY, whose lock is
// the list's lock.  GetAt and Items read without the lock.
class GSTLIST : public GLIST {
public:
    enum { GRANULARITY = 1024 };

    GSTLIST();
    ~GSTLIST() override;

    GSTLIST(const GSTLIST&) = delete;
    GSTLIST& operator=(const GSTLIST&) = delete;

    void Clear() override;
    int Items() override { return m_nodes.GetCount(); }
    int Append(GNODE* node) override;
    int Detach(GNODE* node) override;
    int InsertBefore(GNODE* atnode, GNODE* inode) override;
    int InsertAfter(GNODE* atnode, GNODE* inode) override;
    // Through GSARRAY::Sort: not stable.
    void Sort(bool descending, GLIST_COMPARE compare = nullptr, void* context = nullptr) override;
    int AddSort(GNODE* node) override;
    int AddHead(GNODE* node) override;
    int AddTail(GNODE* node) override;
    int Remove(GNODE* node) override;
    int RemoveIndex(int index) override;
    GNODE* GetAt(int index) override;
    bool InList(GNODE* node) override;
    // This list's nodes go after the newcomer's own; this list is left empty.
    void PassTorchTo(GLIST* newcomer) override;

    // Room for items nodes in all, so that appending a known number of them
    // grows the storage once; false when it cannot be had.
    bool Reserve(int items) { return m_nodes.Reserve(items); }

    GCS* GetLock() { return m_lock; }

private:
    static GNODE* Node(GSARRAY_VALUE value) { return reinterpret_cast<GNODE*>(value); }
    static GSARRAY_VALUE Value(GNODE* node) { return reinterpret_cast<GSARRAY_VALUE>(node); }
    // Links node (out of any list) in at index: sets m_list and stores it.
    int Place(GNODE* node, int index);
    int InsertAt(GNODE* atnode, GNODE* inode, int offset);

    GSARRAY m_nodes;
    GCS* m_lock;
};
