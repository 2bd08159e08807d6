// Shared logic of the port layer: the fault seam and the path conversion.
#include <string.h>

#include <atomic>

#include "port/internal.h"

namespace {

struct FAULT {
    std::atomic<PORT_FAULT> operation{PORT_FAULT::CREATE_FILE};
    std::atomic<int> countdown{0};
    DWORD error = 0;
};

FAULT g_faults[8];
std::atomic<int> g_faultCount{0};

// The native form of path into out (room for size bytes); false when it
// does not fit.
bool ConvertPath(const char* path, char* out, size_t size)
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

}  // namespace

void PortInjectFault(PORT_FAULT operation, int nth, DWORD error)
{
    for (FAULT& fault : g_faults) {
        if (fault.countdown.load() <= 0) {
            fault.operation.store(operation);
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

bool PortFaultHit(PORT_FAULT operation)
{
    if (g_faultCount.load(std::memory_order_relaxed) == 0)
        return false;
    for (FAULT& fault : g_faults) {
        if (fault.countdown.load() > 0 && fault.operation.load() == operation) {
            if (fault.countdown.fetch_sub(1) == 1) {
                g_faultCount.fetch_sub(1);
                PortSetLastError(fault.error);
                return true;
            }
        }
    }
    return false;
}

bool PortNativePath(const char* path, char* out, size_t size) { return ConvertPath(path, out, size); }

#if !defined(_WIN32)
std::string PortNative(const char* path)
{
    // The native form is never longer than the library's.
    std::string native(strlen(path) + 1, '\0');
    ConvertPath(path, &native[0], native.size());
    native.resize(strlen(native.c_str()));
    return native;
}
#endif
