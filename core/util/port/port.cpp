// Shared logic of the port layer: the fault seam and the path conversion.
#include <string.h>

#include <atomic>

#include "port/internal.h"

namespace {

struct FAULT {
    char operation[24];
    std::atomic<int> countdown;
    DWORD error;
};

FAULT g_faults[8];
std::atomic<int> g_faultCount{0};

}  // namespace

void PortInjectFault(const char* operation, int nth, DWORD error)
{
    for (FAULT& fault : g_faults) {
        if (fault.countdown.load() <= 0) {
            strncpy(fault.operation, operation, sizeof fault.operation - 1);
            fault.operation[sizeof fault.operation - 1] = 0;
            fault.error = error;
            fault.countdown.store(nth);
            g_faultCount.fetch_add(1);
            return;
        }
    }
}

void PortClearFaults()
{
    for (FAULT& fault : g_faults)
        fault.countdown.store(0);
    g_faultCount.store(0);
}

bool PortFaultHit(const char* operation)
{
    if (g_faultCount.load(std::memory_order_relaxed) == 0)
        return false;
    for (FAULT& fault : g_faults) {
        if (fault.countdown.load() > 0 && strcmp(fault.operation, operation) == 0) {
            if (fault.countdown.fetch_sub(1) == 1) {
                g_faultCount.fetch_sub(1);
                PortSetLastError(fault.error);
                return true;
            }
        }
    }
    return false;
}

bool PortNativePath(const char* path, char* out, size_t size)
{
    if (!size)
        return false;
#if defined(_WIN32)
    size_t length = strlen(path);
    if (length >= size)
        return false;
    memcpy(out, path, length + 1);
    return true;
#else
    // The long-path form has no meaning here; a drive prefix names the root
    // of the single POSIX file tree.
    if (path[0] == '\\' && path[1] == '\\' && path[2] == '?' && path[3] == '\\')
        path += 4;
    if (((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':')
        path += 2;
    size_t i = 0;
    for (; path[i]; ++i) {
        if (i + 1 >= size)
            return false;
        out[i] = path[i] == '\\' ? '/' : path[i];
    }
    out[i] = 0;
    return true;
#endif
}

#if !defined(_WIN32)
std::string PortNative(const char* path)
{
    // The long-path form "\\?\" has no meaning here: the path follows it.
    if (path[0] == '\\' && path[1] == '\\' && path[2] == '?' && path[3] == '\\')
        path += 4;
    if (((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':')
        path += 2;
    std::string native(path);
    for (char& c : native)
        if (c == '\\')
            c = '/';
    return native;
}
#endif
