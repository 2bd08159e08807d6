/*
 * Records every trace text and structured event handed to the sinks in one block mapped on first
 * use: the record array first, then a 32 MiB arena of terminated strings. Text and Event both go
 * through Add, which takes the spin lock through HOLD, copies each string into the arena and keeps
 * its offset in the record. The readers take the same lock and build std::string values from those
 * offsets. Clear resets the counters without unmapping. The constructor and destructor only
 * install and remove the sinks, so the records outlive any one TRACE_CAPTURE.
 */
#include "trace_capture.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <regex>

#include "port/gport.h"

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace {

// Fixed storage: the sinks copy into it under a spin lock and never
// allocate.  Each record keeps the offsets of its texts in one arena.
constexpr size_t ARENA_SIZE = size_t(32) << 20;
// At most this many records are kept; the next one is dropped and sets the overflow flag.
constexpr int RECORD_CAPACITY = 131072;
constexpr int FIELDS = 8;  // context1, context2, module, file, function, chain, message; a text uses the first

struct RECORD {
    // True for a structured event, false for a plain text, which uses only field[0].
    bool event;
    long code;
    long line;
    // Byte offsets into g_arena, each the start of a terminated copy; an event fills seven of them
    // and a text one.
    uint32_t field[FIELDS];
};

// Mapped on first use rather than static: a leak checker scans every
// global at each program's exit, and most test programs capture little.
char* g_arena = nullptr;
// Arena bytes in use; each stored string takes its length plus one.
size_t g_used = 0;
RECORD* g_records = nullptr;
int g_count = 0;
bool g_overflowed = false;
// Guards every global here, and is taken only through HOLD.
std::atomic_flag g_busy = ATOMIC_FLAG_INIT;

void MapStorage()
{
    // One reservation holds both parts: 131072 records first, then the arena, so g_arena starts
    // sizeof(RECORD) * RECORD_CAPACITY bytes in.
    const size_t size = ARENA_SIZE + sizeof(RECORD) * RECORD_CAPACITY;
#if defined(_WIN32)
    void* storage = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
    void* storage = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (storage == MAP_FAILED)
        storage = nullptr;
#endif
    // Without storage the sinks cannot record anything, so the program aborts instead of going on.
    if (!storage)
        abort();
    g_records = static_cast<RECORD*>(storage);
    g_arena = static_cast<char*>(storage) + sizeof(RECORD) * RECORD_CAPACITY;
}

class HOLD {
public:
    HOLD()
    {
        // Spins instead of blocking, so the sinks take no system lock and allocate nothing;
        // because the lock is held, only the first holder maps the storage.
        while (g_busy.test_and_set(std::memory_order_acquire)) {
        }
        if (!g_records)
            MapStorage();
    }
    ~HOLD() { g_busy.clear(std::memory_order_release); }
};

// Copies a text into the arena; false when it is full.
bool Store(const char* text, uint32_t* offset)
{
    if (!text)
        text = "";
    // The length includes the terminator, so a null or empty text still takes one byte.
    const size_t length = strlen(text) + 1;
    // The whole string must fit: with 10 bytes left, a 9-character text needs 10 and fits, but a
    // 10-character one needs 11 and is refused.
    if (g_used + length > ARENA_SIZE)
        return false;
    memcpy(g_arena + g_used, text, length);
    *offset = uint32_t(g_used);
    g_used += length;
    return true;
}

void Add(bool event, long code, long line, const char* const* texts, int count)
{
    HOLD hold;
    if (g_count == RECORD_CAPACITY) {
        g_overflowed = true;
        return;
    }
    RECORD& record = g_records[g_count];
    record.event = event;
    record.code = code;
    record.line = line;
    // Remembers the arena position, so a record whose later text does not fit gives back the bytes
    // its earlier texts took.
    const size_t used = g_used;
    for (int i = 0; i < count; ++i)
        if (!Store(texts[i], &record.field[i])) {
            g_used = used;
            g_overflowed = true;
            return;
        }
    // The record counts only once all its texts are stored, so a dropped record leaves nothing
    // behind but the flag.
    ++g_count;
}

// The offsets are relative to g_arena, so a text stays readable until Clear lets later records
// overwrite it.
const char* Field(const RECORD& record, int index) { return g_arena + record.field[index]; }

// The fields come back in the order of Event's texts array: context1, context2, module, file,
// function, chain, message, with line taken from the record.
CAPTURED_EVENT ToEvent(const RECORD& record)
{
    return {record.code, Field(record, 0), Field(record, 1), Field(record, 2), Field(record, 3),
            record.line, Field(record, 4), Field(record, 5), Field(record, 6)};
}

// The events-only module leaves empty the slot that g_bothModule fills with Text.
const TRACE_MODULE g_eventModule = {nullptr, nullptr, nullptr, nullptr, TRACE_CAPTURE::Event};
const TRACE_MODULE g_bothModule = {nullptr, nullptr, nullptr, TRACE_CAPTURE::Text, TRACE_CAPTURE::Event};

}  // namespace

TRACE_CAPTURE::TRACE_CAPTURE(int sinks) : m_sinks(sinks)
{
    // Clearing first means the new capture holds only the reports made from now on.
    Clear();
    if (m_sinks & TEXTS)
        DebugSetTraceText(Text);
    if (m_sinks & EVENTS)
        DebugSetTraceEvent(Event);
}

TRACE_CAPTURE::~TRACE_CAPTURE()
{
    if (m_sinks & TEXTS)
        DebugSetTraceText(nullptr);
    if (m_sinks & EVENTS)
        DebugSetTraceEvent(nullptr);
}

void TRACE_CAPTURE::Text(const char* text) { Add(false, 0, 0, &text, 1); }

void TRACE_CAPTURE::Event(long code, const char* context1, const char* context2, const char* module, const char* file,
                          long line, const char* function, const char* chain, const char* message)
{
    const char* const texts[] = {context1, context2, module, file, function, chain, message};
    // Seven texts fill field[0] to field[6]; field[7] stays unused.
    Add(true, code, line, texts, 7);
}

// Any value with TEXTS set, such as TEXTS | EVENTS, picks the module with both sinks; EVENTS
// alone, or 0, gives the event sink only.
const TRACE_MODULE& TRACE_CAPTURE::Module(int sinks) { return (sinks & TEXTS) ? g_bothModule : g_eventModule; }

std::vector<std::string> TRACE_CAPTURE::Texts()
{
    HOLD hold;
    std::vector<std::string> texts;
    for (int i = 0; i < g_count; ++i)
        if (!g_records[i].event)
            texts.push_back(Field(g_records[i], 0));
    return texts;
}

std::vector<CAPTURED_EVENT> TRACE_CAPTURE::Events()
{
    HOLD hold;
    std::vector<CAPTURED_EVENT> events;
    for (int i = 0; i < g_count; ++i)
        if (g_records[i].event)
            events.push_back(ToEvent(g_records[i]));
    return events;
}

std::vector<CAPTURED_EVENT> TRACE_CAPTURE::EventsOf(const char* module)
{
    HOLD hold;
    std::vector<CAPTURED_EVENT> events;
    for (int i = 0; i < g_count; ++i)
        if (g_records[i].event && strcmp(Field(g_records[i], 2), module) == 0)
            events.push_back(ToEvent(g_records[i]));
    return events;
}

std::string TRACE_CAPTURE::Joined()
{
    HOLD hold;
    std::string all;
    for (int i = 0; i < g_count; ++i)
        if (!g_records[i].event)
            all += Field(g_records[i], 0);
    return all;
}

int TRACE_CAPTURE::TextCount()
{
    HOLD hold;
    int count = 0;
    for (int i = 0; i < g_count; ++i)
        count += g_records[i].event ? 0 : 1;
    return count;
}

int TRACE_CAPTURE::EventCount()
{
    HOLD hold;
    int count = 0;
    for (int i = 0; i < g_count; ++i)
        count += g_records[i].event ? 1 : 0;
    return count;
}

void TRACE_CAPTURE::Clear()
{
    HOLD hold;
    // Only the counters are reset; the storage stays mapped and later records overwrite it.
    g_count = 0;
    g_used = 0;
    g_overflowed = false;
}

bool TRACE_CAPTURE::Overflowed()
{
    HOLD hold;
    return g_overflowed;
}

std::string Stamped(const std::string& text)
{
    // Only this exact digit layout is matched: "12:00:00.5" after a date keeps its ".5" after <T>.
    static const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    return std::regex_replace(text, stamp, "<T>");
}

std::string Sited(const std::string& text)
{
    // A bracketed run with no inner brackets that holds an @ and ends in digits, such as
    // [src/a.cpp@42], becomes [<SITE>].
    static const std::regex site("\\[[^\\[\\]]*@[0-9]+\\]");
    return std::regex_replace(Stamped(text), site, "[<SITE>]");
}
