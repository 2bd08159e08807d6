// Platform services: tick count, instance handle, process token, COM and
// OLE counters, the initialisation the library makes and PlatformExit.
#include "platform.h"

#include <string.h>

#include <atomic>

#include "debug.h"
#include "port/gport.h"
#include "port/gport_except.h"
#include "port/gport_platform.h"
#include "port/gport_thread.h"
#include "rf.h"
#include "snprintf.h"

namespace {

const char PLATFORM_MODULE[] = "PLATFORM";
// At most 16 cleanups can be registered; PlatformAddCleanup refuses more.
constexpr int CLEANUP_ENTRIES = 16;

// Counts PlatformInitialize calls not yet matched by PlatformExit. Only the exit that brings it to
// zero tears down.
volatile int32_t g_platformInitCount = 0;
void* g_instance = nullptr;

// Once-only state, meant to be reached first from one thread.
bool g_tokenOpened = false;
void* g_processToken = nullptr;
// The 64-bit tick function: every thread's clock (GTimeTick::TickCount)
// asks, so the look-up is published atomically and reported once.
enum { TICK_UNKNOWN, TICK_FOUND, TICK_MISSING };
std::atomic<int> g_tickState{TICK_UNKNOWN};

// Each slot holds, per thread, whether this library has initialised that family on the thread.
uint32_t g_comSlot = PORT_TLS_INVALID;
uint32_t g_oleSlot = PORT_TLS_INVALID;

struct CLEANUP_ENTRY {
    void (*function)(void*);
    void* argument;
};
CLEANUP_ENTRY g_cleanup[CLEANUP_ENTRIES];
int g_cleanupCount = 0;

bool g_windowClassRegistered = false;
void (*g_globalsRelease)() = nullptr;

// A thread's counter in its slot: 0 or 1, kept as the slot's pointer value.
bool ReadCounter(uint32_t slot, intptr_t* counter)
{
    void* value = nullptr;
    // false when the slot was never allocated or cannot be read; callers then do nothing.
    if (slot == PORT_TLS_INVALID || !PortTlsGetValue(slot, &value))
        return false;
    *counter = reinterpret_cast<intptr_t>(value);
    return true;
}

void WriteCounter(uint32_t slot, intptr_t counter)
{
    if (slot != PORT_TLS_INVALID)
        PortTlsSetValue(slot, reinterpret_cast<void*>(counter));
}

// The COM and OLE families are the same apart from their slot and calls.
void Initialise(uint32_t slot, long (*initialize)())
{
    intptr_t counter = 0;
    // Only a thread whose counter is 0 calls initialize, so repeated calls on one thread
    // initialise once. Calls do not nest.
    if (!ReadCounter(slot, &counter) || counter != 0)
        return;
    initialize();  // its result is not examined: the counter says we asked
    WriteCounter(slot, 1);
}

void Uninitialise(uint32_t slot, void (*uninitialize)())
{
    intptr_t counter = 0;
    if (!ReadCounter(slot, &counter))
        return;
    // The counter is cleared before the calls. With a counter of 0 or 1, one call undoes any
    // number of Initialise calls.
    WriteCounter(slot, 0);
    for (; counter > 0; --counter)
        uninitialize();
}

void ThreadStart(uint32_t slot, bool start, long (*initialize)())
{
    if (slot == PORT_TLS_INVALID)
        return;
    // Starts the thread's counter at 0, then initialises only when start is set.
    WriteCounter(slot, 0);
    if (start)
        Initialise(slot, initialize);
}

}  // namespace

uint64_t PlatformGetTickCount64()
{
    int state = g_tickState.load();
    if (state == TICK_UNKNOWN) {
        const int found = PortFindTickCount64();
        int expected = TICK_UNKNOWN;
        // The thread that publishes the answer reports a miss.
        if (g_tickState.compare_exchange_strong(expected, found == 0 ? TICK_FOUND : TICK_MISSING)) {
            if (found == 1)
                DebugError(__FILE__, __LINE__, PLATFORM_MODULE, "Unable to load kernel32.dll");
            else if (found != 0)
                DebugError(__FILE__, __LINE__, PLATFORM_MODULE, "Unable to load GetTickCount64()");
        }
        // Reloaded because another thread may have published first.
        state = g_tickState.load();
    }
    uint64_t ticks = 0;
    if (state == TICK_FOUND && PortCallTickCount64(&ticks))
        return ticks;
    // Used when the 64-bit function is missing or the call fails.
    return PortGetTickCount();
}

void* PlatformGetInstance() { return g_instance ? g_instance : PortGetMainModuleHandle(); }

void* PlatformGetProcessToken()
{
    if (!g_tokenOpened) {
        g_tokenOpened = true;
        // The result, even a null one, is kept until PlatformExit, so a failure is logged once.
        g_processToken = PortOpenProcessToken();
        if (!g_processToken)
            DebugError(__FILE__, __LINE__, PLATFORM_MODULE, "Unable to open process token");
    }
    return g_processToken;
}

bool PlatformIsInitialised() { return g_platformInitCount != 0; }

void PlatformCoInitialize()
{
    RF rf("PlatformCoInitialize");
    Initialise(g_comSlot, PortCoInitialize);
}

void PlatformCoUninitialize()
{
    RF rf("PlatformCoUninitialize");
    Uninitialise(g_comSlot, PortCoUninitialize);
}

void PlatformThreadComStart(bool start)
{
    RF rf("PlatformThreadComStart");
    ThreadStart(g_comSlot, start, PortCoInitialize);
}

void PlatformOleInitialize()
{
    RF rf("PlatformOleInitialize");
    Initialise(g_oleSlot, PortOleInitialize);
}

void PlatformOleUninitialize()
{
    RF rf("PlatformOleUninitialize");
    Uninitialise(g_oleSlot, PortOleUninitialize);
}

void PlatformThreadOleStart(bool start)
{
    RF rf("PlatformThreadOleStart");
    ThreadStart(g_oleSlot, start, PortOleInitialize);
}

bool PlatformInitialize(void* instance)
{
    RF rf("PlatformInitialize");
    // The count rises even when the function returns false, so every call needs its own
    // PlatformExit.
    PortInterlockedExchangeAdd(&g_platformInitCount, 1);
    if (instance)
        g_instance = instance;
    // Slots are allocated only while unset, so later calls reuse them.
    if (g_comSlot == PORT_TLS_INVALID)
        g_comSlot = PortTlsAlloc();
    if (g_oleSlot == PORT_TLS_INVALID)
        g_oleSlot = PortTlsAlloc();
    return g_comSlot != PORT_TLS_INVALID && g_oleSlot != PORT_TLS_INVALID;
}

// No duplicate check: a function registered twice runs twice.
bool PlatformAddCleanup(void (*function)(void*), void* argument)
{
    if (g_cleanupCount >= CLEANUP_ENTRIES)
        return false;
    g_cleanup[g_cleanupCount].function = function;
    g_cleanup[g_cleanupCount].argument = argument;
    ++g_cleanupCount;
    return true;
}

void PlatformSetWindowClassRegistered(bool registered) { g_windowClassRegistered = registered; }

void PlatformSetGlobalsRelease(void (*release)()) { g_globalsRelease = release; }

void PlatformExit()
{
    // Returns unless this call takes the count to zero.
    if (PortInterlockedExchangeAdd(&g_platformInitCount, -1) - 1 != 0)
        return;
    if (g_globalsRelease)
        g_globalsRelease();
    // Runs the newest cleanup first. Each slot is cleared before its function runs.
    for (int i = g_cleanupCount; i-- > 0;) {
        CLEANUP_ENTRY entry = g_cleanup[i];
        g_cleanup[i].function = nullptr;
        if (entry.function)
            entry.function(entry.argument);
    }
    g_cleanupCount = 0;
    if (g_windowClassRegistered) {
        g_windowClassRegistered = false;
        PortUnregisterClass("GTB_WINDOW_CLASS", PlatformGetInstance());
    }
    // OLE is undone before COM, and each only for the calling thread's counter.
    PlatformOleUninitialize();
    if (g_oleSlot != PORT_TLS_INVALID)
        PortTlsFree(g_oleSlot);
    g_oleSlot = PORT_TLS_INVALID;
    PlatformCoUninitialize();
    if (g_comSlot != PORT_TLS_INVALID)
        PortTlsFree(g_comSlot);
    g_comSlot = PORT_TLS_INVALID;
    PlatformRemoveSeTranslator();
    // The handle is closed: a later call opens the token again rather than
    // hand out the closed one.
    if (g_tokenOpened && g_processToken)
        PortCloseToken(g_processToken);
    g_processToken = nullptr;
    g_tokenOpened = false;
}

// ===================================================== exceptions and report

GEXCEPTION_STRUCTURED::GEXCEPTION_STRUCTURED(uint32_t code) : m_code(code)
{
    // The spaces reserve room for the hex digits written below.
    static const char TEMPLATE[] = "Structured Exception 0x        ";
    static_assert(sizeof TEMPLATE <= sizeof m_text, "the template fits the text");
    memcpy(m_text, TEMPLATE, sizeof TEMPLATE);
    char digits[9];
    int count = 0;
    // The do-while emits at least one digit: a code of 0 gives "0x0" and 255 gives "0xff", with no
    // leading zeros.
    do {
        digits[count++] = "0123456789abcdef"[code & 0xF];
        code >>= 4;
    } while (code);
    char* out = m_text + 23;  // right after "0x"
    while (count)
        *out++ = digits[--count];
    *out = 0;
}

GEXCEPTION_STRUCTURED::GEXCEPTION_STRUCTURED(const GEXCEPTION_STRUCTURED& other)
    : GEXCEPTION(other), m_code(other.m_code)
{
    memcpy(m_text, other.m_text, sizeof m_text);
}

GEXCEPTION_STRUCTURED& GEXCEPTION_STRUCTURED::operator=(const GEXCEPTION_STRUCTURED& other)
{
    memcpy(m_text, other.m_text, sizeof m_text);
    m_code = other.m_code;
    return *this;
}

// Must be called inside a catch block: the bare throw rethrows the exception being handled so it
// can be classified.
void GTraceCaughtException(const char* file, long line)
{
    try {
        throw;
    }
    catch (const GEXCEPTION& exception) {
        char text[250];
        GSnprintf(text, sizeof text, "Exception caught, class '%s'", exception.GetDescription());
        DebugTraceInfo(file, line, "GEXCEPTION", text);
    }
    catch (...) {
        DebugTraceInfo(file, line, "GEXCEPTION", "Exception caught, class is unknown");
    }
}

void PlatformRemoveSeTranslator() { PortRemoveSeTranslator(); }
