// The instruction decoder of the crash report, on Capstone (x86, Intel
// syntax, the build's own width).
#include <stdint.h>

#if defined(ARCEXE_HAVE_CAPSTONE)
#include <capstone/capstone.h>
#endif

#include "platform.h"
#include "port/gport_except.h"
#include "snprintf.h"

#if defined(ARCEXE_HAVE_CAPSTONE)
namespace {

// One decoder per thread, closed when the thread ends.
struct DECODER {
    csh handle = 0;
    bool open = false;
    bool failed = false;
    ~DECODER()
    {
        if (open)
            cs_close(&handle);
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
        open = true;
        return true;
    }
};
thread_local DECODER t_decoder;

}  // namespace

bool PlatformHasDisassembler() { return true; }

bool DisassembleInstruction(const unsigned char** code, char* out, size_t size)
{
    if (out && size)
        out[0] = 0;
    unsigned char bytes[256];
    size_t got = PortReadMemoryPrefix(*code, bytes, sizeof bytes);
    if (!got || !t_decoder.Ready())
        return false;
    cs_insn* instruction = nullptr;
    size_t count =
        cs_disasm(t_decoder.handle, bytes, got, uint64_t(reinterpret_cast<uintptr_t>(*code)), 1, &instruction);
    if (!count || !instruction[0].size) {
        if (count)
            cs_free(instruction, count);
        return false;
    }
    if (out && size) {
        char hex[2 * 16 + 1];
        size_t used = 0;
        for (uint16_t i = 0; i < instruction[0].size && used + 2 < sizeof hex; ++i) {
            hex[used++] = "0123456789abcdef"[instruction[0].bytes[i] >> 4];
            hex[used++] = "0123456789abcdef"[instruction[0].bytes[i] & 0xF];
        }
        hex[used] = 0;
        char text[CS_MNEMONIC_SIZE + 160 + 2];
        GSnprintf(text, sizeof text, instruction[0].op_str[0] ? "%s %s" : "%s", instruction[0].mnemonic,
                  instruction[0].op_str);
        GSnprintf(out, size, "%-32.32s %s", hex, text);
        out[size - 1] = 0;
    }
    *code += instruction[0].size;
    cs_free(instruction, count);
    return true;
}

#else

bool PlatformHasDisassembler() { return false; }

bool DisassembleInstruction(const unsigned char** code, char* out, size_t size)
{
    if (out && size)
        out[0] = 0;
    return false;
}

#endif

const unsigned char* PreviousInstruction(const unsigned char* address)
{
    const uintptr_t from = reinterpret_cast<uintptr_t>(address);
    const unsigned char* at = reinterpret_cast<const unsigned char*>(from >= 64 ? from - 64 : 0);
    const unsigned char* last = nullptr;
    while (at < address) {
        const unsigned char* start = at;
        if (!DisassembleInstruction(&at, nullptr, 0))
            break;
        last = start;
    }
    return last ? last : address;
}
