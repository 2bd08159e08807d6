// Extraction of the file table's members, on several threads when asked to.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "folders.h"
#include "gzip.h"
#include "payload.h"
#include "port/gport.h"

namespace arcexe {

// One file record as extracted.
struct EXTRACTED {
    int folder;
    const char* name;  // inside the file table
    uint32_t attributes;
};

// One member on its way to its file.  The main thread begins it (creates
// the file in table order), a worker writes it (and, when sound, sets its
// attributes and times and closes it), and the main thread commits it in
// table order: every message, trace, deletion and .obk copy comes from the
// commit, so they appear in the order and state of a run on one thread.
struct MEMBER_JOB {
    ARC_FILE_RECORD record;
    size_t file = 0;             // index in the extracted-files list
    PORT_DIR* folder = nullptr;  // stays open until the commit (see EXTRACTOR::Add)
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool created = false;        // the file was created (and is armed for an interrupt)
    bool keepPacked = false;     // a failed creation of a compressed member: keep its .obk
    bool linked = false;         // a symbolic link member, made as a link
    uint32_t unixMode = 0;       // the member's own mode (POSIX), 0 for none
    const char* what = nullptr;  // the failure, or null
    DWORD error = NO_ERROR;
    bool written = false;  // the worker is done with it
    std::string keys[2];   // the names it holds while in flight (see NameKey)
};

// Writes the members of the file table, on several threads when asked to,
// with the results of a run on one thread: each file's bytes, times and
// attributes, the .obk copies, the messages, traces and the failure count.
class EXTRACTOR {
public:
    EXTRACTOR(FOLDERS& folders, const uint8_t* archive, CONSOLE_PROGRESS_BAR& bar, const std::vector<EXTRACTED>& files,
              unsigned threads);
    ~EXTRACTOR();
    EXTRACTOR(const EXTRACTOR&) = delete;
    EXTRACTOR& operator=(const EXTRACTOR&) = delete;

    // The next file of the table (its entry already in the files list).
    void Add(const ARC_FILE_RECORD& record, size_t file);
    // Commits every member still in flight; returns the failure count.
    int Finish();

private:
    void Begin(MEMBER_JOB& job, size_t slot);
    void MakeLink(MEMBER_JOB& job);
    void Write(MEMBER_JOB& job, GZIP_INFLATER& inflater);
    bool Commit(MEMBER_JOB& job, size_t slot);
    void RunInline(MEMBER_JOB& job);
    void CommitOldest();
    void FallBackToOneThread();
    bool Fail(const char* what, const EXTRACTED& file, DWORD error);
    void KeepPackedCopy(PORT_DIR* folder, const char* name, const ARC_FILE_RECORD& record);
    const std::string& FolderKey(int folder);
    bool HoldsName(const std::string& key) const { return m_names.count(key) != 0; }
    void Work();

    FOLDERS& m_folders;
    const uint8_t* m_archive;
    CONSOLE_PROGRESS_BAR& m_bar;
    const std::vector<EXTRACTED>& m_files;
    GZIP_INFLATER m_inflater;  // the main thread's
    int m_failures = 0;

    // Members in flight: a ring of jobs [m_oldest, m_next) in table order;
    // the large ones wait in m_queue for a worker, the others are written
    // by the main thread as it begins them.
    bool m_parallel = false;
    std::vector<MEMBER_JOB> m_ring;
    uint64_t m_oldest = 0;
    uint64_t m_next = 0;
    std::deque<MEMBER_JOB*> m_queue;
    bool m_blocking = false;  // a member in flight whose name no key can stand for
    std::map<std::string, int> m_names;
    std::vector<std::string> m_folderKeys;
    std::mutex m_lock;
    std::condition_variable m_toDo, m_done;
    bool m_stop = false;
    std::vector<std::thread> m_workers;
};

// Threads that write members: ARCEXE_THREADS (1 to 64) when set, else one
// per processor, at most 8 (beyond that the disk, not inflation, bounds
// the run).
unsigned ExtractionThreads();

}  // namespace arcexe
