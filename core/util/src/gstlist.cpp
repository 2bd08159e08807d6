// GNODE, GLNKLIST and GSTLIST.
#include "gstlist.h"

#include "debug.h"
#include "platform.h"
#include "rf.h"
#include "snprintf.h"

namespace {

const char GLNKLIST_MODULE[] = "GLNKLIST";
const char GSTLIST_MODULE[] = "GSTLIST";

#define LIST_CHECK(module, condition, text) ((condition) ? (void)0 : DebugAssert(__FILE__, __LINE__, (module), (text)))

void ReportRange(const char* module, int index, int items)
{
    char text[96];
    if (index < 0)
        GSnprintf(text, sizeof text, "index(%ld) < 0 ", (long)index);
    else
        GSnprintf(text, sizeof text, "index(%ld) >= m_items(%ld)", (long)index, (long)items);
    DebugError(__FILE__, __LINE__, module, text);
}

// The lock of a list of one of the two kinds; null for any other.
GCS* LockOf(GLIST* list)
{
    if (GLNKLIST* linked = dynamic_cast<GLNKLIST*>(list))
        return linked->GetLock();
    if (GSTLIST* array = dynamic_cast<GSTLIST*>(list))
        return array->GetLock();
    return nullptr;
}

// The shared body of InList: a node belongs to the list its owner field
// names, read under the list's lock.
bool IsMember(GLIST* list, GCS* lock, GNODE* node, int items)
{
    if (!node || !items)
        return false;
    try {
        try {
            GCS_LOCK hold(lock);
            // No writability probe of the node header: the port layer
            // offers none, so a bad pointer is not caught here.
            return node->GetList() == list;
        }
        catch (...) {
            GTraceCaughtException(__FILE__, __LINE__);
            throw;
        }
    }
    catch (...) {
        return false;
    }
}

// The shared checks of PassTorchTo: a newcomer that exists and is not the
// list itself (clearing it would delete the list's own nodes).
bool CanPassTorchTo(const char* module, GLIST* list, GLIST* newcomer)
{
    if (!newcomer) {
        DebugError(__FILE__, __LINE__, module, "newcomer cannot be null");
        return false;
    }
    if (newcomer == list) {
        DebugAssert(__FILE__, __LINE__, module, "newcomer != this");
        return false;
    }
    return true;
}

}  // namespace

// ------------------------------------------------------------------ GNODE

bool GNODE::IsLessOrEqual(GNODE* other) { return uintptr_t(this) <= uintptr_t(other); }

bool GNODE::IsGreaterOrEqual(GNODE* other) { return uintptr_t(other) <= uintptr_t(this); }

GNODE::~GNODE()
{
    RF rf("GNODE::~GNODE");
    if (m_list)
        m_list->Detach(this);
    m_list = nullptr;
    m_prev = nullptr;
    m_next = nullptr;
}

void GNODE::LeaveList()
{
    if (m_list)
        m_list->Detach(this);
    // Whatever the list answered, the node counts as free from here on.
    m_list = nullptr;
    m_prev = nullptr;
    m_next = nullptr;
}

// --------------------------------------------------------------- GLNKLIST

GLNKLIST::GLNKLIST() : m_items(0), m_first(nullptr), m_cacheIndex(-1), m_cacheNode(nullptr)
{
    RF rf("GLNKLIST::GLNKLIST");
}

GLNKLIST::~GLNKLIST()
{
    RF rf("GLNKLIST::~GLNKLIST");
    Clear();
}

void GLNKLIST::Clear()
{
    RF rf("GLNKLIST::Clear");
    GCS_LOCK lock(&m_cs);
    // The list is empty before the first node goes, so a node's destructor
    // that looks at the list sees no deleted node.
    GNODE* node = m_first;
    m_items = 0;
    m_first = nullptr;
    EmptyCache();
    if (!node)
        return;
    while (node->m_next)
        node = node->m_next;
    while (node) {
        GNODE* previous = node->m_prev;
        node->m_list = nullptr;  // so that its destructor does not call back
        node->m_prev = nullptr;
        node->m_next = nullptr;
        delete node;
        node = previous;
    }
}

// A node being linked in must not carry links, unless it is a member of
// another list: those links are its old list's, and the detach undoes them.
void GLNKLIST::CheckFreeLinks(GNODE* node, const char* nextText, const char* prevText)
{
    if (node->m_list && node->m_list != this)
        return;
    LIST_CHECK(GLNKLIST_MODULE, node->m_next == nullptr, nextText);
    LIST_CHECK(GLNKLIST_MODULE, node->m_prev == nullptr, prevText);
}

int GLNKLIST::AddHead(GNODE* node)
{
    RF rf("GLNKLIST::AddHead");
    GCS_LOCK lock(&m_cs);
    EmptyCache();
    if (!node) {
        DebugError(__FILE__, __LINE__, GLNKLIST_MODULE, "Trying to add null node");
        return 1;
    }
    LIST_CHECK(GLNKLIST_MODULE, !InList(node), "! InList( node )");
    CheckFreeLinks(node, "node->m_next == nullptr", "node->m_prev == nullptr");
    // A member of this list moves to the head rather than being linked twice.
    node->LeaveList();
    EmptyCache();
    node->m_list = this;
    node->m_next = m_first;
    if (m_first)
        m_first->m_prev = node;
    m_first = node;
    ++m_items;
    return 0;
}

int GLNKLIST::AddTail(GNODE* node)
{
    RF rf("GLNKLIST::AddTail");
    GCS_LOCK lock(&m_cs);
    if (!node) {
        DebugError(__FILE__, __LINE__, GLNKLIST_MODULE, "Trying to add null node");
        return 1;
    }
    CheckFreeLinks(node, "node->m_next == nullptr", "node->m_prev == nullptr");
    node->LeaveList();
    node->m_list = this;
    if (!m_first) {
        m_first = node;
    } else {
        GNODE* tail = Lookup(m_items - 1);
        tail->m_next = node;
        node->m_prev = tail;
    }
    ++m_items;
    m_cacheIndex = m_items - 1;
    m_cacheNode = node;
    return 0;
}

int GLNKLIST::Insert(GNODE* atnode, GNODE* inode, bool after)
{
    GCS_LOCK lock(&m_cs);
    if (!atnode || !inode) {
        DebugError(__FILE__, __LINE__, GLNKLIST_MODULE, "atnode and/or inode is null");
        return 1;
    }
    LIST_CHECK(GLNKLIST_MODULE, !InList(inode), "! InList( inode )");
    bool anchored = InList(atnode);
    LIST_CHECK(GLNKLIST_MODULE, anchored, "InList( atnode )");
    CheckFreeLinks(inode, "inode->m_next == nullptr", "inode->m_prev == nullptr");
    // Linking next to a node of another list (or to itself) would corrupt
    // both chains.
    if (!anchored || atnode == inode)
        return 1;
    inode->LeaveList();
    inode->m_list = this;
    if (after) {
        if (m_cacheNode != atnode)
            EmptyCache();
        inode->m_next = atnode->m_next;
        if (inode->m_next)
            inode->m_next->m_prev = inode;
        inode->m_prev = atnode;
        atnode->m_next = inode;
    } else {
        if (m_cacheNode == atnode)
            ++m_cacheIndex;
        else
            EmptyCache();
        inode->m_prev = atnode->m_prev;
        if (inode->m_prev)
            inode->m_prev->m_next = inode;
        else
            m_first = inode;
        inode->m_next = atnode;
        atnode->m_prev = inode;
    }
    ++m_items;
    return 0;
}

int GLNKLIST::InsertBefore(GNODE* atnode, GNODE* inode)
{
    RF rf("GLNKLIST::InsertBefore");
    return Insert(atnode, inode, false);
}

int GLNKLIST::InsertAfter(GNODE* atnode, GNODE* inode)
{
    RF rf("GLNKLIST::InsertAfter");
    return Insert(atnode, inode, true);
}

int GLNKLIST::AddSort(GNODE* node)
{
    RF rf("GLNKLIST::AddSort");
    GCS_LOCK lock(&m_cs);
    EmptyCache();
    if (!node) {
        DebugError(__FILE__, __LINE__, GLNKLIST_MODULE, "Trying to add null node");
        return 1;
    }
    LIST_CHECK(GLNKLIST_MODULE, !InList(node), "! InList( node )");
    CheckFreeLinks(node, "node->m_next == nullptr", "node->m_prev == nullptr");
    node->LeaveList();
    // After every node that is less than or equal: equal keys stay in
    // arrival order.
    for (GNODE* current = m_first; current; current = current->m_next)
        if (!node->IsGreaterOrEqual(current))
            return InsertBefore(current, node);
    return AddTail(node);
}

int GLNKLIST::Remove(GNODE* node)
{
    RF rf("GLNKLIST::Remove");
    GCS_LOCK lock(&m_cs);
    LIST_CHECK(GLNKLIST_MODULE, node, "node");
    bool member = InList(node);
    LIST_CHECK(GLNKLIST_MODULE, member, "InList( node )");
    if (!member)
        return 1;
    node->m_list = nullptr;
    if (m_cacheNode == node) {
        if (m_cacheIndex > 0) {
            --m_cacheIndex;
            m_cacheNode = node->m_prev;
        } else {
            EmptyCache();
        }
    } else if (node == m_first && m_cacheNode) {
        --m_cacheIndex;
    } else {
        EmptyCache();
    }
    if (node->m_prev)
        node->m_prev->m_next = node->m_next;
    else
        m_first = node->m_next;
    if (node->m_next)
        node->m_next->m_prev = node->m_prev;
    --m_items;
    node->m_prev = nullptr;
    node->m_next = nullptr;
    return 0;
}

int GLNKLIST::RemoveIndex(int index)
{
    RF rf("GLNKLIST::RemoveIndex");
    GCS_LOCK lock(&m_cs);
    EmptyCache();
    LIST_CHECK(GLNKLIST_MODULE, index < m_items, "index < m_items");
    return Remove(GetAt(index));
}

GNODE* GLNKLIST::GetAt(int index)
{
    // Index walks inside a locked region need no second trip to the lock.
    if (m_cs.OwnerThreadId() == PortCurrentThreadId())
        return Lookup(index);
    GCS_LOCK lock(&m_cs);
    return Lookup(index);
}

GNODE* GLNKLIST::Lookup(int index)
{
    if (m_cacheNode && index == m_cacheIndex)
        return m_cacheNode;
    if (index >= m_items || index < 0) {
        ReportRange(GLNKLIST_MODULE, index, m_items);
        return nullptr;
    }
    if (index == 0)
        return m_first;
    GNODE* node;
    if (!m_cacheNode || (m_cacheIndex > index && m_cacheIndex - index >= index)) {
        // From the head: no cache, or the head is at least as close.
        node = m_first;
        for (int i = 0; i < index && node; ++i)
            node = node->m_next;
    } else if (m_cacheIndex < index) {
        node = m_cacheNode;
        for (int i = m_cacheIndex; i < index && node; ++i)
            node = node->m_next;
    } else {
        node = m_cacheNode;
        for (int i = m_cacheIndex; i > index && node; --i)
            node = node->m_prev;
    }
    m_cacheIndex = index;
    m_cacheNode = node;
    if (!node)
        EmptyCache();
    return node;
}

bool GLNKLIST::InList(GNODE* node)
{
    RF rf("GLNKLIST::InList");
    return IsMember(this, &m_cs, node, m_items);
}

void GLNKLIST::PassTorchTo(GLIST* newcomer)
{
    RF rf("GLNKLIST::PassTorchTo");
    if (!CanPassTorchTo(GLNKLIST_MODULE, this, newcomer))
        return;
    GCS_LOCK lock(&m_cs);
    GCS_LOCK newcomerLock(LockOf(newcomer));
    newcomer->Clear();
    if (GLNKLIST* other = dynamic_cast<GLNKLIST*>(newcomer)) {
        other->m_items = m_items;
        other->m_first = m_first;
        other->m_cacheIndex = m_cacheIndex;
        other->m_cacheNode = m_cacheNode;
        for (GNODE* node = m_first; node; node = node->m_next)
            node->m_list = other;
        m_items = 0;
        m_first = nullptr;
        EmptyCache();
        return;
    }
    // Another kind of list: the nodes go over one by one, in order.
    while (m_first) {
        GNODE* node = m_first;
        Remove(node);
        if (newcomer->AddTail(node)) {
            AddHead(node);  // refused: it stays ours
            return;
        }
    }
}

void GLNKLIST::Sort(bool descending, GLIST_COMPARE compare, void* context)
{
    RF rf("GLNKLIST::Sort");
    GCS_LOCK lock(&m_cs);
    if (m_items < 2)
        return;

    // Bottom-up merge sort on the m_next chain with four tapes (two in, two
    // out): runs of 1, 2, 4, ... are merged pairwise, taking from the first
    // run on ties, so equal nodes keep their order.  Nothing is allocated.
    struct TAPE {
        GNODE* head;
        GNODE* tail;
        void Put(GNODE* node)
        {
            node->m_next = nullptr;
            if (tail)
                tail->m_next = node;
            else
                head = node;
            tail = node;
        }
        GNODE* Take()
        {
            GNODE* node = head;
            head = node->m_next;
            if (!head)
                tail = nullptr;
            return node;
        }
    };
    auto before = [=](GNODE* a, GNODE* b) {
        if (compare) {
            int result = compare(a, b, context);
            return descending ? result >= 0 : result <= 0;
        }
        return descending ? a->IsGreaterOrEqual(b) : a->IsLessOrEqual(b);
    };

    TAPE in[2] = {{nullptr, nullptr}, {nullptr, nullptr}};
    int side = 0;
    for (GNODE* node = m_first; node;) {
        GNODE* next = node->m_next;
        in[side].Put(node);
        side ^= 1;
        node = next;
    }
    GNODE* sorted = nullptr;
    for (int64_t run = 1;; run *= 2) {
        TAPE out[2] = {{nullptr, nullptr}, {nullptr, nullptr}};
        int target = 0;
        while (in[0].head || in[1].head) {
            int64_t left = run, right = run;
            for (;;) {
                bool first = left > 0 && in[0].head;
                bool second = right > 0 && in[1].head;
                if (!first && !second)
                    break;
                if (first && (!second || before(in[0].head, in[1].head))) {
                    out[target].Put(in[0].Take());
                    --left;
                } else {
                    out[target].Put(in[1].Take());
                    --right;
                }
            }
            target ^= 1;
        }
        if (!out[1].head) {
            sorted = out[0].head;
            break;
        }
        in[0] = out[0];
        in[1] = out[1];
    }

    m_first = sorted;
    GNODE* previous = nullptr;
    for (GNODE* node = sorted; node; node = node->m_next) {
        node->m_prev = previous;
        previous = node;
    }
    EmptyCache();
}

// ---------------------------------------------------------------- GSTLIST

namespace {

// Without a compare function: the nodes' own order, the descending flag as
// the context.
int DefaultNodeOrder(GSARRAY_VALUE a, GSARRAY_VALUE b, void* context)
{
    bool descending = *static_cast<const bool*>(context);
    GNODE* x = reinterpret_cast<GNODE*>(a);
    GNODE* y = reinterpret_cast<GNODE*>(b);
    bool lessOrEqual = x->IsLessOrEqual(y);
    if (lessOrEqual && x->IsGreaterOrEqual(y))
        return 0;
    if (lessOrEqual)
        return descending ? 1 : -1;
    return descending ? -1 : 1;
}

struct NODE_ORDER {
    GLIST_COMPARE compare;
    void* context;
};

int CallerNodeOrder(GSARRAY_VALUE a, GSARRAY_VALUE b, void* context)
{
    const NODE_ORDER* order = static_cast<const NODE_ORDER*>(context);
    return order->compare(reinterpret_cast<GNODE*>(a), reinterpret_cast<GNODE*>(b), order->context);
}

}  // namespace

GSTLIST::GSTLIST() : m_lock(m_nodes.GetLock()) { m_nodes.SetGranularity(GRANULARITY); }

GSTLIST::~GSTLIST() { Clear(); }

void GSTLIST::Clear()
{
    GCS_LOCK lock(m_lock);
    // The list is empty from here on; the nodes go afterwards.
    GSARRAY taken;
    taken.MoveFrom(m_nodes);
    for (int i = 0; i < taken.GetCount(); ++i) {
        GNODE* node = Node(taken.GetAt(i));
        node->m_list = nullptr;
        delete node;
    }
}

int GSTLIST::Place(GNODE* node, int index)
{
    node->m_list = this;
    if (!m_nodes.Insert(Value(node), index)) {
        node->m_list = nullptr;
        return 1;
    }
    return 0;
}

int GSTLIST::Append(GNODE* node) { return AddTail(node); }

int GSTLIST::Detach(GNODE* node)
{
    GCS_LOCK lock(m_lock);
    int index;
    if (!node || node->m_list != this || !m_nodes.Find(Value(node), &index))
        return 1;
    node->m_list = nullptr;
    m_nodes.RemoveIndex(index);
    return 0;
}

int GSTLIST::AddHead(GNODE* node)
{
    if (!node)
        return 1;
    GCS_LOCK lock(m_lock);
    node->LeaveList();
    return Place(node, 0);
}

int GSTLIST::AddTail(GNODE* node)
{
    if (!node)
        return 1;
    GCS_LOCK lock(m_lock);
    // A member of this list moves to the end: the array must never hold a
    // node twice, or Clear would delete it twice.
    node->LeaveList();
    return Place(node, Items());
}

int GSTLIST::InsertAt(GNODE* atnode, GNODE* inode, int offset)
{
    if (!atnode || !inode || atnode == inode)
        return 1;
    GCS_LOCK lock(m_lock);
    int index;
    if (!m_nodes.Find(Value(atnode), &index))
        return 1;
    if (inode->m_list) {
        bool here = inode->m_list == this;
        inode->LeaveList();
        if (here)
            m_nodes.Find(Value(atnode), &index);  // it may have moved down
    }
    return Place(inode, index + offset);
}

int GSTLIST::InsertBefore(GNODE* atnode, GNODE* inode) { return InsertAt(atnode, inode, 0); }

int GSTLIST::InsertAfter(GNODE* atnode, GNODE* inode) { return InsertAt(atnode, inode, 1); }

int GSTLIST::AddSort(GNODE* node)
{
    if (!node)
        return 1;
    GCS_LOCK lock(m_lock);
    node->LeaveList();
    int count = Items();
    for (int i = 0; i < count; ++i)
        if (!node->IsGreaterOrEqual(Node(m_nodes.GetAt(i))))
            return Place(node, i);
    return Place(node, count);
}

int GSTLIST::Remove(GNODE* node)
{
    GCS_LOCK lock(m_lock);
    int index;
    if (!node || !m_nodes.Find(Value(node), &index))
        return 1;
    return RemoveIndex(index);
}

int GSTLIST::RemoveIndex(int index)
{
    GCS_LOCK lock(m_lock);
    if (index < 0 || index >= Items()) {
        m_nodes.RemoveIndex(index);  // reports the bad index, changes nothing
        return 1;
    }
    Node(m_nodes.GetAt(index))->m_list = nullptr;
    m_nodes.RemoveIndex(index);
    return 0;
}

GNODE* GSTLIST::GetAt(int index)
{
    int items = Items();
    if (index < 0 || index >= items) {
        ReportRange(GSTLIST_MODULE, index, items);
        return nullptr;
    }
    return Node(m_nodes.GetAt(index));
}

bool GSTLIST::InList(GNODE* node)
{
    RF rf("GSTLIST::InList");
    return IsMember(this, m_lock, node, Items());
}

void GSTLIST::PassTorchTo(GLIST* newcomer)
{
    if (!CanPassTorchTo(GSTLIST_MODULE, this, newcomer))
        return;
    GCS_LOCK lock(m_lock);
    GCS_LOCK newcomerLock(LockOf(newcomer));
    if (GSTLIST* other = dynamic_cast<GSTLIST*>(newcomer)) {
        int first = other->Items();
        if (!other->m_nodes.AppendFrom(m_nodes))
            return;  // reported; every node stays here
        for (int i = first; i < other->Items(); ++i)
            Node(other->m_nodes.GetAt(i))->m_list = other;
        return;
    }
    // Another kind of list: appended one by one, in order.
    int moved = 0;
    for (; moved < Items(); ++moved) {
        GNODE* node = Node(m_nodes.GetAt(moved));
        node->m_list = nullptr;
        if (newcomer->AddTail(node)) {
            node->m_list = this;  // refused: it stays ours
            break;
        }
    }
    if (moved == Items())
        m_nodes.RemoveAll();
    else
        for (int i = 0; i < moved; ++i)
            m_nodes.RemoveIndex(0);
}

void GSTLIST::Sort(bool descending, GLIST_COMPARE compare, void* context)
{
    GCS_LOCK lock(m_lock);
    if (!compare) {
        m_nodes.Sort(DefaultNodeOrder, &descending, 0);
        return;
    }
    NODE_ORDER order = {compare, context};
    m_nodes.Sort(CallerNodeOrder, &order, descending ? 1 : 0);
}
