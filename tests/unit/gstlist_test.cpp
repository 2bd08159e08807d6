// The intrusive lists: both implementations against a std::vector model
// over long random operation sequences, the shared contract (ownership,
// the detach protocol, insertion points, AddSort, PassTorchTo), then what
// each does alone: GLNKLIST's reports, assertions, index cache and stable
// merge sort; GSTLIST's array sort and quiet refusals.
#include "gstlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "alloc_count.h"
#include "trace_capture.h"

namespace {

// ------------------------------------------------------------- nodes

// A keyed node that counts the live ones, so that leaks and double
// deletions of the lists' own nodes show.
struct ITEM : GNODE {
    // Counts the ITEMs alive right now. SetUp resets it and TearDown expects 0, so a node the
    // lists leak or delete twice shows up. It is atomic because ConcurrentUseKeepsEveryNodeOnce
    // creates nodes on four threads at once.
    static std::atomic<int> s_alive;  // nodes are made on several threads
    // The sort key. The keys are kept small, such as 0 to 19 or 0 to 6, so that equal keys are
    // common.
    int key;
    // The order of creation. The tests read it back to tell nodes with equal keys apart, which is
    // how they check that a sort is stable.
    int serial;
    ITEM(int k, int s = 0) : key(k), serial(s) { ++s_alive; }
    // The GNODE part is built from the other node, yet ANodeCopyBelongsToNoList expects the copy
    // to belong to no list. The copy is a live node of its own, so it is counted here and
    // uncounted again by the destructor.
    ITEM(const ITEM& other) : GNODE(other), key(other.key), serial(other.serial) { ++s_alive; }
    // ANodeCopyBelongsToNoList expects the node assigned to keep its own list membership.
    ITEM& operator=(const ITEM& other) = default;
    ~ITEM() override { --s_alive; }
    // These two give the node order that Sort(descending) and AddSort use when no compare function
    // is passed: by key. PLAIN keeps the default rule. Both casts assume that every node compared
    // is an ITEM.
    bool IsLessOrEqual(GNODE* other) override { return key <= static_cast<ITEM*>(other)->key; }
    bool IsGreaterOrEqual(GNODE* other) override { return key >= static_cast<ITEM*>(other)->key; }
};
// Starts at 0; each fixture's SetUp sets it to 0 again.
std::atomic<int> ITEM::s_alive{0};

// Orders by the default rule: the node addresses.
struct PLAIN : GNODE {};

// A three-way compare function for Sort that returns -1, 0 or 1. The void* context is ignored.
int ByKey(GNODE* a, GNODE* b, void*)
{
    int x = static_cast<ITEM*>(a)->key, y = static_cast<ITEM*>(b)->key;
    return x < y ? -1 : x > y ? 1 : 0;
}
// Calls every pair equal, so a stable sort must leave the order exactly as it was.
int AllEqual(GNODE*, GNODE*, void*) { return 0; }
// The context points to the modulus. The function returns the difference of the two remainders.
// With m = 5, comparing 14 and 3 gives 4 - 3 = 1, so 14 sorts after 3.
int ByKeyModulo(GNODE* a, GNODE* b, void* context)
{
    int m = *static_cast<int*>(context);
    return static_cast<ITEM*>(a)->key % m - static_cast<ITEM*>(b)->key % m;
}

// Reads the list through GetAt one index at a time, so each snapshot also walks the linked list's
// index cache.
template <class LIST>
std::vector<GNODE*> Nodes(LIST& list)
{
    std::vector<GNODE*> nodes;
    for (int i = 0; i < list.Items(); ++i)
        nodes.push_back(list.GetAt(i));
    return nodes;
}

// The keys in list order. It assumes that every node is an ITEM.
template <class LIST>
std::vector<int> Keys(LIST& list)
{
    std::vector<int> keys;
    for (int i = 0; i < list.Items(); ++i)
        keys.push_back(static_cast<ITEM*>(list.GetAt(i))->key);
    return keys;
}

// The serials in list order. AddSort's tests use it to show where equal keys landed.
template <class LIST>
std::vector<int> Serials(LIST& list)
{
    std::vector<int> serials;
    for (int i = 0; i < list.Items(); ++i)
        serials.push_back(static_cast<ITEM*>(list.GetAt(i))->serial);
    return serials;
}

// Reports of every test are captured as events.
class ListTest : public TraceSinks {
protected:
    // Event capture starts right after the base set-up, so every report made during the test is
    // counted.
    void SetUp() override
    {
        TraceSinks::SetUp();
        CaptureEvents();
        // Starts each test from zero, whatever earlier tests left behind.
        ITEM::s_alive = 0;
    }
    // The count is checked before the base tear-down, while the test's failures can still be
    // reported.
    void TearDown() override
    {
        EXPECT_EQ(ITEM::s_alive, 0) << "nodes leaked or deleted twice";
        TraceSinks::TearDown();
    }
    // Counts the captured reports that have the given code and module. An assertion's message must
    // only begin with "TEXT:'expression'", so text that follows it is allowed. Any other report
    // must match its message in full. For example, "node" matches "TEXT:'node'..." but not
    // "TEXT:'node->m_next == nullptr'", because the quote must come straight after the expression.
    static int Reported(long code, const std::string& module, const std::string& message)
    {
        int count = 0;
        for (const CAPTURED_EVENT& event : Events())
            if (event.code == code && event.module == module &&
                (code == TRACE_ASSERT ? event.message.rfind("TEXT:'" + message + "'", 0) == 0
                                      : event.message == message))
                ++count;
        return count;
    }
    static int Asserted(const std::string& module, const std::string& expression)
    {
        return Reported(TRACE_ASSERT, module, expression);
    }
    static int Errors(const std::string& module, const std::string& message)
    {
        return Reported(TRACE_ERROR, module, message);
    }
};

// -------------------------------------------- the model of both lists

template <class LIST>
struct TRAITS;
// The linked list sorts stably. PassTorchTo replaces the newcomer's contents, deleting its old
// nodes, as LinkedPassTorchToReplacesTheNewcomersNodes shows. Its reports come from module
// "GLNKLIST".
template <>
struct TRAITS<GLNKLIST> {
    static constexpr bool stableSort = true;
    static constexpr bool passClearsNewcomer = true;
    static constexpr const char* module = "GLNKLIST";
};
// The array list may reorder equal keys, and its PassTorchTo appends to the newcomer's nodes.
template <>
struct TRAITS<GSTLIST> {
    static constexpr bool stableSort = false;
    static constexpr bool passClearsNewcomer = false;
    static constexpr const char* module = "GSTLIST";
};

// A typed fixture, so the model test and the contract tests run once for each list type.
template <class LIST>
class BothLists : public ListTest {
protected:
    // Everything a list must show: its count, every node by index (in an
    // order that exercises the index cache), each node's owner, and for the
    // linked list the two link chains.
    static void ExpectMatches(LIST& list, const std::vector<ITEM*>& model, std::mt19937& random)
    {
        // The count is compared first, so that every index looked up below exists in the model. A
        // failed ASSERT only leaves this helper, which is why the caller wraps it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(list.Items(), int(model.size()));
        std::vector<int> order(model.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = int(i);
        // Indexes are read forward, backward or shuffled, so each lookup starts from a different
        // cache position.
        switch (random() % 3) {
        case 0: break;
        case 1: std::reverse(order.begin(), order.end()); break;
        default: std::shuffle(order.begin(), order.end(), random);
        }
        for (int i : order)
            ASSERT_EQ(list.GetAt(i), model[size_t(i)]) << "index " << i;
        // The model must agree with each node's own idea of which list owns it.
        for (ITEM* item : model) {
            ASSERT_EQ(item->GetList(), &list);
            ASSERT_TRUE(list.InList(item));
        }
        // Only the linked list keeps a prev/next chain. Both ends are checked: the head's prev and
        // the tail's next are null.
        if (std::is_same<LIST, GLNKLIST>::value)
            for (size_t i = 0; i < model.size(); ++i) {
                ASSERT_EQ(model[i]->GetPrev(), i ? model[i - 1] : nullptr) << i;
                ASSERT_EQ(model[i]->GetNext(), i + 1 < model.size() ? model[i + 1] : nullptr) << i;
            }
    }
};

// The two implementations that run every TYPED_TEST below.
typedef testing::Types<GLNKLIST, GSTLIST> LIST_TYPES;
TYPED_TEST_SUITE(BothLists, LIST_TYPES);

TYPED_TEST(BothLists, LongRandomSequencesMatchAVectorModel)
{
    typedef TypeParam LIST;
    // Six fixed seeds, so a failure can be reproduced by its seed and step.
    for (unsigned seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 random(seed);
        // Two lists, so that nodes can move between lists (operations 9 and 14) as well as within
        // one.
        LIST lists[2];
        std::vector<ITEM*> models[2];
        int serial = 0;
        // Picks a random member. Each caller checks first that the model is not empty.
        auto pick = [&](const std::vector<ITEM*>& model) { return model[random() % model.size()]; };
        // The model index of a node. It assumes the node is in the model.
        auto indexOf = [](const std::vector<ITEM*>& model, ITEM* item) {
            return size_t(std::find(model.begin(), model.end(), item) - model.begin());
        };
        for (int step = 0; step < 1500; ++step) {
            int which = int(random() % 2);
            LIST& list = lists[which];
            std::vector<ITEM*>& model = models[which];
            LIST& other = lists[1 - which];
            std::vector<ITEM*>& otherModel = models[1 - which];
            // A new node is made on every step, and used records whether the list took it. If not,
            // it is deleted after the switch, so s_alive stays exact.
            ITEM* fresh = new ITEM(int(random() % 20), serial++);
            bool used = true;
            // 17 operations, 0 to 16.
            int op = int(random() % 17);
            SCOPED_TRACE(testing::Message() << "step " << step << ", operation " << op);
            switch (op) {
            case 0:
                ASSERT_EQ(list.AddHead(fresh), 0);
                model.insert(model.begin(), fresh);
                break;
            case 1:
                ASSERT_EQ(list.AddTail(fresh), 0);
                model.push_back(fresh);
                break;
            case 2:
                ASSERT_EQ(list.Append(fresh), 0);
                model.push_back(fresh);
                break;
            case 3:
            case 4:
                // Both inserts need an anchor. With an empty list the new node is not used.
                if (model.empty()) {
                    used = false;
                    break;
                }
                {
                    ITEM* at = pick(model);
                    // After inserts one place further on. An anchor at model index 2 gives index 2
                    // for before and 3 for after.
                    size_t index = indexOf(model, at) + (op == 4 ? 1 : 0);
                    ASSERT_EQ(op == 3 ? list.InsertBefore(at, fresh) : list.InsertAfter(at, fresh), 0);
                    model.insert(model.begin() + long(index), fresh);
                }
                break;
            case 5: {
                // The model copies AddSort's rule: scan from the head and stop at the first key
                // larger than the new one. The list need not be sorted. With keys 3, 7, 2 and a
                // new key of 5, the node goes between 3 and 7.
                ASSERT_EQ(list.AddSort(fresh), 0);
                size_t index = 0;
                while (index < model.size() && fresh->key >= model[index]->key)
                    ++index;
                model.insert(model.begin() + long(index), fresh);
                break;
            }
            case 6:  // remove and delete
                // The new node is not used. The node taken off the list is deleted by the test, so
                // Remove must leave it alive and owned by no list.
                used = false;
                if (!model.empty()) {
                    ITEM* gone = pick(model);
                    ASSERT_EQ(list.Remove(gone), 0);
                    ASSERT_EQ(gone->GetList(), nullptr);
                    model.erase(model.begin() + long(indexOf(model, gone)));
                    delete gone;
                }
                break;
            case 7:  // remove by index, then delete
                used = false;
                if (!model.empty()) {
                    size_t index = random() % model.size();
                    ITEM* gone = model[index];
                    // RemoveIndex also hands the node back undeleted: the test deletes it, and
                    // s_alive would catch a second deletion.
                    ASSERT_EQ(list.RemoveIndex(int(index)), 0);
                    model.erase(model.begin() + long(index));
                    delete gone;
                }
                break;
            case 8:  // a member deleted directly leaves its list
                used = false;
                if (!model.empty()) {
                    ITEM* gone = pick(model);
                    // No list call: the node's destructor alone must take it off the list.
                    model.erase(model.begin() + long(indexOf(model, gone)));
                    delete gone;
                }
                break;
            case 9:  // adding a member of the other list moves it
                used = false;
                if (!otherModel.empty()) {
                    ITEM* moving = pick(otherModel);
                    // Taken out of the other model first, because AddTail or AddHead pulls it out
                    // of the other list.
                    otherModel.erase(otherModel.begin() + long(indexOf(otherModel, moving)));
                    if (random() % 2) {
                        ASSERT_EQ(list.AddTail(moving), 0);
                        model.push_back(moving);
                    } else {
                        ASSERT_EQ(list.AddHead(moving), 0);
                        model.insert(model.begin(), moving);
                    }
                }
                break;
            case 10:  // Detach hands the node back
                used = false;
                if (!model.empty()) {
                    ITEM* gone = pick(model);
                    ASSERT_EQ(list.Detach(gone), 0);
                    model.erase(model.begin() + long(indexOf(model, gone)));
                    // A second Detach returns 1, since the node is no longer a member.
                    ASSERT_EQ(list.Detach(gone), 1);
                    delete gone;
                }
                break;
            case 11: {  // sort by key, either way
                used = false;
                bool descending = random() % 2;
                // Covers both the node's own order and an explicit compare function.
                bool withFunction = random() % 2;
                if (withFunction)
                    list.Sort(descending, ByKey, nullptr);
                else
                    list.Sort(descending);
                // A strict comparator, as std::stable_sort and std::is_sorted need.
                auto order = [descending](ITEM* a, ITEM* b) { return descending ? a->key > b->key : a->key < b->key; };
                // For a stable list the model can be sorted the same way and compared node for
                // node.
                if (TRAITS<LIST>::stableSort) {
                    std::stable_sort(model.begin(), model.end(), order);
                } else {
                    // Equal keys may come in any order: the list's order is
                    // taken once the keys and the node set are right.
                    std::vector<ITEM*> actual;
                    for (int i = 0; i < list.Items(); ++i)
                        actual.push_back(static_cast<ITEM*>(list.GetAt(i)));
                    ASSERT_TRUE(std::is_sorted(actual.begin(), actual.end(), order));
                    std::vector<ITEM*> a = actual, b = model;
                    std::sort(a.begin(), a.end());
                    std::sort(b.begin(), b.end());
                    ASSERT_EQ(a, b);
                    model = actual;
                }
                break;
            }
            case 12:  // a lookup moves the linked list's cache
                used = false;
                // Only moves the linked list's cache; the model does not change.
                if (!model.empty()) {
                    size_t index = random() % model.size();
                    ASSERT_EQ(list.GetAt(int(index)), model[index]);
                }
                break;
            case 13:  // re-adding a member moves it within its own list
                used = false;
                if (!model.empty()) {
                    ITEM* moving = pick(model);
                    model.erase(model.begin() + long(indexOf(model, moving)));
                    // AddTail on a node that is already a member moves it to the end of its own
                    // list.
                    ASSERT_EQ(list.AddTail(moving), 0);
                    model.push_back(moving);
                }
                break;
            case 14:  // everything to the other list
                used = false;
                // Only one step in four actually passes everything, so the lists get a chance to
                // grow.
                if (random() % 4 == 0) {
                    list.PassTorchTo(&other);
                    // For the linked list, the newcomer's old nodes are deleted and so vanish from
                    // its model. For the array list, they stay in front of the arriving nodes.
                    if (TRAITS<LIST>::passClearsNewcomer) {
                        otherModel = model;
                    } else {
                        otherModel.insert(otherModel.end(), model.begin(), model.end());
                    }
                    model.clear();
                }
                break;
            case 15:
                used = false;
                // Clear deletes the nodes, so the model is simply emptied. It runs rarely, so the
                // lists can grow.
                if (random() % 8 == 0) {
                    list.Clear();
                    model.clear();
                }
                break;
            case 16:  // insert next to a node of the same list that moves
                if (model.size() < 2) {
                    used = false;
                    break;
                }
                {
                    ITEM* at = pick(model);
                    ITEM* moving = pick(model);
                    // A node cannot be placed after itself, so such a pick is skipped.
                    if (at == moving) {
                        used = false;
                        break;
                    }
                    model.erase(model.begin() + long(indexOf(model, moving)));
                    // at's index is looked up after the erase, because the erase may have shifted
                    // it. With a, b, c, d, at = d and moving = b: erasing b gives a, c, d, so d is
                    // at 2, and b goes in at 3, giving a, c, d, b.
                    model.insert(model.begin() + long(indexOf(model, at)) + 1, moving);
                    ASSERT_EQ(list.InsertAfter(at, moving), 0);
                    // The step moved an existing node, so the new one was not used.
                    used = false;
                }
                break;
            }
            // Deleted only when no list holds it; a node a list took belongs to that list.
            if (!used)
                delete fresh;
            for (int l = 0; l < 2; ++l)
                ASSERT_NO_FATAL_FAILURE(this->ExpectMatches(lists[l], models[l], random)) << "list " << l;
        }
        // Every live node is in exactly one of the two lists.
        EXPECT_EQ(ITEM::s_alive, int(models[0].size() + models[1].size()));
    }
    // The lists are destroyed at the end of each seed's loop body, and they delete their remaining
    // nodes.
    EXPECT_EQ(ITEM::s_alive, 0) << "the lists delete their nodes";
}

TYPED_TEST(BothLists, AddingAMemberOfAnotherListMovesIt)
{
    TypeParam first, second;
    ITEM* a = new ITEM(1);
    ITEM* b = new ITEM(2);
    first.AddTail(a);
    first.AddTail(b);
    // AddHead on a member of the first list moves it and returns 0.
    EXPECT_EQ(second.AddHead(a), 0);
    EXPECT_EQ(first.Items(), 1);
    EXPECT_EQ(second.Items(), 1);
    EXPECT_EQ(a->GetList(), &second);
    EXPECT_FALSE(first.InList(a));
    EXPECT_TRUE(second.InList(a));
    EXPECT_EQ(first.GetAt(0), b);
    // Its links were its old list's: moving it is no misuse.
    EXPECT_TRUE(this->Events().empty());
}

TYPED_TEST(BothLists, HeadAndTailInsertionPoints)
{
    TypeParam list;
    ITEM* only = new ITEM(0);
    EXPECT_EQ(list.AddHead(only), 0);
    EXPECT_EQ(list.GetAt(0), only);
    ITEM* head = new ITEM(1);
    ITEM* tail = new ITEM(2);
    EXPECT_EQ(list.InsertBefore(only, head), 0);
    EXPECT_EQ(list.InsertAfter(only, tail), 0);
    EXPECT_EQ(Nodes(list), (std::vector<GNODE*>{head, only, tail}));
    EXPECT_TRUE(this->Events().empty());
}

// Each refused insert returns 1 and changes nothing. The refusals are: an anchor in another list,
// a node put next to itself, a null anchor and a null node. fresh stays owned by no list, so the
// test deletes it.
TYPED_TEST(BothLists, InsertingNextToANodeOfAnotherListIsRefused)
{
    TypeParam list, other;
    ITEM* mine = new ITEM(1);
    ITEM* theirs = new ITEM(2);
    ITEM* fresh = new ITEM(3);
    list.AddTail(mine);
    other.AddTail(theirs);
    EXPECT_EQ(list.InsertBefore(theirs, fresh), 1);
    EXPECT_EQ(list.InsertAfter(theirs, fresh), 1);
    EXPECT_EQ(list.InsertAfter(mine, mine), 1);
    EXPECT_EQ(list.InsertBefore(nullptr, fresh), 1);
    EXPECT_EQ(list.InsertAfter(mine, nullptr), 1);
    EXPECT_EQ(Nodes(list), (std::vector<GNODE*>{mine}));
    EXPECT_EQ(Nodes(other), (std::vector<GNODE*>{theirs}));
    EXPECT_EQ(fresh->GetList(), nullptr);
    delete fresh;
}

TYPED_TEST(BothLists, RemoveOfAForeignOrNullNodeChangesNothing)
{
    TypeParam list, other;
    ITEM* mine = new ITEM(1);
    ITEM* theirs = new ITEM(2);
    // A stack node that never joins a list. It is destroyed at scope end like any other node.
    ITEM loose(3);
    list.AddTail(mine);
    other.AddTail(theirs);
    EXPECT_EQ(list.Remove(theirs), 1);
    EXPECT_EQ(list.Remove(&loose), 1);
    EXPECT_EQ(list.Remove(nullptr), 1);
    EXPECT_EQ(list.Detach(theirs), 1);
    EXPECT_EQ(list.Items(), 1);
    EXPECT_EQ(other.Items(), 1);
    EXPECT_EQ(theirs->GetList(), &other);
}

TYPED_TEST(BothLists, NullNodesAreRefused)
{
    TypeParam list;
    // Each null add returns 1. The linked list also reports them, as LinkedNullNodesAreReported
    // counts.
    EXPECT_EQ(list.AddHead(nullptr), 1);
    EXPECT_EQ(list.AddTail(nullptr), 1);
    EXPECT_EQ(list.Append(nullptr), 1);
    EXPECT_EQ(list.AddSort(nullptr), 1);
    EXPECT_EQ(list.Items(), 0);
    EXPECT_FALSE(list.InList(nullptr));
}

TYPED_TEST(BothLists, GetAtOutsideTheListIsNull)
{
    TypeParam list;
    for (int i = 0; i < 5; ++i)
        list.AddTail(new ITEM(i));
    // Both ends just outside the range return null.
    EXPECT_EQ(list.GetAt(-1), nullptr);
    EXPECT_EQ(list.GetAt(5), nullptr);
    EXPECT_EQ(list.GetAt(4), list.GetAt(4));
}

TYPED_TEST(BothLists, DeletingAMemberUnlinksIt)
{
    TypeParam list;
    ITEM* a = new ITEM(1);
    ITEM* b = new ITEM(2);
    ITEM* c = new ITEM(3);
    list.AddTail(a);
    list.AddTail(b);
    list.AddTail(c);
    // Deleting b from the middle must join a and c directly.
    delete b;
    EXPECT_EQ(list.Items(), 2);
    EXPECT_EQ(Nodes(list), (std::vector<GNODE*>{a, c}));
    delete a;
    delete c;
    EXPECT_EQ(list.Items(), 0);
}

TYPED_TEST(BothLists, ClearDeletesEveryNodeWithoutCallBacks)
{
    TypeParam list;
    for (int i = 0; i < 100; ++i)
        list.AddTail(new ITEM(i));
    // Clear deletes every node, so s_alive drops to 0.
    list.Clear();
    EXPECT_EQ(ITEM::s_alive, 0);
    EXPECT_EQ(list.Items(), 0);
    // The lookup on the empty list is the one report that the count below expects.
    EXPECT_EQ(list.GetAt(0), nullptr);
    list.AddTail(new ITEM(5));  // usable afterwards
    EXPECT_EQ(Keys(list), (std::vector<int>{5}));
    EXPECT_EQ(this->Errors(TRAITS<TypeParam>::module, "index(0) >= m_items(0)"), 1);
}

TYPED_TEST(BothLists, AddSortKeepsEqualKeysInArrivalOrder)
{
    TypeParam list;
    // Each node goes after the equal keys already present. Key 3 arrives with serials 0, 2 and 5,
    // so those stay in that order. Key 1 arrives as 1 and 4, key 2 as 3 and 7, and key 0 only as
    // 6.
    const int keys[] = {3, 1, 3, 2, 1, 3, 0, 2};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(list.AddSort(new ITEM(keys[i], i)), 0);
    EXPECT_EQ(Keys(list), (std::vector<int>{0, 1, 1, 2, 2, 3, 3, 3}));
    EXPECT_EQ(Serials(list), (std::vector<int>{6, 1, 4, 3, 7, 0, 2, 5}));
}

TYPED_TEST(BothLists, DefaultNodeOrderIsTheAddress)
{
    std::vector<PLAIN*> plain;
    for (int i = 0; i < 12; ++i)
        plain.push_back(new PLAIN);
    TypeParam sorted, added;
    for (PLAIN* node : plain)
        sorted.AddHead(node);
    sorted.Sort(false);
    std::vector<GNODE*> expected(plain.begin(), plain.end());
    // The default node order is by address.
    std::sort(expected.begin(), expected.end(), [](GNODE* a, GNODE* b) { return uintptr_t(a) < uintptr_t(b); });
    EXPECT_EQ(Nodes(sorted), expected);
    sorted.Sort(true);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(Nodes(sorted), expected);

    // AddSort by the same rule ends in address order too.
    for (PLAIN* node : plain)
        added.AddSort(node);  // each moves over from the sorted list
    // Undoes the reverse above, back to ascending address order.
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(Nodes(added), expected);
    EXPECT_EQ(sorted.Items(), 0);
}

TYPED_TEST(BothLists, PassTorchToSelfOrNullMovesNothing)
{
    TypeParam list;
    list.AddTail(new ITEM(1));
    // Passing to the list itself keeps its one node and deletes nothing.
    list.PassTorchTo(&list);
    list.PassTorchTo(nullptr);
    EXPECT_EQ(Keys(list), (std::vector<int>{1}));
    EXPECT_EQ(ITEM::s_alive, 1);
}

TYPED_TEST(BothLists, ANodeCopyBelongsToNoList)
{
    TypeParam list;
    ITEM* original = new ITEM(4);
    list.AddTail(original);
    // The copy is counted in s_alive and destroyed at scope end.
    ITEM copy(*original);
    EXPECT_EQ(copy.GetList(), nullptr);
    EXPECT_FALSE(list.InList(&copy));
    *original = copy;  // assignment keeps the target's membership
    EXPECT_EQ(original->GetList(), &list);
}

// Threads adding and removing on one list, and moving nodes from it to a
// second one: no node is lost, none is in two lists.
TYPED_TEST(BothLists, ConcurrentUseKeepsEveryNodeOnce)
{
    TypeParam source, target;
    const int threads = 4, each = 500;
    std::vector<std::thread> workers;
    // Four threads each add 500 nodes. Every third step also moves the head of source to target.
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                source.AddTail(new ITEM(t, i));
                if (i % 3 == 0) {
                    // The source lock is held over the Items check, GetAt(0) and the move, so no
                    // other thread can empty or change the head in between.
                    GCS_LOCK lock(source.GetLock());
                    if (source.Items())
                        target.AddTail(source.GetAt(0));  // target lock inside source lock: one order for all
                }
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    // Moves must neither lose nor duplicate a node.
    EXPECT_EQ(source.Items() + target.Items(), threads * each);
    EXPECT_EQ(ITEM::s_alive, threads * each);
    for (GNODE* node : Nodes(source))
        EXPECT_EQ(node->GetList(), &source);
    for (GNODE* node : Nodes(target))
        EXPECT_EQ(node->GetList(), &target);
}

// ------------------------------------------------------ PassTorchTo

TEST_F(ListTest, LinkedPassTorchToReplacesTheNewcomersNodes)
{
    GLNKLIST from, to;
    ITEM* a = new ITEM(1);
    ITEM* b = new ITEM(2);
    from.AddTail(a);
    from.AddTail(b);
    // The newcomer's own nodes, which PassTorchTo is expected to delete.
    to.AddTail(new ITEM(8));
    to.AddTail(new ITEM(9));
    // Leaves the cache on index 1 before the pass. Lookups on both lists afterwards must not use
    // it wrongly.
    from.GetAt(1);  // a cache that travels along
    from.PassTorchTo(&to);
    EXPECT_EQ(ITEM::s_alive, 2) << "the newcomer's old nodes are deleted";
    EXPECT_EQ(from.Items(), 0);
    EXPECT_EQ(from.GetAt(0), nullptr);
    EXPECT_EQ(Nodes(to), (std::vector<GNODE*>{a, b}));
    EXPECT_EQ(a->GetList(), &to);
    EXPECT_EQ(b->GetList(), &to);
    // The list that received the nodes still takes new ones at its tail.
    to.AddTail(new ITEM(3));
    EXPECT_EQ(Keys(to), (std::vector<int>{1, 2, 3}));
}

TEST_F(ListTest, ArrayPassTorchToAppendsToTheNewcomersNodes)
{
    GSTLIST from, to;
    ITEM* a = new ITEM(1);
    from.AddTail(a);
    from.AddTail(new ITEM(2));
    to.AddTail(new ITEM(9));
    from.PassTorchTo(&to);
    EXPECT_EQ(ITEM::s_alive, 3);
    EXPECT_EQ(from.Items(), 0);
    // The array rule: the newcomer's 9 stays in front, followed by 1 and 2.
    EXPECT_EQ(Keys(to), (std::vector<int>{9, 1, 2}));
    EXPECT_EQ(a->GetList(), &to);
}

TEST_F(ListTest, PassTorchToAcrossTheTwoKinds)
{
    GLNKLIST linked;
    GSTLIST array;
    linked.AddTail(new ITEM(1));
    linked.AddTail(new ITEM(2));
    array.AddTail(new ITEM(9));
    // The rule followed is the one of the list doing the passing.
    linked.PassTorchTo(&array);  // the linked rule: the newcomer is cleared
    EXPECT_EQ(Keys(array), (std::vector<int>{1, 2}));
    EXPECT_EQ(linked.Items(), 0);
    linked.AddTail(new ITEM(7));
    array.PassTorchTo(&linked);  // the array rule: appended
    EXPECT_EQ(Keys(linked), (std::vector<int>{7, 1, 2}));
    EXPECT_EQ(array.Items(), 0);
    for (GNODE* node : Nodes(linked))
        EXPECT_EQ(node->GetList(), &linked);
    EXPECT_EQ(ITEM::s_alive, 3);
}

TEST_F(ListTest, PassTorchToNullIsReported)
{
    GLNKLIST linked;
    GSTLIST array;
    linked.PassTorchTo(nullptr);
    array.PassTorchTo(nullptr);
    // Each type reports once for the null newcomer.
    EXPECT_EQ(Errors("GLNKLIST", "newcomer cannot be null"), 1);
    EXPECT_EQ(Errors("GSTLIST", "newcomer cannot be null"), 1);
}

// ------------------------------------------------ GLNKLIST's reports

TEST_F(ListTest, LinkedNullNodesAreReported)
{
    GLNKLIST list;
    list.AddHead(nullptr);
    list.AddTail(nullptr);
    list.AddSort(nullptr);
    // One report for each of the three null adds.
    EXPECT_EQ(Errors("GLNKLIST", "Trying to add null node"), 3);
    EXPECT_EQ(list.InsertBefore(nullptr, nullptr), 1);
    EXPECT_EQ(list.InsertAfter(nullptr, nullptr), 1);
    EXPECT_EQ(Errors("GLNKLIST", "atnode and/or inode is null"), 2);
    // Exactly these five, so nothing else was reported.
    EXPECT_EQ(Events().size(), 5u);
}

TEST_F(ListTest, LinkedGetAtRangeReports)
{
    GLNKLIST list;
    for (int i = 0; i < 5; ++i)
        list.AddTail(new ITEM(i));
    EXPECT_EQ(list.GetAt(5), nullptr);
    EXPECT_EQ(list.GetAt(-1), nullptr);
    EXPECT_EQ(Errors("GLNKLIST", "index(5) >= m_items(5)"), 1);
    // Whole messages are compared, so the trailing space is part of the expected text.
    EXPECT_EQ(Errors("GLNKLIST", "index(-1) < 0 "), 1);
    EXPECT_EQ(Events().size(), 2u);
}

TEST_F(ListTest, LinkedRemoveReportsItsAssertions)
{
    GLNKLIST list, other;
    ITEM* theirs = new ITEM(1);
    other.AddTail(theirs);
    list.AddTail(new ITEM(2));

    // A null node fails both the null check and the membership check.
    EXPECT_EQ(list.Remove(nullptr), 1);
    EXPECT_EQ(Asserted("GLNKLIST", "node"), 1);
    EXPECT_EQ(Asserted("GLNKLIST", "InList( node )"), 1);

    // Empties the captured events, so each step below is counted on its own.
    TRACE_CAPTURE::Clear();
    EXPECT_EQ(list.Remove(theirs), 1);
    // A non-null node from another list fails only the membership check.
    EXPECT_EQ(Asserted("GLNKLIST", "node"), 0);
    EXPECT_EQ(Asserted("GLNKLIST", "InList( node )"), 1);

    TRACE_CAPTURE::Clear();
    // An out-of-range index gives a failed index assertion and a range error. Both node checks
    // then fail as well, as with a null node.
    EXPECT_EQ(list.RemoveIndex(1), 1);
    EXPECT_EQ(Asserted("GLNKLIST", "index < m_items"), 1);
    EXPECT_EQ(Errors("GLNKLIST", "index(1) >= m_items(1)"), 1);
    EXPECT_EQ(Asserted("GLNKLIST", "node"), 1);
    EXPECT_EQ(Asserted("GLNKLIST", "InList( node )"), 1);
    EXPECT_EQ(list.Items(), 1);
    EXPECT_EQ(other.Items(), 1);
}

TEST_F(ListTest, LinkedMisuseIsReportedAndHandledSafely)
{
    GLNKLIST list, other;
    ITEM* a = new ITEM(1);
    ITEM* b = new ITEM(2);
    ITEM* c = new ITEM(3);
    list.AddTail(a);
    list.AddTail(b);
    list.AddTail(c);

    // A member added again at the head: reported, then moved, not linked
    // twice (which would make a cycle).
    EXPECT_EQ(list.AddHead(b), 0);
    EXPECT_EQ(Asserted("GLNKLIST", "! InList( node )"), 1);
    EXPECT_EQ(Asserted("GLNKLIST", "node->m_next == nullptr"), 1);
    EXPECT_EQ(Asserted("GLNKLIST", "node->m_prev == nullptr"), 1);
    EXPECT_EQ(Nodes(list), (std::vector<GNODE*>{b, a, c}));

    // Inserting a member next to another: reported and moved.
    TRACE_CAPTURE::Clear();
    // c is already a member. It is moved in front of b, so b, a, c becomes c, b, a.
    EXPECT_EQ(list.InsertBefore(b, c), 0);
    EXPECT_EQ(Asserted("GLNKLIST", "! InList( inode )"), 1);
    EXPECT_EQ(Asserted("GLNKLIST", "inode->m_prev == nullptr"), 1);
    EXPECT_EQ(Nodes(list), (std::vector<GNODE*>{c, b, a}));

    // Next to a node of another list: reported and refused.
    TRACE_CAPTURE::Clear();
    ITEM* theirs = new ITEM(9);
    other.AddTail(theirs);
    ITEM* fresh = new ITEM(4);
    // Refused: the anchor belongs to another list. theirs keeps no next link, so the other list is
    // untouched.
    EXPECT_EQ(list.InsertAfter(theirs, fresh), 1);
    EXPECT_EQ(Asserted("GLNKLIST", "InList( atnode )"), 1);
    EXPECT_EQ(other.Items(), 1);
    EXPECT_EQ(theirs->GetNext(), nullptr);
    delete fresh;
}

TEST_F(ListTest, LinkedAddSortPlacesAfterEqualKeysWithoutReports)
{
    GLNKLIST list;
    for (int key : {5, 1, 3, 3, 9, 0})
        list.AddSort(new ITEM(key));
    EXPECT_EQ(Keys(list), (std::vector<int>{0, 1, 3, 3, 5, 9}));
    EXPECT_TRUE(Events().empty());
}

// --------------------------------------------------- the index cache

// A list of n nodes whose cache has been left on index at.
struct CACHED_LIST {
    GLNKLIST list;
    std::vector<GNODE*> nodes;
    // Builds nodes with keys 0 to n-1 in order, then does one lookup so the cache is left on index
    // at. nodes mirrors the list but does not own the nodes: the list deletes them.
    CACHED_LIST(int n, int at)
    {
        for (int i = 0; i < n; ++i) {
            nodes.push_back(new ITEM(i));
            list.AddTail(nodes.back());
        }
        list.GetAt(at);
    }
};

// Runs change on a fresh cached list once for every index, so that each
// index is the first lookup after the change (the one that meets the cache
// the change left), then looks every index up from every cache position.
template <class CHANGE>
void ExpectLookupsAfter(int n, int cacheAt, CHANGE change)
{
    // Each pass builds a new list and applies change to it once more, so the first lookup can hit
    // a different index each time.
    for (int first = 0;; ++first) {
        CACHED_LIST cached(n, cacheAt);
        change(cached);
        int items = cached.list.Items();
        ASSERT_EQ(items, int(cached.nodes.size()));
        // When first reaches the count, every index has been the first lookup. An empty list stops
        // here right away.
        if (first >= items)
            break;
        ASSERT_EQ(cached.list.GetAt(first), cached.nodes[size_t(first)]) << "first lookup, index " << first;
        // The full sweep, each index from each cache position (n squared lookups), runs only in
        // the first pass, to keep the cost bounded.
        if (first)
            continue;
        for (int from = 0; from < items; ++from)
            for (int i = 0; i < items; ++i) {
                cached.list.GetAt(from);
                ASSERT_EQ(cached.list.GetAt(i), cached.nodes[size_t(i)]) << "index " << i << " after " << from;
            }
    }
}

TEST_F(ListTest, CacheStaysRightWhenNodesGoAroundIt)
{
    struct ROW {
        const char* what;
        int cacheAt;
        int removed;
    };
    // Removals before, on and after the cache position, and at both ends.
    const ROW rows[] = {
        {"head removed, cache further down", 6, 0},
        {"cached node removed", 4, 4},
        {"cached head removed", 0, 0},
        {"node before the cache removed", 6, 3},
        {"node after the cache removed", 2, 7},
        {"tail removed, cache on the tail", 9, 9},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.what);
        ExpectLookupsAfter(10, row.cacheAt, [&](CACHED_LIST& cached) {
            // Removes and deletes the node, then erases it from the mirror, so indexes shift down
            // as they do in the list.
            GNODE* gone = cached.nodes[size_t(row.removed)];
            ASSERT_EQ(cached.list.Remove(gone), 0);
            cached.nodes.erase(cached.nodes.begin() + row.removed);
            delete gone;
        });
    }
}

TEST_F(ListTest, CacheStaysRightWhenNodesComeAroundIt)
{
    // 6 cache positions, 6 anchors, before or after: 72 cases.
    for (int cacheAt = 0; cacheAt < 6; ++cacheAt)
        for (int at = 0; at < 6; ++at)
            for (int after = 0; after < 2; ++after) {
                SCOPED_TRACE(testing::Message()
                             << "cache " << cacheAt << ", at " << at << (after ? " after" : " before"));
                ExpectLookupsAfter(6, cacheAt, [&](CACHED_LIST& cached) {
                    GNODE* fresh = new ITEM(99);
                    GNODE* anchor = cached.nodes[size_t(at)];
                    ASSERT_EQ(after ? cached.list.InsertAfter(anchor, fresh) : cached.list.InsertBefore(anchor, fresh),
                              0);
                    // The mirror puts fresh at the anchor's index for before and one past it for
                    // after.
                    cached.nodes.insert(cached.nodes.begin() + at + after, fresh);
                });
            }
}

// ------------------------------------------------- the linked sort

TEST_F(ListTest, LinkedSortIsStableInBothDirections)
{
    std::mt19937 random(99);
    // Covers the empty and one-node lists, sizes just around powers of two, and a large list.
    for (int n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 31, 33, 100, 1000, 4097})
        for (int descending = 0; descending < 2; ++descending) {
            SCOPED_TRACE(testing::Message() << n << (descending ? " descending" : " ascending"));
            GLNKLIST list;
            std::vector<ITEM*> model;
            for (int i = 0; i < n; ++i) {
                // Keys 0 to 6, so there are many duplicates. The serial is the original position.
                model.push_back(new ITEM(int(random() % 7), i));
                list.AddTail(model.back());
            }
            std::stable_sort(model.begin(), model.end(),
                             [descending](ITEM* a, ITEM* b) { return descending ? a->key > b->key : a->key < b->key; });
            // The second sort runs on a list that is already sorted; both must give exactly the
            // stable model order.
            for (int withFunction = 0; withFunction < 2; ++withFunction) {
                if (withFunction)
                    list.Sort(descending, ByKey, nullptr);
                else
                    list.Sort(descending);
                // Already sorted: a second sort must not disturb equal keys.
                ASSERT_EQ(Nodes(list), std::vector<GNODE*>(model.begin(), model.end()));
            }
            // The links and the cache are rebuilt.
            GNODE* previous = nullptr;
            // The prev chain must be rebuilt to follow the new order.
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(model[size_t(i)]->GetPrev(), previous);
                previous = model[size_t(i)];
            }
            // An empty list has no tail to check.
            if (n) {
                ASSERT_EQ(model.back()->GetNext(), nullptr);
            }
        }
}

TEST_F(ListTest, LinkedSortWithAllEqualKeepsTheOrder)
{
    GLNKLIST list;
    // The keys fall from 50 to 1, but AllEqual ignores them, so neither direction may move a node.
    for (int i = 0; i < 50; ++i)
        list.AddTail(new ITEM(50 - i, i));
    std::vector<GNODE*> before = Nodes(list);
    list.Sort(false, AllEqual, nullptr);
    EXPECT_EQ(Nodes(list), before);
    list.Sort(true, AllEqual, nullptr);
    EXPECT_EQ(Nodes(list), before);
}

TEST_F(ListTest, LinkedSortPassesTheContext)
{
    GLNKLIST list;
    for (int key : {14, 3, 25, 7, 11})
        list.AddTail(new ITEM(key));
    int modulo = 5;
    // The remainders of 14, 3, 25, 7, 11 are 4, 3, 0, 2, 1, so ascending order gives 25, 11, 7, 3,
    // 14.
    list.Sort(false, ByKeyModulo, &modulo);
    EXPECT_EQ(Keys(list), (std::vector<int>{25, 11, 7, 3, 14}));
}

// ---------------------------------------------------- the array sort

TEST_F(ListTest, ArraySortOrdersByTheNodesOrByTheFunction)
{
    GSTLIST list;
    for (int key : {4, 9, 1, 7, 1, 3})
        list.AddTail(new ITEM(key));
    list.Sort(false);
    EXPECT_EQ(Keys(list), (std::vector<int>{1, 1, 3, 4, 7, 9}));
    list.Sort(true);
    EXPECT_EQ(Keys(list), (std::vector<int>{9, 7, 4, 3, 1, 1}));
    list.Sort(false, ByKey, nullptr);
    EXPECT_EQ(Keys(list), (std::vector<int>{1, 1, 3, 4, 7, 9}));
    list.Sort(true, ByKey, nullptr);
    EXPECT_EQ(Keys(list), (std::vector<int>{9, 7, 4, 3, 1, 1}));
    int modulo = 5;
    // The array sort is not stable, so only the order of the remainders is checked. Keys 1, 1, 3,
    // 4, 7, 9 have remainders 1, 1, 3, 4, 2, 4.
    list.Sort(false, ByKeyModulo, &modulo);
    std::vector<int> keys = Keys(list);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), [](int a, int b) { return a % 5 < b % 5; }));
}

TEST_F(ListTest, ArrayRefusalsAreQuietButBadIndexesAreReported)
{
    GSTLIST list;
    ITEM* a = new ITEM(1);
    list.AddTail(a);
    ITEM loose(2);
    ITEM* fresh = new ITEM(3);
    EXPECT_EQ(list.Remove(&loose), 1);
    EXPECT_EQ(list.InsertBefore(&loose, fresh), 1);
    EXPECT_EQ(fresh->GetList(), nullptr);  // the caller still owns it
    delete fresh;
    // The refused Remove and InsertBefore report nothing, unlike the linked list.
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(list.RemoveIndex(1), 1);
    // The bad index is reported as an assertion from "GSARRAY::RemoveIndex" with text "0".
    EXPECT_EQ(Asserted("GSARRAY::RemoveIndex", "0"), 1);
    EXPECT_EQ(list.GetAt(1), nullptr);
    EXPECT_EQ(Errors("GSTLIST", "index(1) >= m_items(1)"), 1);
    EXPECT_EQ(Keys(list), (std::vector<int>{1}));
}

// ------------------------------------------------------ no allocation

TEST_F(ListTest, LinkedOperationsAndSortAllocateNothing)
{
#if ALLOCATION_COUNT_AVAILABLE
    std::mt19937 random(5);
    std::vector<ITEM*> nodes;
    // The nodes are made before counting starts, so only the list operations are measured.
    for (int i = 0; i < 2000; ++i)
        nodes.push_back(new ITEM(int(random() % 100)));
    GLNKLIST list, other;
    // Fails the test if counting cannot start.
    ASSERT_TRUE(ALLOCATION_COUNT::Start());
    for (ITEM* node : nodes)
        list.AddSort(node);
    list.Sort(true);
    list.Sort(false, ByKey, nullptr);
    // Moves 500 nodes through lookups, so the cache is used while the list shrinks.
    for (int i = 0; i < 500; ++i)
        other.AddHead(list.GetAt(i));
    // Taken before RemoveIndex, because the node comes back undeleted and must be deleted after
    // counting stops.
    GNODE* removed = list.GetAt(3);
    list.RemoveIndex(3);
    // The linked rule deletes other's 500 nodes here; deletions are not counted as allocations.
    list.PassTorchTo(&other);
    EXPECT_EQ(ALLOCATION_COUNT::Stop(), 0);
    delete removed;
#else
    // Without allocation counting in this build, the test is skipped rather than passed.
    GTEST_SKIP() << "allocations are counted in the sanitizer build";
#endif
}

}  // namespace
