#include "temporary_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// The names a signal handler removes: fixed slots, no heap, no locks.
constexpr int SLOTS = 8;
struct SLOT {
    char path[PATH_MAX];
    volatile sig_atomic_t armed;
};
SLOT g_slots[SLOTS];

int Arm(const std::string& path)
{
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < SLOTS; ++i)
        if (!g_slots[i].armed) {
            memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
            g_slots[i].armed = 1;
            return i;
        }
    return -1;
}

void Disarm(int slot)
{
    if (slot >= 0)
        g_slots[slot].armed = 0;
}

void OnSignal(int signal)
{
    for (SLOT& slot : g_slots)
        if (slot.armed)
            unlink(slot.path);
    // The default action ends the process with the signal, as a shell expects.
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    raise(signal);
}

}  // namespace

bool TEMPORARY_FILE::Create(const std::string& beside, const char* tag, std::string* error)
{
    Remove();
    std::string name = beside + "." + tag + "-XXXXXX";
    // mkostemp creates with O_CREAT | O_EXCL: a new file of our own, never
    // one that a link at the name points to.  Signals wait until its name
    // is armed for removal.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    const int fd = mkostemp(&name[0], O_CLOEXEC);
    const int saved = errno;
    if (fd >= 0)
        m_slot = Arm(name);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0) {
        *error = "cannot create a temporary file beside '" + beside + "': " + strerror(saved);
        return false;
    }
    m_path = name;
    m_stream = fdopen(fd, "w+b");
    if (!m_stream) {
        *error = "cannot create '" + name + "': " + strerror(errno);
        close(fd);
        Remove();
        return false;
    }
    return true;
}

bool TEMPORARY_FILE::Close()
{
    if (!m_stream)
        return true;
    const bool ok = fclose(m_stream) == 0;
    m_stream = nullptr;
    return ok;
}

void TEMPORARY_FILE::Vacate()
{
    Close();
    if (!m_path.empty())
        unlink(m_path.c_str());
}

bool TEMPORARY_FILE::RenameTo(const std::string& target, std::string* error)
{
    Close();
    if (rename(m_path.c_str(), target.c_str()) != 0) {
        *error = "cannot create '" + target + "': " + strerror(errno);
        return false;
    }
    Disarm(m_slot);
    m_slot = -1;
    m_path.clear();
    return true;
}

void TEMPORARY_FILE::Remove()
{
    Close();
    if (!m_path.empty())
        unlink(m_path.c_str());
    Disarm(m_slot);
    m_slot = -1;
    m_path.clear();
}

void RemoveTemporaryFilesOnSignals()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}
