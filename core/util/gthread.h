// GTHREAD: the library's worker-thread base class.
//
// A subclass overrides Go (the body) and polls ShouldQuit; the owner calls
// Start and stops the thread with Stop/EndThread, which raises the quit
// flag, waits for the body to return and closes the thread's handle.  Every
// constructed thread is in the process-wide list g_internalthreads; a
// running thread finds its quit event (and its ThreadInterfaceBase) in two
// thread-local slots.  Each thread installs the fault translator (a fault
// in the body ends the run as a GEXCEPTION_STRUCTURED, traced) and starts
// COM and OLE as m_useCom and m_useOle ask, ending them as it ends.
// Starts, stops and quit-flag changes are traced when the registry
// switches Trace and TraceSetQuits are on (HKLM
// "SOFTWARE\Orbelund\Perf\gthread\", read at most once a minute); each
// run feeds the per-thread CPU counter "<counter name>/Thread/Cpu" and
// warns (module "THREAD") when it averaged more than 50 % of a processor.
#pragma once

#include <stdint.h>

#include <atomic>

#include "DelayTrace.h"
#include "gstlist.h"
#include "gstring.h"
#include "gsync.h"
#include "gtime.h"
#include "port/gport_sync.h"

// What another thread may ask a library thread (the second slot).
class ThreadInterfaceBase {
public:
    virtual ~ThreadInterfaceBase() {}
    // Copies the description, at most size bytes (no terminator when it fills them).
    virtual void GetDescription(char* buffer, int size) = 0;
    virtual int GetCheckpoint() = 0;
    virtual int GetCheckpoint2() = 0;
    virtual void SetUsesWindowsSendMessages(bool uses) = 0;
    virtual bool GetUsesWindowsSendMessages() = 0;
    virtual bool InterfaceShouldQuit() = 0;
};

// A GSTLIST whose elements are of one type.
template <class T>
class GTYPEDSTLIST : public GSTLIST {
public:
    T* operator[](int index) { return static_cast<T*>(GetAt(index)); }
    T* GetTypedAt(int index) { return static_cast<T*>(GetAt(index)); }
};

class GTHREAD;

class GTHREAD_LIST : public GTYPEDSTLIST<GTHREAD> {
public:
    GTHREAD_LIST() : m_nextCounterRefresh(0) {}
    // Tick count at which the CPU counters of all threads are next refreshed.
    int64_t m_nextCounterRefresh;
};

// The list of all constructed threads; null while there is none.  Guard
// membership with its lock.
extern GTHREAD_LIST* g_internalthreads;

class GTHREAD : public GNODE, public ThreadInterfaceBase {
public:
    // Checkpoints left on the way through a run.
    enum {
        CHECKPOINT_BEFORE_GO = 10000000,
        CHECKPOINT_AFTER_GO = 10000100,
        CHECKPOINT_AFTER_ONSTOP = 10000200,
        CHECKPOINT_AFTER_CPU_WARNING = 10000500,
        CHECKPOINT_AFTER_TLS = 10000600,
        CHECKPOINT_AFTER_RUN = 10000700,
        CHECKPOINT_AFTER_SETTINGS = 10000800,
        CHECKPOINT_AFTER_ONEXIT = 10001000,
    };

    GTHREAD();
    ~GTHREAD() override;

    GTHREAD(const GTHREAD&) = delete;
    GTHREAD& operator=(const GTHREAD&) = delete;

    // True when the thread is not running (the quit flag is cleared then).
    virtual bool Done();
    // Starts the thread, stopping a previous run first.  Refused (with an
    // error report) while another thread is inside Start of this object.
    virtual void Start();
    // Raises the quit flag of a running thread.
    virtual void SignalQuit();
    virtual bool Stop(bool wait = true, bool pollOnce = false);
    virtual void Run();
    virtual bool OnStart();
    virtual void OnStop();
    virtual void OnExit();
    virtual void Go();
    // False when done; otherwise pumps the thread's window messages (from
    // the thread itself) and answers the quit flag.
    virtual bool ShouldQuit();

    // The stop operation: true when the thread is stopped (or never ran);
    // false only with pollOnce, when it did not end within one 100-ms wait
    // (the handle stays open).  Without wait the handle is let go at once
    // but the quit request stays raised until the body has returned; a
    // later waiting stop, Start and the destructor wait for that end.
    bool EndThread(bool wait, bool pollOnce);

    void SetDescription(const GSTRING& description);
    GSTRING GetDescription();
    GSTRING GetCounterName();
    void SetPriority(int priority);
    int GetPriority() const { return m_priority; }
    // The thread id while running, else 0.
    uint32_t GetThreadId() const { return m_threadId.load(); }
    void* GetHandle() const { return m_handle.load(); }
    int GetQuit() const { return m_quit.load(); }
    // The quit event: set while the quit flag is raised.
    GSyncEvent& GetQuitEvent() { return m_quitEvent; }

    // "<description>. Active for <n>ms. Cpu usage average <p>%"; percent
    // and active are 0 (and the text empty) without a handle.
    void GetCpuStatistics(GSTRING& text, double& percent, GTimeTick& active);

    // Re-reads the trace switches at most once a minute.
    static void RefreshSettings();
    static bool TraceEnabled();
    static bool TraceSetQuitsEnabled();

    // The thread-local slots: the running thread's quit-event handle and
    // its ThreadInterfaceBase (PORT_TLS_INVALID while no GTHREAD exists).
    static uint32_t GetTlsQuitEventSlot();
    static uint32_t GetTlsInterfaceSlot();
    void AllocTlsShouldQuit();
    void FreeTlsShouldQuit();
    void SetTlsEventShouldQuit();
    void ResetTlsEventShouldQuit();

    // ThreadInterfaceBase.
    void GetDescription(char* buffer, int size) override;
    int GetCheckpoint() override { return m_checkpoint.load(); }
    int GetCheckpoint2() override { return m_checkpoint2.load(); }
    void SetUsesWindowsSendMessages(bool uses) override;
    bool GetUsesWindowsSendMessages() override { return m_usesWindowsSendMessages; }
    bool InterfaceShouldQuit() override { return ShouldQuit(); }

protected:
    void SetCheckpoint(int value) { m_checkpoint.store(value); }
    void SetCheckpoint2(int value) { m_checkpoint2.store(value); }

    // Left to derived classes: stack size, COM/OLE start and the pump.
    uint32_t m_stackSize;
    bool m_useCom;
    bool m_useOle;
    int32_t m_pumpMessages;

private:
    struct CPU_SAMPLE {
        uint64_t pending;  // CPU time of the last interval, 100 ns
        int64_t nextSample;
        int64_t lastSample;
        uint64_t kernel, user;
        void* handle;
    };

    static unsigned PORT_THREAD_CALL ThreadProcedure(void* argument);
    void ThreadBody();
    void SetQuit(int32_t quit);
    // The done branch of the setter, run by the thread itself before it
    // marks itself done.
    void ClearQuitAsDone();
    // Waits for the end of a run stopped without waiting (one 100-ms wait
    // with pollOnce: false when it has not ended) and lets go of it.
    bool JoinDetached(bool pollOnce);
    void TraceQuitChange(const char* text);
    void SetCounterName(const GSTRING& text);
    void TakeCpuSample(bool force);
    void UpdateCpuCounter(bool force);
    static void RefreshAllCounters();

    std::atomic<int32_t> m_quit;
    GSyncMutex m_startMutex;
    CPU_SAMPLE m_cpu;
    GSTRING m_description;
    GSTRING m_counterName;
    std::atomic<uint32_t> m_threadId;
    std::atomic<int32_t> m_checkpoint;
    std::atomic<int32_t> m_checkpoint2;
    std::atomic<int32_t> m_done;
    std::atomic<void*> m_handle;
    // The handle of a run stopped without waiting: kept to wait for its
    // end before the object is started again or destroyed.
    void* m_detached;
    int m_priority;
    MDelayTrace m_delayTrace;
    GSyncEvent m_quitEvent;
    std::atomic<int64_t> m_startTime;
    uint32_t m_starterThreadId;
    bool m_usesWindowsSendMessages;
};
