/*
 * Keeps deadline timers checked by one supervisor thread, created when the first dog is added and
 * deleted when the count drops to zero. Each dog adds itself in its constructor and removes itself
 * in its destructor under g_watchdogSupervisorLock. The supervisor's Go loop reads the tick source
 * once per pass, checks every dog under the list's own lock, and calls Fire on those due, which
 * disarms the dog and calls Expire. Set and SetAbsolute rearm a dog through atomic fields, so they
 * can run while the supervisor checks it.
 */
#include "gwatchdog.h"

#include "debug.h"
#include "gticksource.h"
#include "gtime.h"
#include "port/gport.h"
#include "rf.h"
#include "snprintf.h"

#include <exception>

// The supervisor's lock, g_watchdogSupervisorLock, is one of the start-up
// globals (gstartup.cpp), built there in their fixed order.

namespace {

// Created lazily and read or replaced only under g_watchdogSupervisorLock.
GWATCHDOG_SUPERVISOR* g_supervisor = nullptr;
int g_dogCount = 0;
// The exit handler is registered at most once per process, even when supervisors come and go.
bool g_exitRegistered = false;

const char* const SUPERVISOR_MODULE = "GWATCHDOG_SUPERVISOR";
const char* const DOG_MODULE = "GWATCHDOG";

// Runs even when dogs remain; the supervisor's destructor detaches them without deleting them.
void DeleteSupervisorAtExit()
{
    GCS_LOCK_DBG hold(g_watchdogSupervisorLock);
    delete g_supervisor;
    g_supervisor = nullptr;
}

GSTRING TickText(int64_t tick) { return GTimeTick(tick).ToText(true); }

void TraceCaught(const char* className)
{
    char text[256];
    GSnprintf(text, sizeof text, "Exception caught, class '%s'", className);
    DebugTraceInfo(__FILE__, __LINE__, "GEXCEPTION", text);
}

}  // namespace

// --------------------------------------------------------------- GWATCH_DOG

GWATCH_DOG::GWATCH_DOG(uint32_t milliseconds) : m_timeout(0), m_deadline(0), m_absolute(false), m_expired(false)
{
    RF rf("GWATCH_DOG::GWATCH_DOG");
    Set(milliseconds);
    GWATCHDOG_SUPERVISOR::Add(this);
}

GWATCH_DOG::~GWATCH_DOG()
{
    RF rf("GWATCH_DOG::~GWATCH_DOG");
    GWATCHDOG_SUPERVISOR::Remove(this);
}

void GWATCH_DOG::Set(uint32_t milliseconds)
{
    m_timeout.store(milliseconds);
    m_expired.store(false);
    m_absolute.store(false);
    // Zero disarms; Set(500) at tick 1000 gives deadline 1500.
    m_deadline.store(milliseconds ? GTickSourceNow() + int64_t(milliseconds) : 0);
}

void GWATCH_DOG::SetAbsolute(int64_t deadline)
{
    m_expired.store(false);
    // The deadline is stored before the mode flag, so a supervisor that sees the absolute flag
    // reads the new deadline.
    m_deadline.store(deadline);
    m_absolute.store(true);
}

void GWATCH_DOG::Expire() {}

void GWATCH_DOG::Fire()
{
    // Clearing the deadline first makes each arming fire at most once.
    m_deadline.store(0);
    m_expired.store(true);
    Expire();
}

void GWATCH_DOG::CheckRelative(int64_t now)
{
    // A deadline more than RELATIVE_WINDOW behind now is left unfired and stays set.
    const int64_t deadline = m_deadline.load();
    if (deadline == 0)
        return;
    // The whole tick count: its low 32 bits wrap after 49.7 days of uptime,
    // and a deadline past the wrap would never be reached.
    if (deadline <= now && now - deadline < RELATIVE_WINDOW) {
        GSTRING text;
        text.Format("Expiring after %Ld ms (%Ld >= %Ld)", (long long)m_timeout.load(), (long long)now,
                    (long long)deadline);
        DebugTrace(__FILE__, __LINE__, DOG_MODULE, text);
        Fire();
    }
}

void GWATCH_DOG::CheckAbsolute(int64_t now)
{
    const int64_t deadline = m_deadline.load();
    if (deadline == 0 || now < deadline)
        return;
    // Late by at most ABSOLUTE_LATE_LIMIT it fires; later than that it is rearmed at now plus
    // ABSOLUTE_RETRY without firing.
    if (now - deadline <= ABSOLUTE_LATE_LIMIT) {
        GSTRING text;
        text.Format("Expiring %Ld >= %Ld", (long long)now, (long long)deadline);
        DebugTrace(__FILE__, __LINE__, DOG_MODULE, text);
        Fire();
        return;
    }
    GSTRING text;
    text.Format("Would expire but we are over by 10 minutes. Resetting for another 1 minutes. %s >= %s",
                static_cast<const char*>(TickText(now)), static_cast<const char*>(TickText(deadline)));
    DebugWarning(__FILE__, __LINE__, DOG_MODULE, text);
    m_deadline.store(now + ABSOLUTE_RETRY);
}

// ----------------------------------------------------- GWATCHDOG_SUPERVISOR

GWATCHDOG_SUPERVISOR::GWATCHDOG_SUPERVISOR() : m_passes(0)
{
    RF rf("GWATCHDOG_SUPERVISOR::GWATCHDOG_SUPERVISOR");
    SetDescription(GSTRING("GWATCHDOG_SUPERVISOR"));
    // The thread starts here, while Add still holds the supervisor lock.
    Start();
}

GWATCHDOG_SUPERVISOR::~GWATCHDOG_SUPERVISOR()
{
    RF rf("GWATCHDOG_SUPERVISOR::~GWATCHDOG_SUPERVISOR");
    // The dogs belong to their owners: take them out, do not delete them.
    while (m_dogs.Items() > 0)
        m_dogs.Detach(m_dogs.GetAt(0));
    // Stopped only after the list is empty, so the thread cannot reach a dog that was detached.
    Stop(true, false);
}

GWATCHDOG_SUPERVISOR* GWATCHDOG_SUPERVISOR::Instance() { return g_supervisor; }
int GWATCHDOG_SUPERVISOR::Count() { return g_dogCount; }

void GWATCHDOG_SUPERVISOR::Add(GWATCH_DOG* dog)
{
    RF rf("GWATCHDOG_SUPERVISOR::Add");
    GCS_LOCK_DBG hold(g_watchdogSupervisorLock);
    if (!g_supervisor) {
        // One shutdown function serves every supervisor of the process.
        if (!g_exitRegistered) {
            g_exitRegistered = true;
            DebugAtExit(DeleteSupervisorAtExit);
        }
        g_supervisor = new GWATCHDOG_SUPERVISOR;
        DebugTrace(__FILE__, __LINE__, SUPERVISOR_MODULE, "Creating watch dog supervisor");
    }
    ++g_dogCount;
    g_supervisor->m_dogs.Append(dog);
}

void GWATCHDOG_SUPERVISOR::Remove(GWATCH_DOG* dog)
{
    RF rf("GWATCHDOG_SUPERVISOR::Remove");
    GCS_LOCK_DBG hold(g_watchdogSupervisorLock);
    if (!g_supervisor)
        return;
    g_supervisor->m_dogs.Detach(dog);
    // Dropping to zero deletes the supervisor, and the next Add builds a new one; the count is
    // clamped at zero.
    if (--g_dogCount < 1) {
        g_dogCount = 0;
        delete g_supervisor;
        g_supervisor = nullptr;
        DebugTrace(__FILE__, __LINE__, SUPERVISOR_MODULE, "Deleting watch dog supervisor");
    }
}

void GWATCHDOG_SUPERVISOR::Go()
{
    RF rf("GWATCHDOG_SUPERVISOR::Go");
    // Whatever escapes is traced and passed on to the thread's own guard.
    try {
        SetCheckpoint(1);
        while (!ShouldQuit()) {
            const int64_t now = GTickSourceNow();
            SetCheckpoint2(0);
            {
                // Held for the whole pass, so Fire and Expire run under the list's lock.
                GCS_LOCK_DBG hold(*m_dogs.GetLock());
                for (int i = 0; i < m_dogs.Items(); ++i) {
                    GWATCH_DOG* dog = m_dogs[i];
                    // The checkpoint records dog index and branch: dog 3 in the absolute branch
                    // shows 30002.
                    SetCheckpoint2(i * 10000 + 1);
                    if (!dog->m_absolute.load()) {
                        SetCheckpoint2(i * 10000 + 3);
                        dog->CheckRelative(now);
                    } else {
                        SetCheckpoint2(i * 10000 + 2);
                        dog->CheckAbsolute(now);
                    }
                }
            }
            m_passes.fetch_add(1);
            SetCheckpoint(100);
            SetCheckpoint2(0);
            // The sleep between passes bounds how late a dog can fire past its deadline.
            PortSleep(10);
        }
    }
    catch (const std::exception& e) {
        TraceCaught(e.what());
        throw;
    }
    catch (...) {
        DebugTraceInfo(__FILE__, __LINE__, "GEXCEPTION", "Exception caught, class is unknown");
        throw;
    }
}
