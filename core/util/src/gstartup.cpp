// The start-up globals in their construction order (gstartup.h).  Each
// definition below is one item of that order; the runtime destroys them in
// the reverse order at exit.
#include "gstartup.h"

#include "debug.h"
#include "greg.h"
#include "platform.h"
#include "port/gport.h"
#include "port/gport_registry.h"
#include "port/gport_thread.h"

namespace {

// Counts start-up items as their initializers run. Each item adds one, and items 9 and 10 are
// counted together in RegisterWindowMessages, so the count reaches 10 once every item in this file
// has been built.
int s_constructed = 0;

// Wraps the first initializer of an item that has no function of its own. The count rises as that
// item is built, and the value passes through unchanged.
template <class T>
T Counted(T value)
{
    ++s_constructed;
    return value;
}

uint32_t StartupThread()
{
    ++s_constructed;
    DebugIsMainThread();  // the trace log's main thread is this one
    return PortCurrentThreadId();
}

GFAST_LOOPBACK ReadFastLoopback()
{
    ++s_constructed;
    // The first field is always 0; only the second comes from the registry value read here.
    return GFAST_LOOPBACK{0, GRegGetValue("Software\\Orbelund\\Perf\\Gsock", "FastLoopback", 1, true, false, false)};
}

std::unordered_set<std::string> ReservedWords()
{
    ++s_constructed;
    // Two words are spelled as the set has always spelled them.
    static const char* const WORDS[107] = {
        "ACCESS",     "ADD",      "ALL",        "ALTER",     "AND",        "ANY",       "AS",        "ASC",
        "AUDIT",      "BETWEEN",  "BY",         "CHAR",      "CHECK",      "CLUSTER",   "COLUMN",    "COMMENT",
        "COMPRESS",   "CONNECT",  "CREATE",     "CURRENT",   "DATE",       "DECIMAL",   "DEFAULT",   "DELETE",
        "DESC",       "DISTINCT", "DROP",       "ELSE",      "EXCLUSIVE",  "EXISTS",    "FLOAT",     "FOR",
        "FROM",       "GRANT",    "GROUP",      "HAVING",    "IDENTIFIED", "IMMEDIATE", "IN",        "INCREMENT",
        "INDEX",      "INITIAL",  "INSERT",     "INTERSECT", "INTO",       "IS",        "LEVEL",     "LIKE",
        "LOCK",       "LONG",     "MAXEXTENTS", "MINUS",     "MLSLABEL",   "MODE",      "MODIFY",    "NOAUDIT",
        "NOCOMPRESS", "NOT",      "NOWAIT",     "NULL",      "NUMBER",     "OF",        "OFFLINE",   "ON",
        "ONLINE",     "OPTION",   "OR",         "ORDER",     "PCTREE",     "PRIOR",     "PRIVLEGES", "PUBLIC",
        "RAW",        "RENAME",   "RESOURCE",   "REVOKE",    "ROW",        "ROWID",     "ROWNUM",    "ROWS",
        "SELECT",     "SESSION",  "SET",        "SHARE",     "SIZE",       "SMALLINT",  "START",     "SUCCESSFUL",
        "SYNONYM",    "SYSDATE",  "TABLE",      "THEN",      "TO",         "TRIGGER",   "UID",       "UNION",
        "UNIQUE",     "UPDATE",   "USER",       "VALIDATE",  "VALUES",     "VARCHAR",   "VARCHAR2",  "VIEW",
        "WHENEVER",   "WHERE",    "WITH",
    };
    // The set is filled from a temporary array of strings, dropped after.
    const std::string* words = new std::string[107];
    // The array was allocated as const, so it is filled through this non-const alias.
    std::string* fill = const_cast<std::string*>(words);
    for (int i = 0; i < 107; ++i)
        fill[i] = WORDS[i];
    // The set makes its own copies of the 107 strings. A word listed twice would become a single
    // entry.
    std::unordered_set<std::string> set(words, words + 107);
    // Safe to free because the set no longer refers to the temporary array.
    delete[] words;
    return set;
}

}  // namespace

GSTARTUP_OBJECT* g_startupObject = nullptr;  // constant: set before any item

// 1
GSTRING g_startupTexts[4] = {Counted(GSTRING()), GSTRING(), GSTRING("$"), GSTRING("$0.00")};
// 2
GSTRING g_startupSpareTexts[3] = {Counted(GSTRING()), GSTRING(), GSTRING()};
// 3
const uint32_t g_startupThreadId = StartupThread();
// 4
GTimeTick g_threadSettingsRefreshTime = Counted(GTimeTick());
// 5
const GFAST_LOOPBACK g_fastLoopback = ReadFastLoopback();
// 6
GSTRING g_startupSeparator = Counted(GSTRING("/"));
// 7
const GGUID g_nullGuid = Counted(GGUID(false));
// Built without Counted, so item 7 covers two globals but adds only one to the count.
const GGUID g_allOnesGuid("{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}");
// 8
const std::unordered_set<std::string> g_reservedWords = ReservedWords();
// 9
GCS g_watchdogSupervisorLock;
// 10
const char* const g_windowMessageNames[STARTUP_WINDOW_MESSAGES] = {
    "MCB_GETORBELUNDSTYLE",
    "MCB_SETCHECK",
    "MCB_GETCHECK",
    "MCB_CHECKALL",
    "MCB_UNCHECKALL",
    "MCB_SETMASSIVECHECKCHANGE",
    "MCB_GETCHECKEDITEMS",
    "MCB_SETDEFAULTCHECKSTATE",
    "MCB_GETDEFAULTCHECKSTATE",
    "MCB_SETCUSTOMEDITCHECKMODE",
    "MCB_GETCUSTOMEDITCHECKMODE",
    "MCB_SETCUSTOMEDITCHECKTEXT",
    "MCB_GETEDITCHECKTEXT",
    "MCB_FILTERCHANGE",
    "MCB_GETLBTEXT",
    "MCB_GETLBTEXTLEN",
    "MCB_SETDROPTABS",
    "MCB_SETTABINDEX",
    "MCB_GETDROPWIDTH",
    "MCB_SETDROPWIDTH",
    "MCB_SETDROPHEIGHT",
    "MCB_SETIMAGELIST",
    "MCB_SETITEMICON",
    "MCB_INITFILTER",
    "MCB_FILTERCHANGEONSETTEXT",
    "MCB_SETFILTERCHANGEONSETTEXT",
    "MCB_SORTENABLED",
    "MCB_ENABLESORT",
    "MCB_GETITEMTEXTCOLOR",
    "MCB_SETITEMTEXTCOLOR",
    "MCB_INSERTSTRING",
    "MCB_GETJUMPTABLE",
    "MCB_REGISTERFILTERCHANGEDCALLBACK",
};
// Zero until RegisterWindowMessages runs. Within this file, dynamic initializers run in definition
// order, so that happens after the name table is defined.
uint32_t g_windowMessages[STARTUP_WINDOW_MESSAGES] = {};

namespace {

bool RegisterWindowMessages()
{
    // The lock and the name table have no initializer function of their own, so both items are
    // counted here, where their setup completes.
    s_constructed += 2;  // items 9 and 10
    for (int i = 0; i < STARTUP_WINDOW_MESSAGES; ++i)
        g_windowMessages[i] = PortRegisterWindowMessage(g_windowMessageNames[i]);
    return true;
}

// Defined after both window-message tables so that they exist when this initializer fills
// g_windowMessages.
const bool s_windowMessagesRegistered = RegisterWindowMessages();

// The platform shutdown releases these globals when they are in the
// program; the platform services themselves do not pull them in.
bool RegisterRelease()
{
    // From here on, the platform shutdown calls GStartupGlobalsRelease.
    PlatformSetGlobalsRelease(GStartupGlobalsRelease);
    return true;
}
const bool s_releaseRegistered = RegisterRelease();

}  // namespace

// Clearing the pointer before the delete makes any later call, including one made from the
// object's destructor, stop at the null check. Because of that early return, the texts are emptied
// only on the call that deletes an object.
void GStartupGlobalsRelease()
{
    if (!g_startupObject)
        return;
    GSTARTUP_OBJECT* object = g_startupObject;
    g_startupObject = nullptr;
    delete object;
    // Only the four start-up texts are emptied here. The other string globals keep their contents
    // until the runtime destroys them at exit.
    for (GSTRING& text : g_startupTexts)
        text.Empty();
}

// A value below 10 means some items in this file have not been initialized yet when this is
// called.
int GStartupGlobalsLinked() { return s_constructed; }
