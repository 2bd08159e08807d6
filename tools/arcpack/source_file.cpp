/*
 * Opens each scanned file once and shares its descriptor among the file's readers, checking on
 * first use that it is still the regular file the walk recorded. SOURCE_FILES keeps one descriptor
 * and a count of remaining releases per file under one lock. Acquire opens on first use, and
 * Release closes when the count reaches zero. ReadExactly reads by offset with pread, so threads
 * sharing a descriptor never move a common file position.
 */
#include "source_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int OpenScannedFile(const PACK_FILE& file, std::string* error)
{
    // O_NOATIME: packing must not change the tree it packs; refused for
    // others' files.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open(file.sourcePath.c_str(), flags | O_NOATIME);
    // Without the right to use O_NOATIME it opens plainly, accepting an access-time update.
    if (fd < 0 && errno == EPERM)
        fd = open(file.sourcePath.c_str(), flags);
    if (fd < 0) {
        *error = errno == ELOOP ? "'" + file.sourcePath + "' became a link after it was scanned"
                                : "cannot open '" + file.sourcePath + "': " + strerror(errno);
        return -1;
    }
    struct stat info;
    // The size must match as well, because exactly the scanned size is read; a file grown from 100
    // to 120 bytes is refused.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || uint64_t(info.st_dev) != file.device ||
        uint64_t(info.st_ino) != file.inode || uint64_t(info.st_size) != file.size) {
        close(fd);
        *error = "'" + file.sourcePath + "' changed after it was scanned (no longer the same regular file and size)";
        return -1;
    }
    return fd;
}

SOURCE_FILES::SOURCE_FILES(const PACK_TREE& tree)
    : m_tree(tree), m_fds(tree.files.size(), -1), m_users(tree.files.size(), 1)
{
}

SOURCE_FILES::~SOURCE_FILES()
{
    for (int fd : m_fds)
        if (fd >= 0)
            close(fd);
}

int SOURCE_FILES::Acquire(size_t index, std::string* error)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // A failed open leaves -1 stored, so the next Acquire of that index tries again.
    if (m_fds[index] < 0)
        m_fds[index] = OpenScannedFile(m_tree.files[index], error);
    return m_fds[index];
}

void SOURCE_FILES::Release(size_t index)
{
    std::lock_guard<std::mutex> hold(m_lock);
    // Extra releases only count further below zero; a closed descriptor is never closed twice.
    if (--m_users[index] <= 0 && m_fds[index] >= 0) {
        close(m_fds[index]);
        m_fds[index] = -1;
    }
}

bool SOURCE_FILES::ReadExactly(int fd, const PACK_FILE& file, uint64_t offset, char* into, uint64_t size,
                               std::string* error)
{
    uint64_t have = 0;
    while (have < size) {
        // pread takes an explicit offset, so readers of one descriptor need no lock while reading.
        const ssize_t n = pread(fd, into + have, size_t(size - have), off_t(offset + have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = "cannot read '" + file.sourcePath + "': " + strerror(errno);
            return false;
        }
        if (n == 0) {
            *error = "'" + file.sourcePath + "' changed while it was packed";
            return false;
        }
        have += uint64_t(n);
    }
    return true;
}
