// Child processes: the test program started again in a child mode.
//
// A test file declares its modes:
//
//     TEST_CHILD_MODE(hold_file) { ...; return 0; }   // arguments: `args`
//
// and a test starts one, waits for it and checks its exit code and output:
//
//     CHILD_RESULT child = RunChild("hold_file", {path});
//     EXPECT_EQ(child.exitCode, 0u) << child.output;
//
// The variable ARCEXE_TEST_CHILD names the mode; the program's main
// (test_main.cpp) then runs that mode instead of the tests and exits with
// its result.  Works natively and under Wine (CreateProcess there).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "port/gport.h"

constexpr char TEST_CHILD_VARIABLE[] = "ARCEXE_TEST_CHILD";

typedef int (*TEST_CHILD_BODY)(const std::vector<std::string>& args);
bool RegisterChildMode(const char* name, TEST_CHILD_BODY body);
// Runs the mode named in the environment, if any: true with its exit code.
bool RunChildModeIfAsked(int argc, char** argv, int* code);

#define TEST_CHILD_MODE(name)                                                                           \
    static int ChildMode_##name(const std::vector<std::string>& args);                                  \
    [[maybe_unused]] static const bool g_childMode_##name = RegisterChildMode(#name, ChildMode_##name); \
    static int ChildMode_##name([[maybe_unused]] const std::vector<std::string>& args)

struct CHILD_RESULT {
    bool started = false;
    bool ended = false;  // within the time (otherwise it was killed)
    DWORD exitCode = 0xFFFFFFFFu;
    int signal = 0;      // POSIX: the signal that ended it, else 0
    std::string output;  // standard output and standard error
};

class CHILD_PROCESS {
public:
    explicit CHILD_PROCESS(std::string mode, std::vector<std::string> args = {});
    ~CHILD_PROCESS();  // kills a child still running
    CHILD_PROCESS(const CHILD_PROCESS&) = delete;
    CHILD_PROCESS& operator=(const CHILD_PROCESS&) = delete;
    CHILD_PROCESS(CHILD_PROCESS&& other) noexcept;

    // Before Start: the child's current folder, and further variables of
    // its environment (an empty value removes the variable).
    CHILD_PROCESS& Folder(const std::string& folder);
    CHILD_PROCESS& Environment(const std::string& name, const std::string& value);

    bool Start();
    // Waits for the end (killing the child after the time) and collects it.
    CHILD_RESULT Wait(DWORD milliseconds = 120000);
    DWORD ProcessId() const { return m_processId; }

private:
    std::string m_mode;
    std::vector<std::string> m_args;
    std::string m_folder;
    std::vector<std::pair<std::string, std::string>> m_environment;
    std::string m_outputPath;
    DWORD m_processId = 0;
    void* m_process = nullptr;  // Windows: the process handle
    bool m_running = false;
    CHILD_RESULT m_result;
};

// Starts a child and waits for it.
CHILD_RESULT RunChild(const std::string& mode, const std::vector<std::string>& args = {},
                      const std::string& folder = "");

// Waits until a file exists (a child's sign that it reached a point).
bool WaitForFile(const std::string& path, DWORD milliseconds = 60000);
