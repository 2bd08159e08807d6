// The files of the tree as arcpack reads them: each opened once, never
// through a link at its name, never blocking (a FIFO put in its place),
// and only while it is still the regular file that was scanned (device,
// inode, size); exactly the scanned size is read.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "payload_writer.h"

// The descriptors of a tree's files, shared by the readers of one file
// (the blocks of a large member are read on several threads).
class SOURCE_FILES {
public:
    explicit SOURCE_FILES(const PACK_TREE& tree);
    ~SOURCE_FILES();
    SOURCE_FILES(const SOURCE_FILES&) = delete;
    SOURCE_FILES& operator=(const SOURCE_FILES&) = delete;

    // How many Release calls file index makes before its descriptor closes.
    void SetUsers(size_t index, int users) { m_users[index] = users; }
    // The open descriptor of file index (opened and checked at its first
    // use); -1 with a message when it cannot be read as scanned.
    int Acquire(size_t index, std::string* error);
    void Release(size_t index);

    // Reads exactly size bytes at offset; a file that ends early has
    // changed since it was scanned.
    static bool ReadExactly(int fd, const PACK_FILE& file, uint64_t offset, char* into, uint64_t size,
                            std::string* error);

private:
    const PACK_TREE& m_tree;
    std::mutex m_lock;
    std::vector<int> m_fds;
    std::vector<int> m_users;
};

// Opens one scanned file as SOURCE_FILES does: -1 with a message when it
// is not (any more) the regular file that was scanned.
int OpenScannedFile(const PACK_FILE& file, std::string* error);
