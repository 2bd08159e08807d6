// Watchdogs: GWATCH_DOG is a list node with a deadline on the tick count
// (gticksource.h).  Every watchdog of the process sits in the list of one
// supervisor thread, GWATCHDOG_SUPERVISOR, which checks all deadlines every
// 10 ms and calls Expire once when a deadline passes; Set re-arms.  The
// supervisor is created with the first watchdog and deleted with the last.
//
// Expire runs on the supervisor thread with the supervisor's list locked:
// it must be short and must not create or destroy watchdogs.  Destroying
// the last watchdog waits for the supervisor thread to end, so it must not
// happen on that thread.
#pragma once

#include <stdint.h>

#include <atomic>

#include "glock.h"
#include "gstlist.h"
#include "gthread.h"

class GWATCH_DOG : public GNODE {
public:
    enum : int64_t {
        RELATIVE_WINDOW = 86400000,  // a relative deadline older than this never fires
        ABSOLUTE_LATE_LIMIT = 600000,
        ABSOLUTE_RETRY = 60000,
    };

    // Arms the dog (0 leaves it disarmed) and registers it.
    explicit GWATCH_DOG(uint32_t milliseconds);
    ~GWATCH_DOG() override;

    GWATCH_DOG(const GWATCH_DOG&) = delete;
    GWATCH_DOG& operator=(const GWATCH_DOG&) = delete;

    // Deadline = tick count + milliseconds (0 disarms); clears the expired
    // flag and the absolute mode.
    void Set(uint32_t milliseconds);
    // Arms the dog for a deadline on the tick count with the 64-bit check.
    void SetAbsolute(int64_t deadline);
    virtual void Expire();

    uint64_t GetTimeout() const { return m_timeout.load(); }
    int64_t GetDeadline() const { return m_deadline.load(); }
    bool IsAbsolute() const { return m_absolute.load(); }
    bool IsExpired() const { return m_expired.load(); }

private:
    friend class GWATCHDOG_SUPERVISOR;

    void CheckRelative(int64_t now);
    void CheckAbsolute(int64_t now);
    void Fire();

    std::atomic<uint64_t> m_timeout;
    std::atomic<int64_t> m_deadline;
    std::atomic<bool> m_absolute;
    std::atomic<bool> m_expired;
};

class GWATCH_DOG_LIST : public GSTLIST {
public:
    GWATCH_DOG* operator[](int index) { return static_cast<GWATCH_DOG*>(GetAt(index)); }
};

class GWATCHDOG_SUPERVISOR : public GTHREAD {
public:
    GWATCHDOG_SUPERVISOR();
    ~GWATCHDOG_SUPERVISOR() override;

    void Go() override;

    static void Add(GWATCH_DOG* dog);
    static void Remove(GWATCH_DOG* dog);

    // The process's supervisor (null while no watchdog exists), the number
    // of registered watchdogs and the passes over them so far; for tests
    // and dumps.  Read them under g_watchdogSupervisorLock.
    static GWATCHDOG_SUPERVISOR* Instance();
    static int Count();
    uint64_t GetPasses() const { return m_passes.load(); }

private:
    GWATCH_DOG_LIST m_dogs;
    std::atomic<uint64_t> m_passes;
};

// Serialises Add and Remove; built during static initialisation.
extern GCS g_watchdogSupervisorLock;
