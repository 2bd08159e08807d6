// The instruction decoder of the crash report, on Capstone (x86, Intel
// syntax, the build's own width).
//
// A fault report runs where nothing may allocate (a signal handler on
// POSIX): the decoder and its one instruction record are made ahead, per
// thread, by PlatformPrepareDisassembler, and decoding goes through
// cs_disasm_iter into that record, which allocates nothing.  Windows
// reports outside any handler and closes the decoder after each report.
#include <stdint.h>
#include <string.h>

#include <type_traits>

#if defined(ARCEXE_HAVE_CAPSTONE)
#include <capstone/capstone.h>
#endif

#include "platform.h"
#include "port/gport_except.h"
#include "snprintf.h"

namespace {

// The longest x86 instruction.
constexpr size_t LONGEST_INSTRUCTION = 15;
// How far back the report looks for an instruction start.
constexpr size_t BACK_WINDOW = 64;

}  // namespace

#if defined(ARCEXE_HAVE_CAPSTONE)
namespace {

// One decoder per thread.
struct DECODER {
    csh handle = 0;
    cs_insn* instruction = nullptr;
    bool open = false;
    bool failed = false;
    void Close()
    {
        if (instruction)
            cs_free(instruction, 1);
        instruction = nullptr;
        if (open)
            cs_close(&handle);
        open = false;
    }
    bool Ready()
    {
        if (open || failed)
            return open;
        const cs_mode mode = sizeof(void*) == 8 ? CS_MODE_64 : CS_MODE_32;
        if (cs_open(CS_ARCH_X86, mode, &handle) != CS_ERR_OK) {
            failed = true;
            return false;
        }
        cs_option(handle, CS_OPT_SYNTAX, CS_OPT_SYNTAX_INTEL);
        instruction = cs_malloc(handle);
        if (!instruction) {
            cs_close(&handle);
            failed = true;
            return false;
        }
        open = true;
        return true;
    }
};
// Kept until the thread ends where a report runs in a signal handler.
// Elsewhere it has no destructor: under 64-bit Wine a thread-local object
// with one, made in a thread the C++ runtime did not start, left the
// runtime's thread table locked when that thread ended, and every later
// std::thread join waited for ever.
struct KEPT_DECODER : DECODER {
    ~KEPT_DECODER() { Close(); }
};
thread_local std::conditional_t<PORT_REPORTS_IN_SIGNAL_HANDLER, KEPT_DECODER, DECODER> t_decoder;

// Decodes one instruction of bytes (available of them) as lying at
// address, into the thread's record; its length, 0 when none decodes.
size_t Decode(const unsigned char* bytes, size_t available, uintptr_t address)
{
    if (!available || !t_decoder.Ready())
        return 0;
    const uint8_t* code = bytes;
    size_t size = available;
    uint64_t at = address;
    if (!cs_disasm_iter(t_decoder.handle, &code, &size, &at, t_decoder.instruction))
        return 0;
    return t_decoder.instruction->size;
}

}  // namespace

bool PlatformHasDisassembler() { return true; }

bool PlatformPrepareDisassembler()
{
    // Capstone fills its process-wide tables, unguarded, in the first
    // cs_open and on the first decoding and printing: all of that once, by
    // one thread, so that no two threads fill them at once and no report
    // pays for them.
    static const bool tablesBuilt = [] {
        if (!t_decoder.Ready())
            return false;
        static const unsigned char SAMPLE[] = {0x55, 0x8B, 0x00, 0x90};
        for (size_t at = 0; at < sizeof SAMPLE;) {
            const size_t length = Decode(SAMPLE + at, sizeof SAMPLE - at, reinterpret_cast<uintptr_t>(SAMPLE + at));
            if (!length)
                break;
            at += length;
        }
        return true;
    }();
    return tablesBuilt && t_decoder.Ready();
}

void PlatformReleaseDisassembler()
{
    if (!PORT_REPORTS_IN_SIGNAL_HANDLER)
        t_decoder.Close();
}

bool DisassembleInstruction(const unsigned char** code, char* out, size_t size)
{
    if (out && size)
        out[0] = 0;
    unsigned char bytes[256];
    const size_t got = PortReadMemoryPrefix(*code, bytes, sizeof bytes);
    const size_t length = Decode(bytes, got, reinterpret_cast<uintptr_t>(*code));
    if (!length)
        return false;
    const cs_insn& instruction = *t_decoder.instruction;
    if (out && size) {
        char hex[2 * 16 + 1];
        size_t used = 0;
        for (uint16_t i = 0; i < instruction.size && used + 2 < sizeof hex; ++i) {
            hex[used++] = "0123456789abcdef"[instruction.bytes[i] >> 4];
            hex[used++] = "0123456789abcdef"[instruction.bytes[i] & 0xF];
        }
        hex[used] = 0;
        char text[CS_MNEMONIC_SIZE + 160 + 2];
        GSnprintf(text, sizeof text, instruction.op_str[0] ? "%s %s" : "%s", instruction.mnemonic, instruction.op_str);
        GSnprintf(out, size, "%-32.32s %s", hex, text);
        out[size - 1] = 0;
    }
    *code += length;
    return true;
}

#else

namespace {
size_t Decode(const unsigned char*, size_t, uintptr_t) { return 0; }
}  // namespace

bool PlatformHasDisassembler() { return false; }

bool PlatformPrepareDisassembler() { return false; }

void PlatformReleaseDisassembler() {}

bool DisassembleInstruction(const unsigned char** code, char* out, size_t size)
{
    if (out && size)
        out[0] = 0;
    return false;
}

#endif

const unsigned char* PreviousInstruction(const unsigned char* address)
{
    const uintptr_t to = reinterpret_cast<uintptr_t>(address);
    const uintptr_t from = to >= BACK_WINDOW ? to - BACK_WINDOW : 0;
    const size_t span = size_t(to - from);
    unsigned char bytes[BACK_WINDOW + LONGEST_INSTRUCTION];
    const size_t got = PortReadMemoryPrefix(reinterpret_cast<const void*>(from), bytes, span + LONGEST_INSTRUCTION);
    // x86 code decodes from any byte, and a start inside an instruction
    // can stay out of step up to the address and pass over it.  Each start
    // of the window is tried, the earliest first (the longest run, the most
    // likely to have fallen into step), until one whose decoding lands
    // exactly on the address; the start of its last instruction is the one
    // before.  Where none lands, the decoding from the window's start gives
    // the instruction that covers the byte before the address.
    size_t fallback = span;
    for (size_t start = 0; start < span && start < got; ++start) {
        size_t at = start, last = span;
        while (at < span) {
            const size_t length = Decode(bytes + at, got - at, from + at);
            if (!length)
                break;
            last = at;
            at += length;
        }
        if (last == span)
            continue;
        if (at == span)
            return address - (span - last);
        if (start == 0)
            fallback = last;
    }
    return address - (span - fallback);
}
