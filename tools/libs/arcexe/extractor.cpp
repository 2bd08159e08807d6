// Extraction of the file table's members, on several threads when asked to.
//
// Every file is created, written, given its times and attributes and
// deleted relative to (or through) handles (see gport_dir.h).  Every
// failure is reported; the caller starts no command after one.
#include "extractor.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <exception>

#include "console.h"
#include "debug.h"
#include "interrupt.h"
#include "payload_check.h"

namespace arcexe {

namespace {

void Trace(const std::string& text) { DebugTrace(__FILE__, __LINE__, "DECOMPRESS", text.c_str(), false); }

struct WRITE_SINK {
    HANDLE file;
    DWORD error;
    unsigned char head[4];  // the first bytes written
    size_t headSize;
};

bool WriteAll(HANDLE file, const void* data, size_t size, DWORD* error)
{
    const char* at = static_cast<const char*>(data);
    while (size) {
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : DWORD(size);
        DWORD done = 0;
        if (!PortWriteFile(file, at, chunk, &done) || done != chunk) {
            *error = done != chunk && PortGetLastError() == NO_ERROR ? ERROR_DISK_FULL : PortGetLastError();
            if (*error == NO_ERROR)
                *error = ERROR_DISK_FULL;
            return false;
        }
        at += chunk;
        size -= chunk;
    }
    return true;
}

void KeepHead(WRITE_SINK* sink, const void* data, size_t size)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size && sink->headSize < sizeof sink->head; ++i)
        sink->head[sink->headSize++] = bytes[i];
}

bool WriteToFile(void* context, const void* data, size_t size)
{
    WRITE_SINK* sink = static_cast<WRITE_SINK*>(context);
    KeepHead(sink, data, size);
    return WriteAll(sink->file, data, size, &sink->error);
}

void SetTimes(HANDLE file, const ARC_FILE_RECORD& record)
{
    const FILETIME creation = {record.creation.low, record.creation.high};
    const FILETIME access = {record.access.low, record.access.high};
    const FILETIME write = {record.write.low, record.write.high};
    PortSetFileTime(file, &creation, &access, &write);
}

// The text two names are compared by while members are in flight: the
// folder and the name with ASCII letters in lower case and every other byte
// above 0x7F alike, so that names one file system may take for the same
// file (by case, or by a character's case it folds) never are written at
// once.
std::string NameKey(const std::string& folder, const char* name, const char* suffix)
{
    std::string key(folder);
    key += '/';
    for (const char* part : {name, suffix})
        for (const char* at = part; *at; ++at) {
            const unsigned char c = static_cast<unsigned char>(*at);
            key += char(c >= 'A' && c <= 'Z' ? c + 32 : c > 0x7F ? 0x80 : c);
        }
    return key;
}

// Failed files reported one by one; the rest are counted.
constexpr int REPORTED_FAILURES = 20;

// A link's target text: at most a path's length.
constexpr uint64_t LINK_TARGET_LIMIT = 4096;

// Members that write at least this many bytes are written by a worker;
// smaller ones by the main thread as it goes.
constexpr uint64_t WORKER_MEMBER_SIZE = 64 * 1024;

// What a member will write, as far as its gzip trailer tells (modulo
// 4 GiB; only a guess, to choose who writes it).
uint64_t BytesToWrite(const ARC_FILE_RECORD& record, const uint8_t* member)
{
    return record.compressed && record.size >= 18 ? std::max<uint64_t>(record.size, GetU32(member + record.size - 4))
                                                  : record.size;
}

}  // namespace

EXTRACTOR::EXTRACTOR(FOLDERS& folders, const uint8_t* archive, CONSOLE_PROGRESS_BAR& bar,
                     const std::vector<EXTRACTED>& files, unsigned threads)
    : m_folders(folders), m_archive(archive), m_bar(bar), m_files(files)
{
    if (threads < 2)
        return;
    m_ring.resize(std::min<size_t>(MEMBERS_IN_FLIGHT_LIMIT, size_t(threads) * 4));
    m_folderKeys.resize(folders.Count());
    try {
        for (unsigned i = 0; i < threads; ++i)
            m_workers.emplace_back(&EXTRACTOR::Work, this);
    }
    catch (const std::exception&) {
        // Fewer threads than asked for still work; none at all, the main
        // thread writes every member itself.
    }
    m_parallel = !m_workers.empty();
}

EXTRACTOR::~EXTRACTOR()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
    }
    m_toDo.notify_all();
    for (std::thread& worker : m_workers)
        worker.join();
}

void EXTRACTOR::Work()
{
    GZIP_INFLATER inflater;
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        m_toDo.wait(hold, [this] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty())
            return;  // stopped with nothing left to do
        MEMBER_JOB& job = *m_queue.front();
        m_queue.pop_front();
        hold.unlock();
        try {
            Write(job, inflater);
        }
        catch (const std::bad_alloc&) {
            // Memory gone under this member: its failure, reported in
            // table order like any other.
            job.what = "inflate file", job.error = ERROR_NOT_ENOUGH_MEMORY;
        }
        hold.lock();
        job.written = true;
        m_done.notify_all();
    }
}

// A folder is known by its identity on disk: entries that name one folder
// in different ways (by case, on a file system that folds it) share it.
const std::string& EXTRACTOR::FolderKey(int folder)
{
    std::string& key = m_folderKeys[size_t(folder)];
    if (key.empty()) {
        const FOLDER& entry = m_folders[size_t(folder)];
        const PORT_FILE_ID id = entry.isRoot ? PORT_FILE_ID{0, 0} : m_folders[size_t(entry.same)].id;
        key = entry.isRoot ? "." : std::to_string(id.volume) + ":" + std::to_string(id.index);
    }
    return key;
}

bool EXTRACTOR::Fail(const char* what, const EXTRACTED& file, DWORD error)
{
    // A full disk fails every file after it: the first ones tell why,
    // Finish counts the rest.
    if (++m_failures > REPORTED_FAILURES)
        return false;
    GSTRING path(m_folders[size_t(file.folder)].text);
    path += file.name;
    Print("\nUnable to %s '%s' (last error=%ld)\n", what, static_cast<const char*>(path), long(error));
    PrintErrorText(error);
    m_bar.Redraw();
    return false;
}

// A compressed member that cannot become its file is left beside it as
// "<name>.obk", as the gzip route leaves its source, created exclusively
// (an old one is removed first, never followed).
void EXTRACTOR::KeepPackedCopy(PORT_DIR* folder, const char* name, const ARC_FILE_RECORD& record)
{
    const std::string packed = std::string(name) + ".obk";
    HANDLE file = PortCreateFileAt(folder, packed.c_str(), true);
    if (file == INVALID_HANDLE_VALUE && PortGetLastError() == ERROR_FILE_EXISTS &&
        PortDeleteFileAt(folder, packed.c_str(), false))
        file = PortCreateFileAt(folder, packed.c_str(), true);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD error = NO_ERROR;
    const bool written = WriteAll(file, m_archive + record.offset, record.size, &error);
    if (written)
        SetTimes(file, record);
    const bool closed = PortCloseHandle(file);
    if (!written || !closed)
        PortDeleteFileAt(folder, packed.c_str(), true);
}

// Main thread, in table order: the folder and the file.
void EXTRACTOR::Begin(MEMBER_JOB& job, size_t slot)
{
    const EXTRACTED& file = m_files[job.file];
    job.folder = nullptr;
    job.handle = INVALID_HANDLE_VALUE;
    job.created = job.keepPacked = job.written = job.linked = false;
    job.unixMode = 0;
    job.what = nullptr;
    job.error = NO_ERROR;
    const FOLDER& owner = m_folders[size_t(file.folder)];
    if (!owner.isRoot && m_folders[size_t(owner.same)].error != NO_ERROR) {
        job.what = "create file", job.error = m_folders[size_t(owner.same)].error;
        return;
    }
    job.folder = m_folders.Handle(file.folder);
    if (!job.folder) {
        job.what = "create file", job.error = PortGetLastError();
        return;
    }
    if (!NATIVE_PATH_RULES_WINDOWS && job.record.compressed) {
        job.unixMode = MemberUnixMode(m_archive + job.record.offset, job.record.size);
        if ((job.unixMode & UNIX_TYPE_MASK) == UNIX_TYPE_LINK) {
            MakeLink(job);
            return;
        }
    }
    job.handle = PortCreateMemberFileAt(job.folder, file.name);
    if (job.handle == INVALID_HANDLE_VALUE) {
        job.what = "create file", job.error = PortGetLastError();
        job.keepPacked = job.record.compressed != 0;
        return;
    }
    job.created = true;
    ArmPartialFile(slot, job.folder, file.name);
}

// Main thread: a link member becomes a symbolic link holding its target
// text, made through its folder's handle; one at the name already is
// replaced (the link itself, never what it names).
void EXTRACTOR::MakeLink(MEMBER_JOB& job)
{
    const EXTRACTED& file = m_files[job.file];
    std::string target;
    uint64_t length = 0;
    std::string problem;
    if (InflateMember(m_inflater, m_archive + job.record.offset, job.record.size, &target, &length, LINK_TARGET_LIMIT,
                      &problem) != GZIP_OK ||
        target.empty() || target.find('\0') != std::string::npos) {
        job.what = "inflate file", job.error = ERROR_INVALID_DATA;
        return;
    }
    bool made = PortCreateLinkAt(job.folder, file.name, target.c_str());
    if (!made && PortGetLastError() == ERROR_ALREADY_EXISTS && PortDeleteFileAt(job.folder, file.name, false))
        made = PortCreateLinkAt(job.folder, file.name, target.c_str());
    if (!made) {
        job.what = "create link", job.error = PortGetLastError();
        return;
    }
    job.linked = true;
}

// Any thread: the member's bytes, then (when they are whole) the
// attributes and times, all on the open file, which it closes.
void EXTRACTOR::Write(MEMBER_JOB& job, GZIP_INFLATER& inflater)
{
    const ARC_FILE_RECORD& record = job.record;
    const uint8_t* member = m_archive + record.offset;
    WRITE_SINK sink = {job.handle, NO_ERROR, {0, 0, 0, 0}, 0};
    const char* what = nullptr;
    DWORD error = NO_ERROR;
    if (!record.compressed) {
        KeepHead(&sink, member, record.size);
        if (!WriteAll(job.handle, member, record.size, &sink.error))
            what = "write file", error = sink.error;
    } else if (!MemberStartsAsStream(member, record.size)) {
        what = "inflate file", error = ERROR_INVALID_DATA;  // not passed through raw
    } else {
        switch (inflater.Inflate(member, record.size, WriteToFile, &sink)) {
        case GZIP_OK: break;
        case GZIP_SINK_FAILED: what = "write file", error = sink.error; break;
        case GZIP_TRUNCATED: what = "inflate file", error = ERROR_HANDLE_EOF; break;
        case GZIP_NO_MEMORY: what = "inflate file", error = ERROR_NOT_ENOUGH_MEMORY; break;
        default: what = "inflate file", error = ERROR_INVALID_DATA; break;
        }
    }
    if (!what) {
        // Attributes first (their execute bits follow the first bytes),
        // the times last, all on the open file.
        const FILETIME creation = {record.creation.low, record.creation.high};
        const FILETIME access = {record.access.low, record.access.high};
        const FILETIME write = {record.write.low, record.write.high};
        PortFinishMemberFile(job.handle, record.attributes, &creation, &access, &write, sink.head, sink.headSize,
                             job.unixMode);
    }
    if (!PortCloseHandle(job.handle) && !what)
        what = "write file", error = PortGetLastError() ? PortGetLastError() : ERROR_WRITE_FAULT;
    job.handle = INVALID_HANDLE_VALUE;
    job.what = what;
    job.error = error;
}

// Main thread, in table order: the outcome; false after reporting it.
bool EXTRACTOR::Commit(MEMBER_JOB& job, size_t slot)
{
    const EXTRACTED& file = m_files[job.file];
    if (job.linked)
        return true;
    if (!job.created) {
        if (job.keepPacked)
            KeepPackedCopy(job.folder, file.name, job.record);
        return Fail(job.what, file, job.error);
    }
    if (!job.what) {
        DisarmPartialFile(slot);
        return true;
    }
    // No file cut short stays under its real name.
    PortDeleteFileAt(job.folder, file.name, true);
    DisarmPartialFile(slot);
    if (job.record.compressed) {
        if (job.error == ERROR_INVALID_DATA || job.error == ERROR_HANDLE_EOF)
            Trace("gzread return " + std::to_string(job.error == ERROR_HANDLE_EOF ? -5 : -1) +
                  " for file: " + file.name);
        else
            Trace(std::string("failed to write to file: ") + file.name);
        KeepPackedCopy(job.folder, file.name, job.record);
    }
    return Fail(job.what, file, job.error);
}

// One member from beginning to end on the main thread, as a run on one
// thread writes every member.
void EXTRACTOR::RunInline(MEMBER_JOB& job)
{
    m_bar.Step(1);
    Begin(job, 0);
    if (job.created)
        Write(job, m_inflater);
    Commit(job, 0);
}

void EXTRACTOR::Add(const ARC_FILE_RECORD& record, size_t file)
{
    if (!m_parallel) {
        MEMBER_JOB job;
        job.record = record;
        job.file = file;
        RunInline(job);
        return;
    }
    const EXTRACTED& entry = m_files[file];
    const std::string& folderKey = FolderKey(entry.folder);
    std::string keys[2] = {NameKey(folderKey, entry.name, ""), NameKey(folderKey, entry.name, ".obk")};
    // Windows may know a file by a short name as well (with a '~'), which
    // no key stands for: such a member is written alone.
    const bool alone = NATIVE_PATH_RULES_WINDOWS && strchr(entry.name, '~');
    // Room in the ring; no name written twice at once; and the folder
    // handles of the members in flight stay open (a folder opened at the
    // limit closes the others first).
    while (m_oldest < m_next && (m_next - m_oldest == m_ring.size() || m_blocking || alone || HoldsName(keys[0]) ||
                                 HoldsName(keys[1]) || m_folders.MayCloseHandles(entry.folder)))
        CommitOldest();
    if (!m_parallel) {  // a failure on the way made the run go on in one thread
        Add(record, file);
        return;
    }
    const size_t slot = size_t(m_next % m_ring.size());
    MEMBER_JOB& job = m_ring[slot];
    job.record = record;
    job.file = file;
    Begin(job, slot);
    for (int i = 0; i < 2; ++i) {
        ++m_names[keys[i]];
        job.keys[i] = std::move(keys[i]);
    }
    m_blocking = alone;
    ++m_next;
    if (job.created && BytesToWrite(job.record, m_archive + job.record.offset) >= WORKER_MEMBER_SIZE) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_queue.push_back(&job);
        }
        m_toDo.notify_one();
        return;
    }
    // A small member costs less to write than to hand over.
    if (job.created)
        Write(job, m_inflater);
    std::lock_guard<std::mutex> hold(m_lock);
    job.written = true;
}

void EXTRACTOR::CommitOldest()
{
    const size_t slot = size_t(m_oldest % m_ring.size());
    MEMBER_JOB& job = m_ring[slot];
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_done.wait(hold, [&job] { return job.written; });
    }
    if (job.what) {
        // A failure may come from the members written beside it (a disk
        // filled by them, memory they took): from here on every member is
        // written again on this thread alone, as a run on one thread would.
        FallBackToOneThread();
        return;
    }
    m_bar.Step(1);
    Commit(job, slot);
    for (std::string& key : job.keys)
        if (--m_names[key] == 0)
            m_names.erase(key);
    m_blocking = false;
    ++m_oldest;
}

void EXTRACTOR::FallBackToOneThread()
{
    for (uint64_t i = m_oldest; i < m_next; ++i) {
        MEMBER_JOB& job = m_ring[size_t(i % m_ring.size())];
        std::unique_lock<std::mutex> hold(m_lock);
        m_done.wait(hold, [&job] { return job.written; });
    }
    // Back to the state before the oldest member began: the files of the
    // members in flight go, and they are written again one after another.
    for (uint64_t i = m_oldest; i < m_next; ++i) {
        const size_t slot = size_t(i % m_ring.size());
        MEMBER_JOB& job = m_ring[slot];
        if (job.created) {
            PortDeleteFileAt(job.folder, m_files[job.file].name, true);
            DisarmPartialFile(slot);
        }
    }
    m_parallel = false;
    for (uint64_t i = m_oldest; i < m_next; ++i) {
        MEMBER_JOB& job = m_ring[size_t(i % m_ring.size())];
        RunInline(job);
    }
    m_oldest = m_next;
    m_names.clear();
    m_blocking = false;
}

int EXTRACTOR::Finish()
{
    while (m_parallel && m_oldest < m_next)
        CommitOldest();
    if (m_failures > REPORTED_FAILURES) {
        Print("\nand %d more files could not be written\n", m_failures - REPORTED_FAILURES);
        m_bar.Redraw();
    }
    return m_failures;
}

unsigned ExtractionThreads()
{
    char value[16] = "";
    if (PortGetEnvironmentVariable("ARCEXE_THREADS", value, sizeof value)) {
        const long asked = strtol(value, nullptr, 10);
        if (asked >= 1)
            return unsigned(std::min<long>(asked, long(MEMBERS_IN_FLIGHT_LIMIT)));
    }
    const unsigned processors = std::thread::hardware_concurrency();
    return std::max(1u, std::min(processors, 8u));
}

}  // namespace arcexe
