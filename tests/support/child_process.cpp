/*
 * Lets a test program run itself again as a child in a named mode. Modes go into a fixed table,
 * and a child finds its mode through the TEST_CHILD_VARIABLE environment variable. CHILD_PROCESS
 * starts the same executable with that variable set and sends stdout and stderr to a temporary
 * file. Wait then returns the exit code or signal along with that output and deletes the file.
 * Start must come before Wait, and the destructor calls Wait(0), which kills a child that is still
 * running.
 */
#include "child_process.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

struct MODE {
    const char* name;
    TEST_CHILD_BODY body;
};
// Registering a mode past this count aborts the program.
constexpr int MODE_CAPACITY = 64;
MODE g_modes[MODE_CAPACITY];
int g_modeCount = 0;

std::string OutputPath()
{
    // The counter keeps paths distinct within one process, and the process id keeps them distinct
    // across processes, for example "arcexe-child-1234-0.out".
    static std::atomic<int> counter{0};
    char temp[MAX_PATH + 1];
    if (!PortGetTempPath(temp, sizeof temp))
        return "";
    return std::string(temp) + "arcexe-child-" + std::to_string(PortGetCurrentProcessId()) + "-" +
           std::to_string(counter++) + ".out";
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads back as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#if defined(_WIN32)
// Environment changes and handle inheritance are process-wide: one start
// at a time.
std::mutex& StartLock()
{
    // A single lock is shared by every CHILD_PROCESS in the process.
    static std::mutex lock;
    return lock;
}

// One argument in the form the runtime's command-line parser splits back.
std::string Quoted(const std::string& arg)
{
    // Example: a\"b becomes "a\\\"b", because the backslash before a quote is doubled and the
    // quote escaped. Trailing backslashes are doubled because they come just before the closing
    // quote, and an empty argument becomes "" so that it is still passed.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
        return arg;
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(2 * slashes, '\\');
    return out + "\"";
}
#endif

}  // namespace

bool RegisterChildMode(const char* name, TEST_CHILD_BODY body)
{
    if (g_modeCount == MODE_CAPACITY)
        abort();
    g_modes[g_modeCount++] = {name, body};
    return true;
}

bool RunChildModeIfAsked(int argc, char** argv, int* code)
{
    char mode[128];
    const DWORD length = PortGetEnvironmentVariable(TEST_CHILD_VARIABLE, mode, sizeof mode);
    // Zero means the variable is unset, and a length of the buffer size or more means the value
    // did not fit. In either case the program runs normally rather than as a child.
    if (length == 0 || length >= sizeof mode)
        return false;
#if defined(_WIN32)
    // The variable is cleared so that any process this child starts does not run a mode too.
    SetEnvironmentVariableA(TEST_CHILD_VARIABLE, nullptr);
#else
    unsetenv(TEST_CHILD_VARIABLE);
#endif
    // The mode body gets the arguments without the program path.
    std::vector<std::string> args(argv + 1, argv + argc);
    for (int i = 0; i < g_modeCount; ++i)
        if (strcmp(g_modes[i].name, mode) == 0) {
            *code = g_modes[i].body(args);
            // Both streams go to the output file, so they are flushed before the code is handed
            // back.
            fflush(stdout);
            fflush(stderr);
            return true;
        }
    fprintf(stderr, "no child mode '%s' in this program\n", mode);
    *code = 99;
    return true;
}

CHILD_PROCESS::CHILD_PROCESS(std::string mode, std::vector<std::string> args)
    : m_mode(std::move(mode)), m_args(std::move(args))
{
}

CHILD_PROCESS::CHILD_PROCESS(CHILD_PROCESS&& other) noexcept
    : m_mode(std::move(other.m_mode)), m_args(std::move(other.m_args)), m_folder(std::move(other.m_folder)),
      m_environment(std::move(other.m_environment)), m_outputPath(std::move(other.m_outputPath)),
      m_processId(other.m_processId), m_process(other.m_process), m_running(other.m_running),
      m_result(std::move(other.m_result))
{
    // With m_running false, the moved-from object's destructor does not wait on or kill the child.
    other.m_running = false;
    other.m_process = nullptr;
}

CHILD_PROCESS::~CHILD_PROCESS()
{
    // Wait(0) kills a child that has not ended and removes its output file.
    if (m_running)
        Wait(0);
}

CHILD_PROCESS& CHILD_PROCESS::Folder(const std::string& folder)
{
    m_folder = folder;
    return *this;
}

CHILD_PROCESS& CHILD_PROCESS::Environment(const std::string& name, const std::string& value)
{
    m_environment.emplace_back(name, value);
    return *this;
}

#if defined(_WIN32)

bool CHILD_PROCESS::Start()
{
    char self[MAX_PATH + 1];
    // A second Start while a child is running is refused.
    if (m_running || !PortGetModuleFileName(self, sizeof self))
        return false;
    m_result = CHILD_RESULT();
    m_outputPath = OutputPath();
    std::string command = Quoted(self);
    for (const std::string& arg : m_args)
        command += " " + Quoted(arg);

    // The lock is held from file creation until the environment is restored, so no other child
    // inherits this handle or these variables.
    std::lock_guard<std::mutex> hold(StartLock());
    HANDLE output =
        CreateFileA(m_outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE)
        return false;
    // Inheritable only while this child starts, so that no other child
    // holds the file.
    SetHandleInformation(output, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    std::vector<std::pair<std::string, std::string>> saved;
    std::vector<std::pair<std::string, std::string>> wanted = m_environment;
    wanted.emplace_back(TEST_CHILD_VARIABLE, m_mode);
    for (const auto& variable : wanted) {
        char value[32768];
        const DWORD length = GetEnvironmentVariableA(variable.first.c_str(), value, sizeof value);
        // An unset variable, or one too long for the buffer, is saved as "", so the restore
        // deletes it. The restore runs in reverse order, so a name set twice ends up with its
        // first saved value, which is the original one.
        saved.emplace_back(variable.first, length && length < sizeof value ? value : "");
        // An empty wanted value unsets the variable for the child.
        SetEnvironmentVariableA(variable.first.c_str(), variable.second.empty() ? nullptr : variable.second.c_str());
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION process = {};
    // Handle inheritance is on so that the output handle, and the parent's stdin, reach the child.
    const BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        m_folder.empty() ? nullptr : m_folder.c_str(), &startup, &process);
    // The error is captured before the restoring calls can overwrite it.
    const DWORD error = GetLastError();
    for (auto at = saved.rbegin(); at != saved.rend(); ++at)
        SetEnvironmentVariableA(at->first.c_str(), at->second.empty() ? nullptr : at->second.c_str());
    // Only the parent's copy of the handle is closed; the child holds its own.
    CloseHandle(output);
    if (!started) {
        DeleteFileA(m_outputPath.c_str());
        SetLastError(error);
        return false;
    }
    CloseHandle(process.hThread);
    m_process = process.hProcess;
    m_processId = process.dwProcessId;
    m_running = true;
    m_result.started = true;
    return true;
}

CHILD_RESULT CHILD_PROCESS::Wait(DWORD milliseconds)
{
    if (!m_running)
        return m_result;
    m_running = false;
    HANDLE process = static_cast<HANDLE>(m_process);
    // On a timeout the child is terminated with code 0xFFFFFFFF, and the wait that follows makes
    // sure it has ended before its code is read.
    m_result.ended = WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0;
    if (!m_result.ended) {
        TerminateProcess(process, 0xFFFFFFFFu);
        WaitForSingleObject(process, INFINITE);
    }
    // This value stays in place if GetExitCodeProcess fails.
    DWORD code = 0xFFFFFFFFu;
    GetExitCodeProcess(process, &code);
    m_result.exitCode = code;
    CloseHandle(process);
    m_process = nullptr;
    m_result.output = ReadAll(m_outputPath);
    DeleteFileA(m_outputPath.c_str());
    return m_result;
}

#else

bool CHILD_PROCESS::Start()
{
    char self[MAX_PATH + 1];
    if (m_running || !PortGetModuleFileName(self, sizeof self))
        return false;
    m_result = CHILD_RESULT();
    m_outputPath = OutputPath();

    std::vector<std::string> argStorage = {self};
    argStorage.insert(argStorage.end(), m_args.begin(), m_args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStorage)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    std::vector<std::pair<std::string, std::string>> wanted = m_environment;
    wanted.emplace_back(TEST_CHILD_VARIABLE, m_mode);
    std::vector<std::string> envStorage;
    // Inherited entries whose name matches a wanted variable are dropped. Comparing against
    // "NAME=" keeps PATH from matching PATHEXT.
    for (char** entry = environ; *entry; ++entry) {
        bool replaced = false;
        for (const auto& variable : wanted)
            replaced = replaced || strncmp(*entry, (variable.first + "=").c_str(), variable.first.size() + 1) == 0;
        if (!replaced)
            envStorage.push_back(*entry);
    }
    // Variables with empty values are left out, which unsets them in the child.
    for (const auto& variable : wanted)
        if (!variable.second.empty())
            envStorage.push_back(variable.first + "=" + variable.second);
    std::vector<char*> envp;
    for (std::string& entry : envStorage)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);

    // O_CLOEXEC keeps the descriptor itself out of the child, leaving only the dup2 copies on
    // descriptors 1 and 2.
    const int output = open(m_outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, output, 2);
    if (!m_folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, m_folder.c_str());
    pid_t pid = 0;
    // posix_spawn returns an error number rather than setting errno.
    const int failed = posix_spawn(&pid, self, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(output);
    if (failed) {
        unlink(m_outputPath.c_str());
        return false;
    }
    m_processId = DWORD(pid);
    m_running = true;
    m_result.started = true;
    return true;
}

CHILD_RESULT CHILD_PROCESS::Wait(DWORD milliseconds)
{
    if (!m_running)
        return m_result;
    m_running = false;
    const pid_t pid = pid_t(m_processId);
    int status = 0;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // waitpid has no timeout, so the child is polled with WNOHANG every 5 ms.
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            m_result.ended = true;
            break;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Elapsed time in milliseconds. For example, 2 s and 100000000 ns later gives 2100.
        const long long elapsed = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        // If waitpid fails or time runs out, the child is killed and reaped, and ended stays
        // false.
        if (done < 0 || elapsed >= (long long)milliseconds) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        const timespec pause = {0, 5000000};
        nanosleep(&pause, nullptr);
    }
    // exitCode is set only on a normal exit; a killed child reports its signal instead.
    if (WIFEXITED(status))
        m_result.exitCode = DWORD(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        m_result.signal = WTERMSIG(status);
    m_result.output = ReadAll(m_outputPath);
    unlink(m_outputPath.c_str());
    return m_result;
}

#endif

CHILD_RESULT RunChild(const std::string& mode, const std::vector<std::string>& args, const std::string& folder)
{
    CHILD_PROCESS child(mode, args);
    child.Folder(folder);
    // A failed start returns a default result with started left false.
    if (!child.Start())
        return CHILD_RESULT();
    return child.Wait();
}

bool WaitForFile(const std::string& path, DWORD milliseconds)
{
    // The path is probed every 10 ms until it opens for reading. It is checked at least once, even
    // with a zero limit, so the wait can run up to 10 ms past the limit.
    for (DWORD waited = 0;; waited += 10) {
        std::ifstream probe(path);
        if (probe)
            return true;
        if (waited >= milliseconds)
            return false;
        PortSleep(10);
    }
}
