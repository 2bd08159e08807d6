// GTHREAD: start, quit and stop protocol, the process-wide thread list, the
// thread-local quit event, the registry trace switches and CPU accounting.
#include "gthread.h"

#include <cxxabi.h>
#include <stdlib.h>
#include <time.h>

#include <new>
#include <typeinfo>

#include "PerformanceCounterList.h"
#include "debug.h"
#include "debugheap.h"
#include "glock.h"
#include "greg.h"
#include "gticksource.h"
#include "platform.h"
#include "port/gport.h"
#include "port/gport_sync.h"
#include "port/gport_thread.h"
#include "rf.h"
#include "snprintf.h"

// Process-wide list of every constructed GTHREAD. The first constructor creates it and the
// destructor that removes the last thread deletes it, both under ThreadsLock.
GTHREAD_LIST* g_internalthreads = nullptr;

namespace {

const char* const THREAD_MODULE = "GTHREAD";
const char* const STOP_MODULE = "GTHREAD::Stop";

// The trace switches live under one machine-wide key, created with 0 the
// first time a thread reads them.
const char THREAD_SETTINGS_KEY[] = "SOFTWARE\\Orbelund\\Perf\\gthread\\";

uint32_t ReadTraceSwitch(const char* name) { return GRegGetValue(THREAD_SETTINGS_KEY, name, 0, true, false, false); }

// Holds a list's lock when there is one (re-entrant for its owner).
class LIST_HOLD {
public:
    // A null lock means the thread is in no list, and the guarded code runs without locking.
    explicit LIST_HOLD(GCS* lock) : m_lock(lock)
    {
        if (m_lock)
            m_lock->Enter();
    }
    ~LIST_HOLD()
    {
        if (m_lock)
            m_lock->Leave();
    }
    LIST_HOLD(const LIST_HOLD&) = delete;
    LIST_HOLD& operator=(const LIST_HOLD&) = delete;

private:
    GCS* m_lock;
};

int64_t TickNow() { return GTimeTick::TickCount().Value(); }

// Guards the creation and deletion of g_internalthreads and of the slots.
// Never destroyed: threads may end after static destruction began.
GCS& ThreadsLock()
{
    // A function-local static is initialized once even if several threads call this at the same
    // time.
    static GCS* s_lock = new GCS;
    return *s_lock;
}

// TLS slot indices shared by all threads. The first AllocTlsShouldQuit allocates them, and they
// are freed only when no GTHREAD is left.
uint32_t g_tlsQuitEvent = PORT_TLS_INVALID;
uint32_t g_tlsInterface = PORT_TLS_INVALID;

// Trace switches are cached in atomics, so any thread reads them without a lock. RefreshSettings
// rereads them at most once a minute.
std::atomic<int32_t> g_traceSetQuits{0};
std::atomic<int32_t> g_trace{0};
std::atomic<int64_t> g_nextSettingsRefresh{0};
// Exchanged from 0 to 1 only by the first failed start, so the thread table is dumped at most once
// per process.
std::atomic<int32_t> g_startFailureDumped{0};

// The run-time type name of an object as people write it.
GSTRING ClassName(const std::type_info& type)
{
    int status = 0;
    // On success (status 0) the demangler returns a malloc'ed buffer, which free releases. On
    // failure the result is null and the raw name is used.
    char* readable = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    GSTRING name(status == 0 && readable ? readable : type.name());
    free(readable);
    // A leading "class " is stripped, for example "class Worker" becomes "Worker".
    if (strncmp(name, "class ", 6) == 0)
        name = GSTRING(static_cast<const char*>(name) + 6);
    return name;
}

}  // namespace

// ---------------------------------------------------------------- settings

void GTHREAD::RefreshSettings()
{
    RF rf("GTHREAD::RefreshSettings");
    // Through the library's clock seam, so that a test can move a minute on.
    const int64_t now = GTickSourceNow();
    int64_t due = g_nextSettingsRefresh.load();
    // The load and the store are separate steps, so two threads crossing the deadline together may
    // both reread the registry. With now = 120000, the next read is due after 180000.
    if (now <= due)
        return;
    g_nextSettingsRefresh.store(now + 60000);
    g_traceSetQuits.store(ReadTraceSwitch("TraceSetQuits") != 0);
    g_trace.store(ReadTraceSwitch("Trace") != 0);
}

bool GTHREAD::TraceEnabled() { return g_trace.load() != 0; }
bool GTHREAD::TraceSetQuitsEnabled() { return g_traceSetQuits.load() != 0; }

// ---------------------------------------------------------- construction

GTHREAD::GTHREAD()
    : m_stackSize(0), m_useCom(false), m_useOle(false), m_pumpMessages(1), m_quit(0), m_cpu{0, 0, 0, 0, 0, nullptr},
      m_threadId(0), m_checkpoint(0), m_checkpoint2(-1), m_done(1), m_handle(nullptr), m_detached(nullptr),
      m_priority(0), m_delayTrace(true, true), m_startTime(0), m_starterThreadId(0), m_usesWindowsSendMessages(false)
{
    RF rf("GTHREAD::GTHREAD");
    // Created unowned. Start tries it with a zero timeout to detect starts from two threads at
    // once.
    m_startMutex.CreateAnonymous(false);
    {
        // Registering and allocating the TLS slots under ThreadsLock keeps this from overlapping a
        // destructor that deletes the list or frees the slots.
        GCS_LOCK_DBG hold(ThreadsLock());
        if (!g_internalthreads)
            g_internalthreads = new GTHREAD_LIST;
        g_internalthreads->Append(this);
        AllocTlsShouldQuit();
    }
    // m_done = 1 means not running, so SetQuit(0) takes its done path and clears the flag and the
    // event.
    m_done.store(1);
    SetQuit(0);
}

GTHREAD::~GTHREAD()
{
    RF rf("GTHREAD::~GTHREAD");
    // A run stopped without waiting was asked to end: wait for it quietly.
    if (!Done() && !m_detached) {
        DebugAssert(__FILE__, __LINE__, THREAD_MODULE, "0");
        GSTRING text;
        text.Format(" Error not normal that ~GTHREAD has to kill thread. '%s' (tid=0x%0X)",
                    static_cast<const char*>(GetDescription()), unsigned(m_threadId.load()));
        DebugError(__FILE__, __LINE__, THREAD_MODULE, text);
    }
    // Waits for a running body to end, or joins a detached handle, before the object is
    // unregistered.
    Stop(true, false);

    GTHREAD_LIST* list = nullptr;
    {
        GCS_LOCK_DBG hold(ThreadsLock());
        if (g_internalthreads) {
            // Detaches first, because FreeTlsShouldQuit frees the shared slots only when the list
            // is empty.
            g_internalthreads->Detach(this);
            GCS_LOCK_DBG listHold(*g_internalthreads->GetLock());
            FreeTlsShouldQuit();
            if (g_internalthreads->Items() == 0) {
                DebugTrace(__FILE__, __LINE__, THREAD_MODULE, "Deleting g_internalthreads", true);
                // The list is deleted only after both locks are released, since listHold holds the
                // lock that belongs to this list.
                list = g_internalthreads;
                g_internalthreads = nullptr;
            }
        }
    }
    delete list;
}

// ------------------------------------------------------ thread-local slots

uint32_t GTHREAD::GetTlsQuitEventSlot() { return g_tlsQuitEvent; }
uint32_t GTHREAD::GetTlsInterfaceSlot() { return g_tlsInterface; }

void GTHREAD::AllocTlsShouldQuit()
{
    RF rf("GTHREAD::AllocTlsShouldQuit");
    GCS_LOCK_DBG hold(ThreadsLock());
    // The slots are allocated once per process. Each GTHREAD gets its own quit event, which starts
    // unsignalled and is not auto-reset.
    if (g_tlsQuitEvent == PORT_TLS_INVALID) {
        g_tlsQuitEvent = PortTlsAlloc();
        if (g_tlsQuitEvent == PORT_TLS_INVALID)
            DebugAssert(__FILE__, __LINE__, THREAD_MODULE, "0");
    }
    if (g_tlsInterface == PORT_TLS_INVALID) {
        g_tlsInterface = PortTlsAlloc();
        if (g_tlsInterface == PORT_TLS_INVALID)
            DebugAssert(__FILE__, __LINE__, THREAD_MODULE, "0");
    }
    if (!m_quitEvent.GetHandle() && !m_quitEvent.CreateAnonymous(false, false))
        DebugAssert(__FILE__, __LINE__, THREAD_MODULE, "0");
}

void GTHREAD::FreeTlsShouldQuit()
{
    RF rf("GTHREAD::FreeTlsShouldQuit");
    GCS_LOCK_DBG hold(ThreadsLock());
    // Returns while any thread is still registered, because the slots are shared by all threads.
    if (g_internalthreads && g_internalthreads->Items() > 0)
        return;
    if (g_tlsQuitEvent != PORT_TLS_INVALID) {
        PortTlsFree(g_tlsQuitEvent);
        g_tlsQuitEvent = PORT_TLS_INVALID;
    }
    if (g_tlsInterface != PORT_TLS_INVALID) {
        PortTlsFree(g_tlsInterface);
        g_tlsInterface = PORT_TLS_INVALID;
    }
}

void GTHREAD::SetTlsEventShouldQuit()
{
    RF rf("GTHREAD::SetTlsEventShouldQuit");
    // Runs on the new thread from Run. It publishes this thread's quit event and interface pointer
    // in its TLS slots, where they can be looked up through GetTlsQuitEventSlot and
    // GetTlsInterfaceSlot.
    if (g_tlsQuitEvent == PORT_TLS_INVALID || !m_quitEvent.GetHandle() ||
        !PortTlsSetValue(g_tlsQuitEvent, m_quitEvent.GetHandle()))
        DebugAssert(__FILE__, __LINE__, THREAD_MODULE, "0");
    // The static_cast stores the ThreadInterfaceBase subobject's address, which need not equal
    // this when there is more than one base.
    if (g_tlsInterface == PORT_TLS_INVALID || !PortTlsSetValue(g_tlsInterface, static_cast<ThreadInterfaceBase*>(this)))
        DebugAssert(__FILE__, __LINE__, THREAD_MODULE, "0");
}

void GTHREAD::ResetTlsEventShouldQuit()
{
    RF rf("GTHREAD::ResetTlsEventShouldQuit");
    // Clears only the quit-event slot. The interface slot keeps its value.
    if (g_tlsQuitEvent != PORT_TLS_INVALID)
        PortTlsSetValue(g_tlsQuitEvent, nullptr);
}

// ------------------------------------------------------------- quit flag

void GTHREAD::TraceQuitChange(const char* text)
{
    DebugTrace(__FILE__, __LINE__, THREAD_MODULE, text);
    DebugTrace(__FILE__, __LINE__, THREAD_MODULE, RFGetCallChain());
}

void GTHREAD::SetQuit(int32_t quit)
{
    // While the thread runs (m_done is 0), the flag and the event follow quit. Otherwise every
    // call, including SetQuit(1), clears them.
    if (m_done.load() == 0) {
        // A change is traced only when it is real and the TraceSetQuits switch is on.
        if (quit != m_quit.load()) {
            RefreshSettings();
            if (TraceSetQuitsEnabled()) {
                GSTRING text;
                text.Format(" 2-'%s' m_quit=%ld;", static_cast<const char*>(GetDescription()), long(quit));
                TraceQuitChange(text);
            }
        }
        m_quit.store(quit);
        // The event mirrors the flag, so anything waiting on the event wakes when quit is raised.
        if (quit)
            m_quitEvent.Set();
        else
            m_quitEvent.Reset();
        return;
    }
    ClearQuitAsDone();
}

void GTHREAD::ClearQuitAsDone()
{
    // A finished thread never shows a raised quit flag.
    if (m_quit.load() != 0) {
        RefreshSettings();
        if (TraceSetQuitsEnabled()) {
            GSTRING text;
            text.Format(" 1-'%s' m_quit=FALSE;", static_cast<const char*>(GetDescription()));
            TraceQuitChange(text);
        }
    }
    m_quit.store(0);
    m_quitEvent.Reset();
}

bool GTHREAD::Done()
{
    if (m_done.load() != 0)
        SetQuit(0);
    return m_done.load() != 0;
}

void GTHREAD::SignalQuit()
{
    RF rf("GTHREAD::SignalQuit");
    // Only a running thread gets the request. Done also clears a stale flag on a finished one.
    if (!Done())
        SetQuit(1);
}

bool GTHREAD::ShouldQuit()
{
    RF rf("GTHREAD::ShouldQuit");
    if (Done())
        return false;
    // Messages are pumped only when the call comes from the thread itself. A call from any other
    // thread is logged through the delay trace instead.
    if (m_pumpMessages) {
        if (PortCurrentThreadId() == m_threadId.load())
            PortPumpThreadMessages();
        else
            m_delayTrace.LogDelay(THREAD_MODULE,
                                  GSTRING("ShouldQuit was called from another thread: ") + GetDescription(), 3.0);
    }
    return m_quit.load() != 0;
}

// -------------------------------------------------------- names, priority

void GTHREAD::SetDescription(const GSTRING& description)
{
    RF rf("GTHREAD::SetDescription");
    // The description is read and written under the lock of the owning list, when there is one,
    // because other threads read it.
    GCS* lock = nullptr;
    if (GSTLIST* list = dynamic_cast<GSTLIST*>(GetList()))
        lock = list->GetLock();
    bool nameCounter;
    {
        LIST_HOLD hold(lock);
        m_description = description;
        m_description.Own();
        // The first description set also becomes the counter name, unless a name was set earlier.
        nameCounter = m_counterName.IsEmpty();
    }
    if (nameCounter)
        SetCounterName(description);
}

GSTRING GTHREAD::GetDescription()
{
    GCS* lock = nullptr;
    if (GSTLIST* list = dynamic_cast<GSTLIST*>(GetList()))
        lock = list->GetLock();
    LIST_HOLD hold(lock);
    GSTRING copy(m_description);
    copy.Own();
    return copy;
}

void GTHREAD::GetDescription(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return;
    GSTRING description = GetDescription();
    const char* text = description;
    int length = description.Length();
    // A description that fits is copied with its terminator. For example, length 5 with size 6
    // copies 6 bytes.
    if (length < size)
        memcpy(buffer, text, size_t(length) + 1);
    else
        memcpy(buffer, text, size_t(size));  // fills the buffer: no terminator
}

GSTRING GTHREAD::GetCounterName()
{
    GCS* lock = nullptr;
    if (GSTLIST* list = dynamic_cast<GSTLIST*>(GetList()))
        lock = list->GetLock();
    LIST_HOLD hold(lock);
    GSTRING copy(m_counterName);
    copy.Own();
    return copy;
}

void GTHREAD::SetCounterName(const GSTRING& text)
{
    RF rf("GTHREAD::SetCounterName");
    GSTRING name(text);
    // An empty name is replaced by the object's class name, and the empty name is logged as an
    // error.
    if (name.IsEmpty()) {
        name = ClassName(typeid(*this));
        DebugError(__FILE__, __LINE__, THREAD_MODULE,
                   GSTRING("Trying to set empty performance counter name!. Thread should call SetDescription() in "
                           "constructor of ") +
                       name);
    }
    int comma = 0;
    // Keeps only the text before the first comma, so "Worker, pool 2" becomes "Worker".
    if (name.strchr(',', &comma))
        name = name.Mid(0, comma - 1);
    name.Trim(GSTRING(" \t"));
    name.Own();
    GCS* lock = nullptr;
    if (GSTLIST* list = dynamic_cast<GSTLIST*>(GetList()))
        lock = list->GetLock();
    LIST_HOLD hold(lock);
    m_counterName = name;
}

void GTHREAD::SetPriority(int priority)
{
    RF rf("GTHREAD::SetPriority");
    // The value is stored even without a handle, because Start applies m_priority after resuming
    // the thread.
    m_priority = priority;
    void* handle = m_handle.load();
    if (handle && !PortSetThreadPriority(handle, priority))
        G_FUNCTION_FAILED("GHTREAD", "Failed to set thread priority");
}

void GTHREAD::SetUsesWindowsSendMessages(bool uses)
{
    RF rf("GTHREAD::SetUsesWindowsSendMessages");
    // Logged only when the setting changes.
    if (uses != m_usesWindowsSendMessages) {
        GSTRING text = GSTRING("SetUsesWindowsSendMessages: ") + GetDescription() + ": " + (uses ? "1" : "0");
        DebugTrace(__FILE__, __LINE__, THREAD_MODULE, text);
    }
    m_usesWindowsSendMessages = uses;
}

// ------------------------------------------------------------------ start

void GTHREAD::Start()
{
    RF rf("GTHREAD::Start");
    DebugHeapThreadStart();
    // A thread that was never described is named after the call chain that starts it.
    if (GetDescription().IsEmpty())
        SetDescription(GSTRING(RFGetCallChain()));

    const uint32_t caller = PortCurrentThreadId();
    const int64_t now = TickNow();
    // The first start has no starter id, so it cannot warn. Later starts warn when a different
    // thread starts this object within 1000 ticks of the previous start.
    if (m_starterThreadId && m_starterThreadId != caller && now - m_startTime.load() < 1000) {
        GSTRING text;
        text.Format("'%s': Warning starting thread from at least 2 distinct threads, within 1 second interval (%ld ms)",
                    static_cast<const char*>(GetDescription()), long(now - m_startTime.load()));
        DebugWarning(__FILE__, __LINE__, THREAD_MODULE, text);
    }

    // The zero timeout makes a concurrent Start fail at once and return, instead of queueing a
    // second start.
    GSyncMutexLock guard(m_startMutex, 0);
    if (!guard.IsLocked()) {
        GSTRING text = GSTRING("'") + GetDescription() +
                       "': Start called from two or more threads at the same time (Starter TID=" +
                       GSTRING::FromLong(long(int32_t(m_starterThreadId))) +
                       ", Current=" + GSTRING::FromLong(long(int32_t(caller))) + " TID";
        DebugError(__FILE__, __LINE__, THREAD_MODULE, text);
        return;
    }

    m_starterThreadId = caller;
    m_startTime.store(TickNow());
    // Ends any previous run, and waits for it, before the object is reused.
    Stop(true, false);

    // m_done is cleared before SetQuit, so SetQuit takes the running branch and resets both the
    // flag and the event.
    m_done.store(0);
    SetQuit(0);

    uint32_t id = 0;
    void* created = PortBeginThread(m_stackSize, ThreadProcedure, this, &id);
    if (!created) {
        G_FUNCTION_FAILED(THREAD_MODULE, "Could not start thread (_beginthreadNT)");
        GSTRING text = GSTRING("Could not start thread (_beginthreadNT): ") + GetErrorText(0);
        DebugCritical(__FILE__, __LINE__, 3330, THREAD_MODULE, text);
        m_done.store(1);
        // Logs one CSV line per registered thread: id, done, description, and both checkpoints.
        if (g_startFailureDumped.exchange(1) == 0) {
            GCS_LOCK_DBG hold(ThreadsLock());
            if (GTHREAD_LIST* list = g_internalthreads) {
                GCS_LOCK_DBG listHold(*list->GetLock());
                for (int i = 0; i < list->Items(); ++i) {
                    GTHREAD* thread = (*list)[i];
                    GSTRING line;
                    line.Format("%ld,%ld,%s,%ld,%ld", long(thread->m_threadId.load()), long(thread->m_done.load()),
                                static_cast<const char*>(thread->m_description), long(thread->m_checkpoint.load()),
                                long(thread->m_checkpoint2.load()));
                    DebugError(__FILE__, __LINE__, THREAD_MODULE, line);
                }
            }
        }
        return;
    }
    m_threadId.store(id);
    void* duplicate = nullptr;
    // If duplication succeeds, the original handle is closed after the resume. Otherwise the
    // original is kept. Either way exactly one handle ends up in m_handle.
    if (!PortDuplicateSyncHandle(created, &duplicate))
        duplicate = nullptr;
    m_handle.store(duplicate ? duplicate : created);
    const uint32_t previous = PortResumeThread(m_handle.load());
    if (duplicate)
        PortCloseSyncHandle(created);
    // A previous count of 0 or 1 from PortResumeThread is taken as success. Any other value marks
    // the run as never having happened.
    if (previous == 0 || previous == 1) {
        SetPriority(m_priority);
    } else {
        G_FUNCTION_FAILED(THREAD_MODULE, "Could not resume thread");
        m_done.store(1);
        // The thread never runs: let go of it rather than wait for it later.
        PortCloseSyncHandle(m_handle.exchange(nullptr));
        m_threadId.store(0);
    }
}

// --------------------------------------------------------- thread procedure

unsigned PORT_THREAD_CALL GTHREAD::ThreadProcedure(void* argument)
{
    // The trampoline turns the platform's void* argument back into the object and runs its body.
    static_cast<GTHREAD*>(argument)->ThreadBody();
    return 0;
}

void GTHREAD::ThreadBody()
{
    // RF is attached and the translator installed before the first RF object on this thread is
    // created.
    RFAttachThread();
    PlatformInstallSeTranslator();
    RF rf("GTHREAD::ThreadProcedure");
    GSTRING description("Unknown");
    // Each inner catch traces the exception and rethrows it. The outer catch logs the description
    // and last checkpoints, so an exception from Run still lets OnExit and the cleanup below run.
    try {
        try {
            description = GetDescription();
            PlatformThreadComStart(m_useCom);
            PlatformThreadOleStart(m_useOle);
            RefreshSettings();
            if (TraceEnabled()) {
                GSTRING text;
                text.Format(" %s Desc='%s', id='%ld' start.", static_cast<const char*>(GTimeTick::NowText(false)),
                            static_cast<const char*>(description), long(PortCurrentThreadId()));
                DebugTrace(__FILE__, __LINE__, THREAD_MODULE, text);
            }
            Run();
            SetCheckpoint(CHECKPOINT_AFTER_RUN);
            RefreshSettings();
            SetCheckpoint(CHECKPOINT_AFTER_SETTINGS);
            // Cleared once Run returns, so ShouldQuit called from this thread no longer pumps
            // messages.
            m_threadId.store(0);
            if (TraceEnabled()) {
                GSTRING text;
                text.Format(" %s Desc='%s', id='%ld' stop.", static_cast<const char*>(GTimeTick::NowText(false)),
                            static_cast<const char*>(description), long(PortCurrentThreadId()));
                DebugTrace(__FILE__, __LINE__, THREAD_MODULE, text);
            }
        }
        catch (...) {
            GTraceCaughtException(__FILE__, __LINE__);
            throw;
        }
    }
    catch (...) {
        GSTRING text;
        text.Format("Thread Description : %s, thread step : %ld,%ld", static_cast<const char*>(description),
                    long(m_checkpoint.load()), long(m_checkpoint2.load()));
        DebugTraceInfo(__FILE__, __LINE__, THREAD_MODULE, text);
    }
    try {
        try {
            OnExit();
            SetCheckpoint(CHECKPOINT_AFTER_ONEXIT);
        }
        catch (...) {
            GTraceCaughtException(__FILE__, __LINE__);
            throw;
        }
    }
    catch (...) {
        GSTRING text;
        text.Format("Thread Description : %s, 2nd try block.", static_cast<const char*>(description));
        DebugTraceInfo(__FILE__, __LINE__, THREAD_MODULE, text);
    }
    // The flag is cleared before the thread counts as done: once m_done is
    // set its owner may destroy the object, so nothing touches it after.
    ClearQuitAsDone();
    m_done.store(1);
    PlatformOleUninitialize();
    PlatformCoUninitialize();
    RFDetachThread();
}

void GTHREAD::Run()
{
    RF rf("GTHREAD::Run");
    SetTlsEventShouldQuit();
    // Each thread seeds with the time multiplied by its id, so threads started in the same second
    // get different seeds.
    srand(unsigned(time(nullptr)) * unsigned(PortCurrentThreadId()));
    // Takes a forced sample before OnStart, which becomes the baseline for this run's CPU counter.
    UpdateCpuCounter(true);

    OnStart();
    SetCheckpoint(CHECKPOINT_BEFORE_GO);
    Go();
    SetCheckpoint(CHECKPOINT_AFTER_GO);
    OnStop();
    SetCheckpoint(CHECKPOINT_AFTER_ONSTOP);

    UpdateCpuCounter(true);
    GSTRING statistics;
    double percent = 0;
    GTimeTick active;
    // A forced sample is taken just before this, so the figures cover the whole run. A warning is
    // issued when average use over the thread's lifetime exceeds 50%.
    GetCpuStatistics(statistics, percent, active);
    if (percent > 50.0 && active.Value() > 0)
        DebugWarning(__FILE__, __LINE__, "THREAD", statistics);
    SetCheckpoint(CHECKPOINT_AFTER_CPU_WARNING);
    ResetTlsEventShouldQuit();
    SetCheckpoint(CHECKPOINT_AFTER_TLS);

    // Holding ThreadsLock keeps the list from being deleted while counters are refreshed.
    // RefreshAllCounters runs at most once every 300000 ticks.
    GCS_LOCK_DBG hold(ThreadsLock());
    if (!g_internalthreads)
        DebugError(
            __FILE__, __LINE__, THREAD_MODULE,
            "g_internalthreads should not be null here. Means 'this' has been deleted before thread terminated.");
    else
        RefreshAllCounters();
}

bool GTHREAD::OnStart() { return true; }
void GTHREAD::OnStop() {}
void GTHREAD::OnExit() {}
void GTHREAD::Go() { RF rf("GTHREAD::Go"); }

// -------------------------------------------------------------------- stop

bool GTHREAD::Stop(bool wait, bool pollOnce) { return EndThread(wait, pollOnce); }

bool GTHREAD::EndThread(bool wait, bool pollOnce)
{
    RF rf("GTHREAD::EndThread");
    RefreshSettings();
    // There is no handle when the thread never started, was already stopped, or was handed to
    // m_detached by a stop that did not wait.
    if (!m_handle.load()) {
        if (m_detached && wait)
            return JoinDetached(pollOnce);
        return true;
    }
    if (wait && TraceEnabled()) {
        GSTRING text;
        text.Format(" LocalTime %s : Thread (Description='%s', id='0x%0X') request to stop.",
                    static_cast<const char*>(GTimeTick::LocalTime().FormatDate(
                        GSTRING("$www$ $dd$/$ooo$/$yy$ $HH$:$mm$:$ss$.$tt$"), g_dateLanguage)),
                    static_cast<const char*>(GetDescription()), unsigned(m_threadId.load()));
        DebugTrace(__FILE__, __LINE__, THREAD_MODULE, text);
    }
    // Raises the flag and the event, so the body's ShouldQuit returns true and waits on the event
    // end.
    SetQuit(1);
    if (!wait) {
        // The body may still be running: its quit request stands until it
        // returns, and the object keeps the handle to wait for that end
        // (a previous detached run has ended: Start waited for it).
        if (m_detached)
            JoinDetached(false);
        // The handle moves atomically to m_detached. A later waiting Stop, including the one at
        // the start of Start, joins and closes it.
        m_detached = m_handle.exchange(nullptr);
        return true;
    }
    {
        GCHRONOMETRE stopwatch;
        stopwatch.Start();
        bool sawDone = false;
        // Polls every 100 ms until m_done is seen or the handle is signalled. With pollOnce, the
        // first timeout returns false and leaves the handle open, so the caller can poll again.
        for (;;) {
            if (m_done.load()) {
                sawDone = true;
                break;
            }
            const uint32_t result = PortWaitForSingleObject(m_handle, 100);
            if (result == PORT_WAIT_TIMEOUT) {
                if (pollOnce)
                    return false;
                continue;
            }
            if (result == PORT_WAIT_FAILED)
                G_FUNCTION_FAILED(STOP_MODULE, "WaitForSingleObject");
            else if (result != PORT_WAIT_OBJECT_0)
                DebugWarning(__FILE__, __LINE__, STOP_MODULE,
                             GSTRING("WaitForSingleObject returned: ") + GSTRING::FromLong(long(result)));
            // The handle was signalled but ThreadBody never set m_done, so the thread ended before
            // finishing. m_done is forced so the object reads as done.
            if (!m_done.load()) {
                DebugError(__FILE__, __LINE__, STOP_MODULE, "Forcing m_done to true.");
                m_done.store(1);
            }
            break;
        }
        // The body has returned; what is left of the thread ends at once.
        // Waiting for it keeps the stop's promise that no thread is left.
        if (sawDone)
            PortWaitForSingleObject(m_handle, PORT_INFINITE);
        const int64_t took = stopwatch.GetTime().Value();
        if (took > 2000) {
            GSTRING text;
            text.Format("Thread (description='%s') took %lld ms to stop", static_cast<const char*>(GetDescription()),
                        (long long)took);
            DebugWarning(__FILE__, __LINE__, THREAD_MODULE, text);
        }
    }
    // The handle is taken and cleared in one step before it is closed. The quit flag is then
    // cleared while m_done is still in its previous state.
    if (!PortCloseSyncHandle(m_handle.exchange(nullptr)))
        DebugAssert(__FILE__, __LINE__, THREAD_MODULE, "0");
    SetQuit(0);
    m_done.store(1);
    return true;
}

bool GTHREAD::JoinDetached(bool pollOnce)
{
    RF rf("GTHREAD::JoinDetached");
    // pollOnce waits 100 ms and returns false if the thread has not ended. Otherwise it waits with
    // no limit.
    const uint32_t result = PortWaitForSingleObject(m_detached, pollOnce ? 100 : PORT_INFINITE);
    if (result == PORT_WAIT_TIMEOUT)
        return false;
    if (result != PORT_WAIT_OBJECT_0)
        G_FUNCTION_FAILED(STOP_MODULE, "WaitForSingleObject");
    if (!PortCloseSyncHandle(m_detached))
        DebugAssert(__FILE__, __LINE__, THREAD_MODULE, "0");
    m_detached = nullptr;
    m_done.store(1);
    SetQuit(0);
    return true;
}

// ------------------------------------------------------------------- CPU

void GTHREAD::GetCpuStatistics(GSTRING& text, double& percent, GTimeTick& active)
{
    RF rf("GTHREAD::GetCpuStatistics");
    percent = 0;
    active = 0;
    text.Empty();
    void* handle = m_handle.load();
    if (!handle)
        return;
    uint64_t creation = 0, exit = 0, kernel = 0, user = 0;
    if (!PortGetThreadTimes(handle, &creation, &exit, &kernel, &user)) {
        G_FUNCTION_FAILED(THREAD_MODULE, "GetThreadTimes failed!");
    } else {
        // Kernel plus user time divided by 10000 is compared with elapsed time in the same unit.
        // For example, 25,000,000 gives busy = 2500, and with elapsed = 5000 the average is 50%.
        const int64_t busy = int64_t((kernel + user) / 10000u);
        int64_t elapsed = GTimeTick::SystemTime().Value() - int64_t(creation / 10000u);
        // Clamping elapsed to at least busy keeps percent at or below 100.
        if (elapsed < busy)
            elapsed = busy;
        if (elapsed > 0) {
            percent = double(busy) / double(elapsed) * 100.0;
            active = GTimeTick(elapsed);
        }
    }
    text.Format("%s. Active for %ldms. Cpu usage average %.0lf%%", static_cast<const char*>(GetDescription()),
                long(active.Value()), percent);
}

void GTHREAD::TakeCpuSample(bool force)
{
    void* handle = m_handle.load();
    // A different handle means a new run, so sampling restarts from a fresh baseline.
    if (handle != m_cpu.handle) {
        m_cpu.handle = handle;
        m_cpu.nextSample = 0;
    }
    if (!handle)
        return;
    uint64_t creation, exit, kernel, user;
    if (!PortGetThreadTimes(handle, &creation, &exit, &kernel, &user))
        return;
    const int64_t now = TickNow();
    // The first sample only records the baseline. The next sample is due 5000 ticks later, unless
    // forced.
    if (m_cpu.nextSample == 0) {
        m_cpu.lastSample = now;
        m_cpu.nextSample = now + 5000;
        m_cpu.kernel = kernel;
        m_cpu.user = user;
        return;
    }
    if (!force && now < m_cpu.nextSample)
        return;
    m_cpu.nextSample = now + 5000;
    // The delta is added only if both times grew and the clock moved on. Otherwise the new
    // readings simply become the baseline.
    if (kernel >= m_cpu.kernel && user >= m_cpu.user && now > m_cpu.lastSample)
        m_cpu.pending += (kernel - m_cpu.kernel) + (user - m_cpu.user);
    m_cpu.kernel = kernel;
    m_cpu.user = user;
    m_cpu.lastSample = now;
}

void GTHREAD::UpdateCpuCounter(bool force)
{
    RF rf("GTHREAD::UpdateCpuCounter");
    if (GetCounterName().IsEmpty())
        SetCounterName(GetDescription());
    PerformanceCounterPercentRunTime* counter =
        PerformanceCounterList::Instance().Get(GetCounterName() + "/Thread/Cpu");
    // The sample is the thread's own and, every five minutes, the refresh
    // of all counters' from another thread: both under the list's lock.
    GCS* lock = nullptr;
    if (GSTLIST* list = dynamic_cast<GSTLIST*>(GetList()))
        lock = list->GetLock();
    LIST_HOLD hold(lock);
    // While running, a sample is taken and the pending delta is pushed. After the run, leftovers
    // are pushed and nextSample is reset, so the next run starts a new baseline.
    if (m_done.load() == 0) {
        TakeCpuSample(force);
        const uint64_t used = m_cpu.pending;
        m_cpu.pending = 0;
        counter->Add(used);
    } else {
        counter->Add(m_cpu.pending);
        m_cpu.pending = 0;
        m_cpu.nextSample = 0;
    }
}

void GTHREAD::RefreshAllCounters()
{
    GTHREAD_LIST* list = g_internalthreads;
    const int64_t now = TickNow();
    // A cheap unlocked check comes first. The deadline is checked again under the list lock, so
    // only one caller refreshes in each 300000-tick period.
    if (!list || now <= list->m_nextCounterRefresh)
        return;
    GCS_LOCK_DBG hold(*list->GetLock());
    if (now <= list->m_nextCounterRefresh)
        return;
    list->m_nextCounterRefresh = now + 300000;
    // A thread that never started has used no CPU, and it may still be
    // under construction on another thread (named by its own constructor).
    for (int i = 0; i < list->Items(); ++i) {
        GTHREAD* thread = (*list)[i];
        // m_startTime is set only by Start, so threads that never started are skipped.
        if (thread->m_startTime.load() != 0)
            thread->UpdateCpuCounter(false);
    }
}
