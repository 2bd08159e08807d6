// regpeer: a registry peer for the command protocol of a remote GREG.  It
// owns a file store and answers request lines on 127.0.0.1 only.
//
//   regpeer [--home DIR] [--port N] [--port-file FILE] [--stop-file FILE]
//           [--log FILE] [--max-connections N] [--idle-seconds N]
//           [--max-seconds N]
//
// --home names the store's home folder (else ARCEXE_REGISTRY_HOME must be
// set).  --port 0 (the default) picks a free port; the port is printed and,
// with --port-file, written to that file as one line.  The peer stops when
// the stop file appears, after --max-seconds (0: never), or on Ctrl-C.
// --log appends "+ PEER" for each connection, "> LINE" for each request as
// received, "- PEER" when the connection ends, "! TEXT" for a refused one.
// At most --max-connections (default 64) are served at once; when all are
// taken, the connection that has waited longest for a request is dropped
// for a new one.  A connection whose request line (or reply) has taken
// more than --idle-seconds (default 60) since it began is closed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "greg.h"
#include "gsock.h"
#include "peer.h"
#include "port/gport.h"
#include "server.h"

namespace {

const char USAGE[] = "usage: regpeer [--home DIR] [--port N] [--port-file FILE] [--stop-file FILE] [--log FILE]\n"
                     "               [--max-connections N] [--idle-seconds N] [--max-seconds N]\n";

struct OPTIONS {
    std::string home, portFile, stopFile, log;
    unsigned long port = 0;
    unsigned long maxConnections = 64;
    unsigned long idleSeconds = 60;
    unsigned long maxSeconds = 0;
};

std::mutex g_logLock;
FILE* g_log = nullptr;

void Log(const char* mark, const char* text)
{
    if (!g_log)
        return;
    std::lock_guard<std::mutex> hold(g_logLock);
    fputs(mark, g_log);
    fputs(text, g_log);
    fputc('\n', g_log);
    fflush(g_log);
}

bool Number(const char* text, unsigned long limit, unsigned long& value)
{
    char* end = nullptr;
    value = strtoul(text, &end, 10);
    return *text && !*end && value <= limit;
}

bool ParseOptions(int argc, char** argv, OPTIONS& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (name == "--home")
            options.home = value;
        else if (name == "--port-file")
            options.portFile = value;
        else if (name == "--stop-file")
            options.stopFile = value;
        else if (name == "--log")
            options.log = value;
        else if (name == "--port" && Number(value, 65535, options.port))
            continue;
        else if (name == "--max-connections" && Number(value, 1024, options.maxConnections) &&
                 options.maxConnections > 0)
            continue;
        else if (name == "--idle-seconds" && Number(value, 86400, options.idleSeconds))
            continue;
        else if (name == "--max-seconds" && Number(value, 86400 * 365, options.maxSeconds))
            continue;
        else
            return false;
    }
    return true;
}

void SetHome(const std::string& home)
{
#if defined(_WIN32)
    SetEnvironmentVariableA(PORT_REGISTRY_HOME_VARIABLE, home.c_str());
#else
    setenv(PORT_REGISTRY_HOME_VARIABLE, home.c_str(), 1);
#endif
    GRegMrFsRedResetHome();
}

bool StopFileSeen(const std::string& path)
{
    return !path.empty() && PortGetFileAttributes(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int main(int argc, char** argv)
{
    OPTIONS options;
    if (!ParseOptions(argc, argv, options)) {
        fputs(USAGE, stderr);
        return 2;
    }
    if (!options.home.empty()) {
        SetHome(options.home);
    } else {
        char home[MAX_PATH];
        if (PortGetEnvironmentVariable(PORT_REGISTRY_HOME_VARIABLE, home, sizeof home) == 0) {
            fputs("regpeer: give the store's home with --home or ARCEXE_REGISTRY_HOME\n", stderr);
            return 2;
        }
        options.home = home;
        GRegMrFsRedResetHome();
    }
    GSTRING home;
    if (!GRegMrFsRedHomePath(home, nullptr)) {
        fprintf(stderr, "regpeer: the store's home %s cannot be used\n", options.home.c_str());
        return 1;
    }
    if (!options.log.empty() && !(g_log = PortOpenStream(options.log.c_str(), "ab"))) {
        fprintf(stderr, "regpeer: cannot open the log %s\n", options.log.c_str());
        return 1;
    }

    // Loopback only: nothing outside this machine can reach the store.
    GSOCK_LISTENER listener;
    if (!listener.Listen("127.0.0.1", uint16_t(options.port), 128)) {
        fprintf(stderr, "regpeer: cannot listen on 127.0.0.1:%lu (error %d)\n", options.port, PortSocketLastError());
        return 1;
    }
    printf("regpeer: listening on 127.0.0.1:%u, store %s\n", unsigned(listener.GetPort()),
           static_cast<const char*>(home));
    fflush(stdout);
    if (!options.portFile.empty()) {
        FILE* file = PortOpenStream(options.portFile.c_str(), "wb");
        if (!file) {
            fprintf(stderr, "regpeer: cannot write %s\n", options.portFile.c_str());
            return 1;
        }
        fprintf(file, "%u\n", unsigned(listener.GetPort()));
        fclose(file);
    }

    const uint64_t end = options.maxSeconds ? PortGetTickCount64() + uint64_t(options.maxSeconds) * 1000 : 0;
    {
        REGPEER_SERVER server(listener, options.maxConnections, uint32_t(options.idleSeconds * 1000), Log);
        while (!StopFileSeen(options.stopFile) && !(end && PortGetTickCount64() >= end))
            server.Poll(100);
        listener.Close();
    }
    if (g_log)
        fclose(g_log);
    printf("regpeer: stopped\n");
    return 0;
}
