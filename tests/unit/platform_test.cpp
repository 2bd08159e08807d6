// Exceptions and platform services: the structured exception and its text,
// the catch pattern's traces, the code translation table, the crash report
// sections, real faults in a child process (read, write, division by zero,
// illegal instruction) with their except.log, and the platform services.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <unistd.h>
#endif

#include "alloc_count.h"
#include "child_process.h"
#include "debug.h"
#include "gverinfo.h"
#include "platform.h"
#include "port/gport.h"
#include "port/gport_except.h"
#include "port/gport_platform.h"
#include "port/gport_sync.h"
#include "port/gport_thread.h"
#include "port_check.h"
#include "scratch.h"
#include "test_text.h"
#include "trace_capture.h"

namespace {

// ------------------------------------------------------------ the child
// The test program runs itself in the child mode "crash" with a fault kind;
// the child faults inside the catch pattern and writes what it saw.

#if defined(__GNUC__)
#define NO_CHECKS __attribute__((noinline, no_sanitize("address", "undefined")))
#else
#define NO_CHECKS
#endif

int* volatile g_badAddress = reinterpret_cast<int*>(0x10);
volatile int g_zero = 0;
volatile int g_seven = 7;
volatile int g_sink = 0;

// Plain functions, as the compiler lays them out: the report finds the
// faulting instruction's start whatever the bytes before it.
NO_CHECKS void FaultRead() { g_sink = *g_badAddress; }
NO_CHECKS void FaultWrite() { *g_badAddress = 1; }
NO_CHECKS void FaultDivide() { g_sink = g_seven / g_zero; }
NO_CHECKS void FaultIllegal() { __builtin_trap(); }

void WriteFile(const char* name, const std::string& text)
{
    std::ofstream out(name, std::ios::binary);
    out << text;
}

// The child of the crash tests (args: the fault kind), run in the test's
// scratch folder: faults under the catch pattern, writes what it caught to
// "result.txt" and the trace to "trace.txt".
TEST_CHILD_MODE(crash)
{
    if (args.size() != 1)
        return 2;
    const std::string& mode = args[0];
    TRACE_CAPTURE capture;
    if (!PlatformInstallSeTranslator()) {
        WriteFile("result.txt", "no translator");
        return 3;
    }
    void (*fault)() = mode == "read"     ? FaultRead
                      : mode == "write"  ? FaultWrite
                      : mode == "divide" ? FaultDivide
                                         : FaultIllegal;
    std::string seen = "nothing";
    try {
        try {
            fault();
        }
        catch (...) {
            GTraceCaughtException(__FILE__, __LINE__);
            throw;
        }
    }
    catch (const GEXCEPTION_STRUCTURED& exception) {
        char code[16];
        snprintf(code, sizeof code, "%08X", unsigned(exception.GetCode()));
        seen = std::string("structured ") + code + " " + exception.GetDescription();
    }
    catch (...) {
        seen = "something else";
    }
    // A second fault on the same thread is caught again.
    std::string again = "not again";
    try {
        FaultRead();
    }
    catch (const GEXCEPTION& exception) {
        again = exception.GetDescription();
    }
    WriteFile("result.txt", seen + "\n" + again + "\n");
    WriteFile("trace.txt", TRACE_CAPTURE::Joined());
    fflush(stdout);
    // Straight out: the translator's state is not for the runtime's exit.
    _Exit(0);
}

// A report of a made-up access violation at FaultRead, written straight
// (args: none), in the scratch folder: "allocations.txt" gets the count of
// heap allocations the writing made, where the build can count them.
TEST_CHILD_MODE(report_allocations)
{
    if (!PlatformInstallSeTranslator())
        return 3;
    PORT_EXCEPTION_RECORD record;
    memset(&record, 0, sizeof record);
    record.code = PORT_EXCEPTION_ACCESS_VIOLATION;
    record.address = reinterpret_cast<void*>(&FaultRead);
    record.parameterCount = 2;
    record.parameters[1] = 0x10;
    PORT_EXCEPTION_POINTERS pointers = {&record, nullptr};
#if ALLOCATION_COUNT_AVAILABLE
    if (!ALLOCATION_COUNT::Start())
        return 4;
    PlatformWriteCrashReport(&pointers);
    WriteFile("allocations.txt", std::to_string(ALLOCATION_COUNT::Stop()));
#else
    PlatformWriteCrashReport(&pointers);
#endif
    _Exit(0);
}

// A fault inside the report itself (its exception record lies at a bad
// address): no second report; on POSIX, where the report runs in the
// fault's signal handler, the process ends.
TEST_CHILD_MODE(fault_in_report)
{
    if (!PlatformInstallSeTranslator())
        return 3;
    PORT_EXCEPTION_POINTERS pointers = {reinterpret_cast<PORT_EXCEPTION_RECORD*>(g_badAddress), nullptr};
    PlatformCrashReport(&pointers, PORT_EXCEPTION_ACCESS_VIOLATION);
    WriteFile("result.txt", "returned");
    _Exit(0);
}

class Crash : public ScratchFolder {
protected:
    // Runs the child for a fault kind in the scratch folder; its exit code.
    DWORD RunFaultingChild(const char* mode)
    {
        const CHILD_RESULT child = RunChild("crash", {mode}, m_root.string());
        EXPECT_TRUE(child.started);
        EXPECT_TRUE(child.ended) << child.output;
        EXPECT_EQ(child.signal, 0) << child.output;
        return child.exitCode;
    }
};

std::string Hex(uintptr_t value)
{
    char text[32];
    snprintf(text, sizeof text, "%0*llX", int(2 * sizeof(void*)), (unsigned long long)value);
    return text;
}

}  // namespace

// ------------------------------------------------------------ exceptions

TEST(StructuredException, DescriptionIsTheCodeInLowerCaseHexWithoutLeadingZeros)
{
    struct ROW {
        uint32_t code;
        const char* text;
    };
    const ROW rows[] = {
        {0xC0000005u, "Structured Exception 0xc0000005"},
        {0xC000001Du, "Structured Exception 0xc000001d"},
        {0x80000002u, "Structured Exception 0x80000002"},
        {0x1Au, "Structured Exception 0x1a"},
        {0, "Structured Exception 0x0"},
        {0xFFFFFFFFu, "Structured Exception 0xffffffff"},
    };
    for (const ROW& row : rows) {
        GEXCEPTION_STRUCTURED exception(row.code);
        EXPECT_STREQ(exception.GetDescription(), row.text);
        EXPECT_EQ(exception.GetCode(), row.code);
        GEXCEPTION_STRUCTURED copy(exception);
        EXPECT_STREQ(copy.GetDescription(), row.text);
        EXPECT_EQ(copy.GetCode(), row.code);
    }
    EXPECT_STREQ(GEXCEPTION().GetDescription(), "default exception");
    try {
        throw GEXCEPTION_STRUCTURED(0xC0000094u);
    }
    catch (const GEXCEPTION& exception) {
        EXPECT_STREQ(exception.GetDescription(), "Structured Exception 0xc0000094");
    }
}

TEST(CatchPattern, TracesTheClassOrUnknownAndPassesTheExceptionOn)
{
    TRACE_CAPTURE capture;
    auto pattern = [](auto thrower) {
        std::string outer;
        try {
            try {
                thrower();
            }
            catch (...) {
                GTraceCaughtException("site.cpp", 12);
                throw;
            }
        }
        catch (const GEXCEPTION& exception) {
            outer = exception.GetDescription();
        }
        catch (...) {
            outer = "other";
        }
        return outer;
    };
    EXPECT_EQ(pattern([] { throw GEXCEPTION_STRUCTURED(0xC0000005u); }), "Structured Exception 0xc0000005");
    EXPECT_NE(capture.Joined().find("[GEXCEPTION]"), std::string::npos);
    EXPECT_NE(capture.Joined().find("[site.cpp@12] Exception caught, class 'Structured Exception 0xc0000005'\r\n"),
              std::string::npos)
        << capture.Joined();
    capture.Clear();
    EXPECT_EQ(pattern([] { throw GEXCEPTION(); }), "default exception");
    EXPECT_NE(capture.Joined().find("Exception caught, class 'default exception'\r\n"), std::string::npos);
    capture.Clear();
    EXPECT_EQ(pattern([] { throw 42; }), "other");
    EXPECT_NE(capture.Joined().find("[site.cpp@12] Exception caught, class is unknown\r\n"), std::string::npos)
        << capture.Joined();
}

#if !defined(_WIN32)
TEST(CodeTranslation, FaultSignalsBecomeTheWindowsCodes)
{
    struct ROW {
        int signal, siCode;
        DWORD code;
    };
    const ROW rows[] = {
        {SIGSEGV, SEGV_MAPERR, 0xC0000005u},
        {SIGSEGV, SEGV_ACCERR, 0xC0000005u},
        {SIGBUS, BUS_ADRALN, 0x80000002u},
        {SIGBUS, BUS_ADRERR, 0xC0000006u},
        {SIGBUS, BUS_OBJERR, 0xC0000006u},
        {SIGFPE, FPE_INTDIV, 0xC0000094u},
        {SIGFPE, FPE_INTOVF, 0xC0000095u},
        {SIGFPE, FPE_FLTDIV, 0xC000008Eu},
        {SIGFPE, FPE_FLTOVF, 0xC0000091u},
        {SIGFPE, FPE_FLTUND, 0xC0000093u},
        {SIGFPE, FPE_FLTRES, 0xC000008Fu},
        {SIGFPE, FPE_FLTINV, 0xC0000090u},
        {SIGFPE, FPE_FLTSUB, 0xC000008Cu},
        {SIGILL, ILL_ILLOPC, 0xC000001Du},
        {SIGILL, ILL_ILLOPN, 0xC000001Du},
        {SIGILL, ILL_PRVOPC, 0xC0000096u},
        {SIGILL, ILL_PRVREG, 0xC0000096u},
        // Sent rather than raised by the processor: not a fault.
        {SIGSEGV, SI_USER, 0},
        {SIGFPE, SI_QUEUE, 0},
        {SIGILL, SI_TKILL, 0},
        // Not a fault signal.
        {SIGTERM, 1, 0},
    };
    for (const ROW& row : rows) {
        SCOPED_TRACE(testing::Message() << "signal " << row.signal << " si_code " << row.siCode);
        EXPECT_EQ(PortExceptionCode(row.signal, row.siCode), row.code);
    }
}
#endif

// ------------------------------------------------------ report sections

TEST(CrashText, ExceptionSectionNamesReadOrWriteAddress)
{
    PORT_EXCEPTION_RECORD record = {};
    record.code = 0xC0000005u;
    record.address = reinterpret_cast<void*>(0x401000);
    record.parameterCount = 2;
    record.parameters[0] = 1;
    record.parameters[1] = 0x10;
    PORT_EXCEPTION_POINTERS pointers = {&record, nullptr};
    char text[CRASH_TEXT_SIZE];
    size_t length = 0;
    CrashTextException(&length, text, sizeof text, &pointers);
    EXPECT_EQ(std::string(text, length), "Exception Addr:  " + Hex(0x401000) +
                                             "\r\nException Code:  C0000005\r\nWrite Address:  " + Hex(0x10) + "\r\n");
    record.parameters[0] = 0;
    length = 0;
    CrashTextException(&length, text, sizeof text, &pointers);
    EXPECT_NE(std::string(text, length).find("\r\nRead Address:  " + Hex(0x10) + "\r\n"), std::string::npos);
    // Other codes have no address line.
    record.code = 0xC0000094u;
    length = 0;
    CrashTextException(&length, text, sizeof text, &pointers);
    EXPECT_EQ(std::string(text, length), "Exception Addr:  " + Hex(0x401000) + "\r\nException Code:  C0000094\r\n");
}

TEST(CrashText, ModuleSectionForAnAddressOutsideEveryModule)
{
    char text[CRASH_TEXT_SIZE];
    size_t length = 0;
    std::vector<char> heap(64);
    CrashTextModule(&length, text, sizeof text, heap.data());
    const std::string section(text, length);
    char program[MAX_PATH + 1];
    PortGetModuleFileName(program, sizeof program);
    EXPECT_EQ(section.rfind(std::string("Process:  ") + program + "(", 0), 0u) << section;
    EXPECT_NE(section.find(")\r\nModule:  Unknown\r\n"), std::string::npos) << section;
    // An address inside the program names the program as its module.
    length = 0;
    CrashTextModule(&length, text, sizeof text, reinterpret_cast<const void*>(&PlatformCrashReport));
    EXPECT_NE(std::string(text, length).find(std::string("\r\nModule:  ") + program + " ("), std::string::npos) << text;
}

// The module lines carry each module's FileVersion as GVERINFO reads it.
TEST(CrashText, ModuleSectionCarriesTheFileVersion)
{
#if defined(_WIN32)
    // A system library: every Windows (and Wine) kernel32 has a version.
    const void* address =
        reinterpret_cast<const void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetTickCount"));
#else
    const void* address = reinterpret_cast<const void*>(&PlatformCrashReport);
#endif
    void* base = nullptr;
    char module[MAX_PATH + 1];
    ASSERT_TRUE(PortFindModule(address, &base, module, sizeof module));
    GVERINFO info;
    GSTRING version;
    if (info.Load(GSTRING(module)))
        version = info.GetFileVersion();
#if defined(_WIN32)
    EXPECT_FALSE(version.IsEmpty()) << module;
#else
    EXPECT_TRUE(version.IsEmpty()) << "an ELF file has no version resource";
#endif
    char text[CRASH_TEXT_SIZE];
    size_t length = 0;
    CrashTextModule(&length, text, sizeof text, address);
    const std::string expected =
        std::string("\r\nModule:  ") + module + " (" + static_cast<const char*>(version) + ")\r\n";
    EXPECT_NE(std::string(text, length).find(expected), std::string::npos) << text;
}

TEST(CrashText, CallStackWritesOneModuleLineForEntriesOfOneModule)
{
    void* base = nullptr;
    char module[MAX_PATH + 1];
    const unsigned char* code = reinterpret_cast<const unsigned char*>(&PlatformCrashReport);
    ASSERT_PORT_OK(PortFindModule(code, &base, module, sizeof module));
    void* frames[] = {const_cast<unsigned char*>(code), const_cast<unsigned char*>(code + 1),
                      const_cast<unsigned char*>(code + 2), nullptr, const_cast<unsigned char*>(code)};
    char text[CRASH_TEXT_SIZE];
    size_t length = 0;
    CrashTextStackEntries(&length, text, sizeof text, frames, 5);
    const uintptr_t offset = uintptr_t(code) - uintptr_t(base);
    char expected[2 * MAX_PATH];
    snprintf(expected, sizeof expected, "Call Stack:\r\n%08llX  %s\r\n  +%08llX\r\n  +%08llX\r\n  +%08llX\r\n",
             (unsigned long long)uintptr_t(base), module, (unsigned long long)offset, (unsigned long long)offset + 1,
             (unsigned long long)offset + 2);
    // The empty entry ends the walk.
    EXPECT_EQ(std::string(text, length), expected);
}

TEST(CrashText, DisassemblyOutOfStepWithTheAddressHasNoArrowButAllLines)
{
    // Both targets link Capstone (the Windows builds cross-build it).
    ASSERT_TRUE(PlatformHasDisassembler());
    // mov eax, 1 (five bytes) over and over; the address lies inside one.
    std::vector<unsigned char> code(400);
    for (size_t i = 0; i + 5 <= code.size(); i += 5) {
        code[i] = 0xB8;
        code[i + 1] = 1;
    }
    const unsigned char* address = code.data() + 200 + 2;
    char text[CRASH_TEXT_SIZE];
    size_t length = 0;
    CrashTextDisassembly(&length, text, sizeof text, address, 10, 10);
    const std::string section(text, length);
    EXPECT_EQ(section.find("-->"), std::string::npos) << section;
    size_t lines = 0;
    for (size_t at = section.find("\r\n    "); at != std::string::npos; at = section.find("\r\n    ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 21u) << section;
    // The first step back lands on the start of the instruction that holds
    // the address, nine more go before it.
    EXPECT_EQ(section.find("\r\n    " + Hex(uintptr_t(code.data() + 155)) + "  b801000000"), 12u) << section;
    // Started on a boundary the arrow marks the address's own line.
    length = 0;
    CrashTextDisassembly(&length, text, sizeof text, code.data() + 200, 10, 10);
    EXPECT_NE(std::string(text, length).find("\r\n--> " + Hex(uintptr_t(code.data() + 200)) + "  b801000000"),
              std::string::npos)
        << text;
}

TEST(CrashText, DisassemblyFindsTheInstructionBoundaryBeforeTheAddress)
{
    ASSERT_TRUE(PlatformHasDisassembler());
    // mov eax, 0xB8B8B8B8 over and over: five bytes of B8 each, so that a
    // decoding started off a boundary stays off it and passes over the
    // address.  The window's start (64 bytes back) is one byte past a
    // boundary.
    std::vector<unsigned char> code(400, 0xB8);
    const unsigned char* address = code.data() + 200;
    char text[CRASH_TEXT_SIZE];
    size_t length = 0;
    CrashTextDisassembly(&length, text, sizeof text, address, 10, 10);
    const std::string section(text, length);
    std::vector<std::string> starts;
    for (size_t at = section.find("\r\n"); at != std::string::npos && at + 2 < section.size();
         at = section.find("\r\n", at + 2))
        starts.push_back(section.substr(at + 2, 6 + 2 * sizeof(void*)));
    ASSERT_EQ(starts.size(), 21u) << section;
    for (int i = 0; i < 21; ++i) {
        const std::string marker = i == 10 ? "--> " : "    ";
        EXPECT_EQ(starts[size_t(i)], marker + Hex(uintptr_t(address + 5 * (i - 10))) + "  ") << section;
    }
    EXPECT_EQ(PreviousInstruction(address), address - 5);
}

// Threads that the port layer starts (not the C++ runtime) decode, as a
// report does, and end while the C++ runtime's threads are started and
// joined beside them: no join may wait for ever.
TEST(CrashText, ThreadsThatDecodedLeaveLaterThreadsJoinable)
{
    struct DECODING {
        static unsigned PORT_THREAD_CALL Body(void* argument)
        {
            PlatformPrepareDisassembler();
            const unsigned char* at = static_cast<const unsigned char*>(argument);
            char line[256];
            static_cast<void>(DisassembleInstruction(&at, line, sizeof line));
            char text[CRASH_TEXT_SIZE];
            size_t length = 0;
            CrashTextDisassembly(&length, text, sizeof text, at, 2, 2);
            return 0;
        }
    };
    std::vector<unsigned char> code(64);
    for (size_t i = 0; i + 5 <= code.size(); i += 5)
        code[i] = 0xB8;
    for (int round = 0; round < 5; ++round) {
        void* threads[3] = {};
        for (void*& thread : threads) {
            uint32_t id = 0;
            thread = PortBeginThread(0, DECODING::Body, code.data() + 20, &id);
            ASSERT_NE(thread, nullptr);
        }
        std::atomic<int> ran{0};
        std::thread beside([&] {
            for (int i = 0; i < 20; ++i)
                std::thread([&] { ++ran; }).join();
        });
        for (void* thread : threads)
            EXPECT_NE(PortResumeThread(thread), 0xFFFFFFFFu);
        for (void* thread : threads) {
            EXPECT_EQ(PortWaitForSingleObject(thread, PORT_INFINITE), PORT_WAIT_OBJECT_0);
            PortCloseSyncHandle(thread);
        }
        beside.join();
        EXPECT_EQ(ran.load(), 20);
    }
}

TEST(CrashText, DecodingStopsAtUnreadableBytes)
{
    const unsigned char* bad = reinterpret_cast<const unsigned char*>(0x10);
    const unsigned char* at = bad;
    char line[256] = "x";
    EXPECT_FALSE(DisassembleInstruction(&at, line, sizeof line));
    EXPECT_EQ(at, bad);
    EXPECT_STREQ(line, "");
}

// ------------------------------------------------------- real faults

TEST_F(Crash, EachFaultReachesTheCatchPatternAndIsReported)
{
    struct ROW {
        const char* mode;
        const char* code;
        const char* addressLine;  // the access violation's address line
        const char* instruction;  // in the arrow's line
    };
    const ROW rows[] = {
        {"read", "C0000005", "Read Address:  ", "ptr ["},
        {"write", "C0000005", "Write Address:  ", "ptr ["},
        {"divide", "C0000094", nullptr, "div"},
        {"illegal", "C000001D", nullptr, "ud2"},
    };
    char program[MAX_PATH + 1];
    PortGetModuleFileName(program, sizeof program);
    for (const ROW& row : rows) {
        SCOPED_TRACE(row.mode);
        std::filesystem::remove(Path("except.log"));
        ASSERT_EQ(RunFaultingChild(row.mode), 0u);
        std::string lower = row.code;
        for (char& c : lower)
            c = char(tolower(c));
        while (lower.size() > 1 && lower[0] == '0')
            lower.erase(0, 1);
        EXPECT_EQ(ReadBytes(Path("result.txt")), std::string("structured ") + row.code + " Structured Exception 0x" +
                                                     lower + "\nStructured Exception 0xc0000005\n");
        const std::string trace = ReadBytes(Path("trace.txt"));
        EXPECT_NE(trace.find("Exception caught, class 'Structured Exception 0x" + lower + "'"), std::string::npos)
            << trace;
        EXPECT_NE(trace.find(std::string("[EXCEPTION_EXECUTE_HANDLER]")), std::string::npos) << trace;
        EXPECT_NE(trace.find(std::string("Structured exception caught. Class '0x") + row.code + "'. Thread : 0x"),
                  std::string::npos)
            << trace;

        // Two reports: the fault and the second read fault.
        const std::string log = ReadBytes(Path("except.log"));
        const size_t second = log.find("--------------------", 1);
        ASSERT_NE(second, std::string::npos) << log;
        const std::string report = log.substr(0, second);
        const std::string hex = "[0-9A-F]{" + std::to_string(2 * sizeof(void*)) + "}";
        std::string pattern = "--------------------\r\nDate:  [^\r\n]+\r\nTime:  [^\r\n]+\r\n"
                              "Process:  [^\r\n]+\\([^\r\n]*\\)\r\nModule:  [^\r\n]+ \\([^\r\n]*\\)\r\n"
                              "Exception Addr:  (" +
                              hex + ")\r\nException Code:  " + row.code + "\r\n";
        if (row.addressLine)
            pattern += std::string(row.addressLine) + "0*10\r\n";
        pattern += "Disassembly:((\r\n(--> |    )" + hex + "  [^\r\n]+)*)\r\nCall Stack:((\r\n[^\r\n]+)+)\r\n";
        std::smatch match;
        ASSERT_TRUE(std::regex_match(report, match, std::regex(pattern))) << report;
        EXPECT_NE(report.find(std::string("\r\nProcess:  ") + program + "("), std::string::npos) << report;
        // The faulting instruction is decoded and marked.
        const std::string address = match[1];
        const std::string disassembly = match[2];
        ASSERT_TRUE(PlatformHasDisassembler());
        {
            const size_t arrow = disassembly.find("\r\n--> " + address + "  ");
            ASSERT_NE(arrow, std::string::npos) << report;
            const std::string line = disassembly.substr(arrow, disassembly.find("\r\n", arrow + 2) - arrow);
            EXPECT_NE(line.find(row.instruction), std::string::npos) << line;
            size_t lines = 0;
            for (size_t at = disassembly.find("\r\n"); at != std::string::npos; at = disassembly.find("\r\n", at + 2))
                ++lines;
            EXPECT_EQ(lines, 21u) << disassembly;
        }
        // The call stack names the test program as the first module.
        const std::string stack = match[5];
        EXPECT_NE(stack.find(program), std::string::npos) << stack;

        // The minidumps lie beside the program (Windows only), named after it
        // and the local time.  A dump that another case's child is still
        // writing (open without sharing) cannot be moved: it is not ours.
        const std::filesystem::path self(program);
        int dumps = 0;
        for (const auto& entry : std::filesystem::directory_iterator(self.parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(self.filename().string() + ".", 0) == 0 && name.size() > 4 &&
                name.compare(name.size() - 4, 4, ".dmp") == 0) {
                EXPECT_TRUE(
                    std::regex_match(name.substr(self.filename().string().size()),
                                     std::regex("\\.\\d{4}\\.\\d{2}\\.\\d{2}\\.\\d{2}\\.\\d{2}\\.\\d{2}\\.dmp")))
                    << name;
                const std::filesystem::path taken = entry.path().string() + ".taken";
                std::error_code error;
                std::filesystem::rename(entry.path(), taken, error);
                if (error)
                    continue;
                EXPECT_GT(std::filesystem::file_size(taken), 0u) << name;
                std::filesystem::remove(taken);
                ++dumps;
            }
        }
        EXPECT_EQ(dumps > 0, PORT_HAS_MINIDUMP);
    }
}

// The report of a thread with its translator is written without heap
// allocations (the dev build counts them through the sanitizer's hooks):
// what it needs was made when the translator was installed.
TEST_F(Crash, TheReportIsWrittenWithoutAllocating)
{
    const CHILD_RESULT child = RunChild("report_allocations", {}, m_root.string());
    ASSERT_TRUE(child.ended) << child.output;
    ASSERT_EQ(child.exitCode, 0u) << child.output;
    const std::string log = ReadBytes(Path("except.log"));
    EXPECT_NE(log.find("\r\nException Code:  C0000005\r\nRead Address:  "), std::string::npos) << log;
    // The child's own FaultRead, where the arrow is.
    std::smatch address;
    ASSERT_TRUE(std::regex_search(log, address, std::regex("Exception Addr:  ([0-9A-F]+)\r\n"))) << log;
    EXPECT_NE(log.find("\r\n--> " + address[1].str() + "  "), std::string::npos) << log;
#if ALLOCATION_COUNT_AVAILABLE
    EXPECT_EQ(ReadBytes(Path("allocations.txt")), "0");
#endif
}

TEST_F(Crash, AFaultInsideTheReportEndsTheProcessOnPosix)
{
    const CHILD_RESULT child = RunChild("fault_in_report", {}, m_root.string());
    ASSERT_TRUE(child.ended) << child.output;
#if defined(_WIN32)
    // Outside a handler the second fault is swallowed by the report.
    EXPECT_EQ(child.exitCode, 0u) << child.output;
    EXPECT_EQ(ReadBytes(Path("result.txt")), "returned");
#else
    EXPECT_EQ(child.signal, SIGSEGV) << child.output;
    EXPECT_FALSE(Exists(Path("result.txt")));
#endif
}

#if !defined(_WIN32)
// except.log is never written through a link at its name.
TEST_F(Crash, TheLogIsNotWrittenThroughALink)
{
    WriteBytes(Path("elsewhere.txt"), "precious");
    std::filesystem::create_symlink(Path("elsewhere.txt"), Path("except.log"));
    ASSERT_EQ(RunFaultingChild("read"), 0u);
    EXPECT_EQ(ReadBytes(Path("elsewhere.txt")), "precious");
    EXPECT_TRUE(std::filesystem::is_symlink(Path("except.log")));
    EXPECT_NE(ReadBytes(Path("result.txt")).find("structured C0000005"), std::string::npos);
}
#endif

// ------------------------------------------------------ platform services

TEST(PlatformServices, TickCountInstanceAndToken)
{
    const uint64_t first = PlatformGetTickCount64();
    const uint32_t ticks32 = PortGetTickCount();
    const uint64_t second = PlatformGetTickCount64();
    EXPECT_LE(first, second);
    // The low part agrees with the 32-bit count, give or take a tick.
    EXPECT_LE(uint32_t(uint32_t(second) - ticks32) + 100u, 200u + 100u);
    EXPECT_EQ(PlatformGetInstance(), PortGetMainModuleHandle());
    EXPECT_NE(PlatformGetInstance(), nullptr);
    void* token = PlatformGetProcessToken();
    EXPECT_NE(token, nullptr);
    EXPECT_EQ(PlatformGetProcessToken(), token);
}

TEST(PlatformServices, ComCounterNeverExceedsOne)
{
    ASSERT_FALSE(PlatformIsInitialised());
    // Without the initialisation the slots are invalid: nothing happens.
    PlatformCoInitialize();
    EXPECT_EQ(PortCoInitialize(), 0) << "the thread was left initialised";
    PortCoUninitialize();

    ASSERT_TRUE(PlatformInitialize(nullptr));
    EXPECT_TRUE(PlatformIsInitialised());
    for (int round = 0; round < 2; ++round) {
        PlatformCoInitialize();
        PlatformCoInitialize();
        PlatformOleInitialize();
        PlatformOleInitialize();
        // Once each: a fresh initialisation now answers S_OK.
        PlatformCoUninitialize();
        PlatformOleUninitialize();
        EXPECT_EQ(PortCoInitialize(), 0);
        PortCoUninitialize();
        EXPECT_EQ(PortOleInitialize(), 0);
        PortOleUninitialize();
    }
    // A thread start with start=true initialises; end it with PlatformExit.
    PlatformThreadComStart(true);
    PlatformThreadOleStart(false);
    EXPECT_EQ(PortCoInitialize(), 1) << "COM should be initialised";
    PortCoUninitialize();
    PlatformExit();
    EXPECT_FALSE(PlatformIsInitialised());
    EXPECT_EQ(PortCoInitialize(), 0) << "PlatformExit ends COM on its thread";
    PortCoUninitialize();
}

namespace {
std::vector<intptr_t> g_cleanups;
void Cleanup(void* argument) { g_cleanups.push_back(reinterpret_cast<intptr_t>(argument)); }
}  // namespace

TEST(PlatformServices, ExitRunsTheCleanupTableLastFirstOnTheLastCall)
{
    g_cleanups.clear();
    ASSERT_TRUE(PlatformInitialize(nullptr));
    ASSERT_TRUE(PlatformInitialize(nullptr));
    for (intptr_t i = 1; i <= 16; ++i)
        ASSERT_TRUE(PlatformAddCleanup(Cleanup, reinterpret_cast<void*>(i)));
    EXPECT_FALSE(PlatformAddCleanup(Cleanup, nullptr)) << "the table has 16 entries";
    ASSERT_TRUE(PlatformInstallSeTranslator());
    PlatformExit();
    EXPECT_TRUE(g_cleanups.empty());
    EXPECT_NE(PortGetSeTranslator(), nullptr);
    PlatformExit();
    ASSERT_EQ(g_cleanups.size(), 16u);
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(g_cleanups[i], intptr_t(16 - i));
    EXPECT_EQ(PortGetSeTranslator(), nullptr) << "PlatformExit removes the thread's translator";
    // The token was closed: a new one is opened.
    EXPECT_NE(PlatformGetProcessToken(), nullptr);
}
