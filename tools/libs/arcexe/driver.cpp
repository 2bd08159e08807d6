// The extraction driver: working folder, payload checks, tables, directories,
// files with their times and attributes, the setup command and, for a
// command of type 3, the clean-up of everything extracted.
//
// Nothing below the working folder is reached through a path: every folder
// is created and entered relative to its parent's handle, every file is
// created, written, given its times and attributes and deleted relative to
// (or through) handles, and no symbolic link is followed (see gport_dir.h).
// Every failure is reported; a run with a failed file starts no command and
// ends with -1.
#include "driver.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "debug.h"
#include "debugheap.h"
#include "gdir.h"
#include "gstring.h"
#include "gstrlst.h"
#include "gzip.h"
#include "payload.h"
#include "payload_check.h"
#include "port/gport.h"
#include "port/gport_dir.h"
#include "port/gport_interrupt.h"
#include "rf.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = -1;
constexpr DWORD DELETE_RETRY_DELAY_MS = 1000;
// Folder handles kept open at once; others are opened again when needed
// (and checked to be the same folders), so that no tree runs the process
// out of descriptors.
constexpr size_t OPEN_FOLDER_LIMIT = 256;

// Console messages go to standard output, flushed at once so that they
// stay in order with the started command's own output.
void Print(const char* format, ...)
{
    GSTRING text;
    va_list args;
    va_start(args, format);
    GSTRING::vasprintf(text, format, args);
    va_end(args);
    fputs(text, stdout);
    fflush(stdout);
}

void PrintErrorText(DWORD error)
{
    char text[256];
    PortFormatMessage(error, text, sizeof text);
    Print("%s\n", text);
}

// --------------------------------------------------------------- interrupt
// The files being written (one slot per member in flight), removed by an
// interrupt before the process ends.
constexpr size_t MEMBERS_IN_FLIGHT_LIMIT = 64;

struct PARTIAL_FILE {
    PORT_DIR* volatile folder;
    char name[FILE_NAME_SIZE];
    volatile sig_atomic_t armed;
};
PARTIAL_FILE g_partial[MEMBERS_IN_FLIGHT_LIMIT];

void RemovePartialFiles()
{
    for (PARTIAL_FILE& partial : g_partial)
        if (partial.armed)
            PortDeleteFileAt(partial.folder, partial.name, true);
}

void ArmPartialFile(size_t slot, PORT_DIR* folder, const char* name)
{
    PARTIAL_FILE& partial = g_partial[slot];
    partial.armed = 0;
    partial.folder = folder;
    strncpy(partial.name, name, sizeof partial.name - 1);
    partial.name[sizeof partial.name - 1] = 0;
    partial.armed = 1;
}

void DisarmPartialFile(size_t slot) { g_partial[slot].armed = 0; }

// ----------------------------------------------------------------- usage
bool AsksForHelp(GARG_LIST& args)
{
    for (int i = 0; i < args.Items(); ++i) {
        const GSTRING& text = args[i]->GetText();
        if (text == "/?" || text == "-h" || text == "--help")
            return true;
    }
    return false;
}

void PrintUsage(const char* folder)
{
    // The program as the user named it: the last part of its path.
    char self[MAX_PATH + 1] = "";
    PortGetModuleFileName(self, sizeof self);
    const char* name = self;
    for (const char* at = self; *at; ++at)
        if (*at == '\\' || *at == '/')
            name = at + 1;
    Print("Self-extracting installer.\n"
          "\n"
          "Usage: %s [/Dest=FOLDER] [/@FILE]\n"
          "\n"
          "  /Dest=FOLDER    unpack into FOLDER (also -Dest=FOLDER or /DestFOLDER); by\n"
          "                  default into %s\n"
          "  /@FILE          read more switches from FILE, one a line (\"Dest=FOLDER\")\n"
          "  /?, -h, --help  show this text and do nothing else\n"
          "\n",
          *name ? name : "setup", folder);
    const BYTE* payload = nullptr;
    DWORD size = 0;
    PortGetOwnPayload(&payload, &size);
    PAYLOAD_LAYOUT layout;
    if (ReadPayloadLayout(payload, size, &layout) == PAYLOAD_OK) {
        Print("This installer unpacks its files and folders into the folder");
        if (layout.command && layout.commandSize &&
            (layout.commandType == SECTION_COMMAND_WAIT || layout.commandType == SECTION_COMMAND_NOWAIT)) {
            GSTRING command;
            command.Attach(reinterpret_cast<const char*>(layout.command), int(layout.commandSize));
            Print(", then starts\n  %s\n", static_cast<const char*>(command));
            if (layout.commandType == SECTION_COMMAND_WAIT)
                Print("waits for it to end and deletes everything it unpacked.\n");
            else
                Print("and leaves it running with the files in place.\n");
        } else
            Print(" and\nstarts nothing.\n");
    } else
        Print("This program holds no installer payload.\n");
    Print("\n"
          "Exit code: 0 when every file was unpacked (and the command, if any, could\n"
          "be started); -1 when anything failed: each failure is printed, and after\n"
          "a failed file no command is started.\n");
}

// --------------------------------------------------------------- folders
// One entry of the directory table and the folder it stands for.
struct FOLDER {
    GSTRING text;      // the entry as stored, for messages
    bool isRoot;       // the working folder itself (no component)
    int same;          // the first entry naming the same folder (itself if first)
    int parent;        // the entry of the parent folder, -1 for the working folder
    std::string name;  // the last component
    PORT_DIR* handle;  // open or null
    PORT_FILE_ID id;
    DWORD error;  // NO_ERROR once created and entered
};

class FOLDERS {
public:
    explicit FOLDERS(PORT_DIR* root) : m_root(root) {}
    ~FOLDERS()
    {
        for (FOLDER& folder : m_folders)
            PortCloseDirectory(folder.handle);
        PortCloseDirectory(m_root);
    }
    FOLDERS(const FOLDERS&) = delete;
    FOLDERS& operator=(const FOLDERS&) = delete;

    // Creates (one level) and enters every entry in table order (found:
    // the folder each entry names); a folder that cannot be made is
    // reported.  Returns the number of failures.
    int Create(const std::vector<std::string_view>& entries, const std::vector<PAYLOAD_FOLDER>& found);

    size_t Count() const { return m_folders.size(); }
    FOLDER& operator[](size_t index) { return m_folders[index]; }

    // The open handle of a folder, opened again below its parent when it
    // was closed; null (with the last error set) when it is gone.
    PORT_DIR* Handle(int index);
    PORT_DIR* ParentHandle(int index)
    {
        const FOLDER& folder = m_folders[size_t(index)];
        return folder.parent < 0 ? m_root : Handle(folder.parent);
    }
    void Close(int index);
    // Whether Handle(index) may close the open handles to stay within the
    // limit (it then has a folder to open while the limit is reached).
    bool MayCloseHandles(int index) const
    {
        const FOLDER& entry = m_folders[size_t(index)];
        if (entry.isRoot)
            return false;
        const FOLDER& folder = m_folders[size_t(entry.same)];
        return !folder.handle && folder.error == NO_ERROR && m_open >= OPEN_FOLDER_LIMIT;
    }

    // Whether each folder is still where it was made (device and inode of
    // the entry in its parent), parents first.
    std::vector<bool> StillInPlace();

private:
    bool OpenBelowParent(FOLDER& folder);
    void LimitOpenHandles();

    PORT_DIR* m_root;
    std::vector<FOLDER> m_folders;
    size_t m_open = 0;
};

int FOLDERS::Create(const std::vector<std::string_view>& entries, const std::vector<PAYLOAD_FOLDER>& found)
{
    m_folders.reserve(entries.size());
    int failures = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        FOLDER folder;
        folder.text.Attach(entries[i].data(), int(entries[i].size()));
        folder.text.Own();
        folder.isRoot = found[i].isRoot;
        folder.same = found[i].same;
        folder.parent = found[i].parent == FOLDER_PARENT_ROOT ? -1 : found[i].parent;
        folder.handle = nullptr;
        folder.id = PORT_FILE_ID{0, 0};
        folder.error = found[i].parent == FOLDER_PARENT_MISSING ? DWORD(ERROR_PATH_NOT_FOUND) : DWORD(NO_ERROR);
        if (found[i].parent == FOLDER_PARENT_MISSING)
            folder.parent = -1;
        if (!folder.isRoot) {
            // The last name of the entry.
            std::string_view text = entries[i];
            for (;;) {
                while (!text.empty() && (text.back() == '\\' || text.back() == '/'))
                    text.remove_suffix(1);
                size_t cut = text.size();
                while (cut > 0 && text[cut - 1] != '\\' && text[cut - 1] != '/')
                    --cut;
                if (text.substr(cut) != ".") {
                    folder.name.assign(text.substr(cut));
                    break;
                }
                text = text.substr(0, cut);
            }
        }
        m_folders.push_back(std::move(folder));
        FOLDER& made = m_folders.back();
        if (made.isRoot)
            continue;
        if (made.same != int(i)) {
            made.parent = m_folders[size_t(made.same)].parent;
            made.error = m_folders[size_t(made.same)].error;
            made.id = m_folders[size_t(made.same)].id;
            continue;
        }
        bool reported = false;
        if (made.error == NO_ERROR && made.parent >= 0 && m_folders[size_t(made.parent)].error != NO_ERROR) {
            made.error = m_folders[size_t(made.parent)].error;
            reported = true;  // its parent was reported
        }
        if (made.error == NO_ERROR) {
            LimitOpenHandles();
            PORT_DIR* parent = ParentHandle(int(i));
            if (!parent ||
                (!PortCreateDirectoryAt(parent, made.name.c_str()) && PortGetLastError() != ERROR_ALREADY_EXISTS) ||
                !OpenBelowParent(made))
                made.error = PortGetLastError() ? PortGetLastError() : ERROR_CANNOT_MAKE;
        }
        if (made.error != NO_ERROR && !reported) {
            ++failures;
            Print("\nUnable to create directory '%s' (last error=%ld)\n", static_cast<const char*>(made.text),
                  long(made.error));
            PrintErrorText(made.error);
        }
    }
    return failures;
}

bool FOLDERS::OpenBelowParent(FOLDER& folder)
{
    PORT_DIR* parent = folder.parent < 0 ? m_root : Handle(folder.parent);
    if (!parent)
        return false;
    PORT_DIR* handle = PortOpenDirectoryAt(parent, folder.name.c_str());
    if (!handle)
        return false;
    PORT_FILE_ID id;
    if (!PortGetDirectoryId(handle, &id)) {
        PortCloseDirectory(handle);
        return false;
    }
    if (folder.id == PORT_FILE_ID{0, 0})
        folder.id = id;  // first opened: this is the folder made for the entry
    else if (id != folder.id) {
        PortCloseDirectory(handle);
        PortSetLastError(ERROR_PATH_NOT_FOUND);  // not the folder made for it any more
        return false;
    }
    folder.handle = handle;
    ++m_open;
    return true;
}

void FOLDERS::LimitOpenHandles()
{
    if (m_open < OPEN_FOLDER_LIMIT)
        return;
    for (FOLDER& folder : m_folders)
        if (folder.handle) {
            PortCloseDirectory(folder.handle);
            folder.handle = nullptr;
        }
    m_open = 0;
}

PORT_DIR* FOLDERS::Handle(int index)
{
    FOLDER* folder = &m_folders[size_t(index)];
    if (folder->isRoot)
        return m_root;
    folder = &m_folders[size_t(folder->same)];
    if (folder->handle)
        return folder->handle;
    if (folder->error != NO_ERROR) {
        PortSetLastError(folder->error);
        return nullptr;
    }
    LimitOpenHandles();
    // Open the closed ancestors from the top down (no recursion: a chain
    // of folders may be as long as the table).
    std::vector<FOLDER*> chain;
    for (FOLDER* at = folder; at && !at->handle; at = at->parent < 0 ? nullptr : &m_folders[size_t(at->parent)])
        chain.push_back(at);
    // Only the folder asked for stays open: the ancestors opened on the
    // way are closed again, so that a chain deeper than the limit is opened
    // once per limit's worth of folders, not once per folder.
    for (size_t i = chain.size(); i-- > 0;) {
        if (!OpenBelowParent(*chain[i]))
            return nullptr;
        if (i + 1 < chain.size())
            Close(int(chain[i + 1] - m_folders.data()));
    }
    return folder->handle;
}

void FOLDERS::Close(int index)
{
    FOLDER& folder = m_folders[size_t(m_folders[size_t(index)].same)];
    if (folder.handle) {
        PortCloseDirectory(folder.handle);
        folder.handle = nullptr;
        --m_open;
    }
}

std::vector<bool> FOLDERS::StillInPlace()
{
    std::vector<bool> inPlace(m_folders.size(), false);
    for (size_t i = 0; i < m_folders.size(); ++i) {
        FOLDER& folder = m_folders[i];
        if (folder.isRoot) {
            inPlace[i] = true;
            continue;
        }
        if (folder.error != NO_ERROR || (folder.parent >= 0 && !inPlace[size_t(folder.parent)]))
            continue;
        PORT_DIR* parent = ParentHandle(int(i));
        PORT_FILE_ID id;
        inPlace[i] = parent && PortGetFileIdAt(parent, folder.name.c_str(), &id) && id == folder.id;
    }
    return inPlace;
}

// ----------------------------------------------------------------- files
// One file record as extracted.
struct EXTRACTED {
    int folder;
    const char* name;  // inside the file table
    uint32_t attributes;
};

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
    GSTRING path(m_folders[size_t(file.folder)].text);
    path += file.name;
    Print("\nUnable to %s '%s' (last error=%ld)\n", what, static_cast<const char*>(path), long(error));
    PrintErrorText(error);
    m_bar.Redraw();
    ++m_failures;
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
    return m_failures;
}

// ------------------------------------------------------------- processes
// Starts a process and optionally waits for it; false (with the last
// error) when it cannot be started.
bool LaunchProcess(const GSTRING& command, bool show, bool wait, const char* currentDirectory)
{
    PORT_STARTUP startup;
    startup.flags = STARTF_USESHOWWINDOW | STARTF_USECOUNTCHARS | STARTF_USEFILLATTRIBUTE;
    startup.showWindow = show ? SW_SHOWNORMAL : SW_HIDE;
    startup.xCountChars = 80;
    startup.yCountChars = 51;
    startup.fillAttribute = 15;  // bright white on black
    PORT_PROCESS process;
    if (!PortCreateProcess(command, currentDirectory, &startup, &process))
        return false;
    if (wait)
        PortWaitForProcess(process.process, INFINITE);
    PortCloseProcess(&process);
    return true;
}

// The directory text for the clean-up: without a leading ".\" and one
// trailing backslash.
GSTRING ShortDirectoryText(const GSTRING& entry)
{
    GSTRING text(entry);
    if (GSTRING::Match(text, ".\\*", false))
        text = GSTRING(static_cast<const char*>(text) + 2);
    const int length = text.Length();
    if (length && static_cast<const char*>(text)[length - 1] == '\\') {
        GSTRING shorter;
        shorter.Attach(text, length - 1);
        shorter.Own();
        text = shorter;
    }
    return text;
}

bool IsGone(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

void CleanUp(FOLDERS& folders, const std::vector<EXTRACTED>& files)
{
    Print("Deleting temp files...\n");
    CONSOLE_PROGRESS_BAR bar(int64_t(files.size()) + int64_t(folders.Count()));
    // A folder that the command moved, or replaced by a link, is not
    // entered again: its files are not where they were put.
    const std::vector<bool> inPlace = folders.StillInPlace();
    for (const EXTRACTED& file : files) {
        bar.Step(1);
        PORT_DIR* folder = inPlace[size_t(file.folder)] ? folders.Handle(file.folder) : nullptr;
        // The read-only attribute set at extraction is cleared first.
        const bool clear = file.attributes & FILE_ATTRIBUTE_READONLY;
        DWORD error = ERROR_PATH_NOT_FOUND;
        if (folder) {
            if (PortDeleteFileAt(folder, file.name, clear))
                continue;
            // A file still held by the ending command gets a second chance;
            // one that is gone does not.
            error = PortGetLastError();
            if (!IsGone(error)) {
                PortSleep(DELETE_RETRY_DELAY_MS);
                if (PortDeleteFileAt(folder, file.name, clear))
                    continue;
                error = PortGetLastError();
            }
        }
        GSTRING path(folders[size_t(file.folder)].text);
        path += file.name;
        PrintErrorText(error);
        Print("\nUnable to remove file '%s' (last error=%ld)\n", static_cast<const char*>(path), long(error));
        bar.Redraw();
    }
    for (size_t i = folders.Count(); i-- > 0;) {
        bar.Step(1);
        FOLDER& folder = folders[i];
        const GSTRING text = ShortDirectoryText(folder.text);
        if (!text.Length() || folder.isRoot)
            continue;           // the working folder itself stays
        folders.Close(int(i));  // an open handle would keep a folder alive on Windows
        PORT_DIR* parent = inPlace[i] ? folders.ParentHandle(int(i)) : nullptr;
        if (parent && PortRemoveDirectoryAt(parent, folder.name.c_str(), folder.id))
            continue;
        const DWORD error = parent ? PortGetLastError() : DWORD(ERROR_PATH_NOT_FOUND);
        Print("\nUnable to remove directory '%s' (last error=%ld)\n", static_cast<const char*>(text), long(error));
        PrintErrorText(error);
        bar.Redraw();
    }
}

// Threads that write members: ARCEXE_THREADS (1 to 64) when set, else one
// per processor, at most 8 (beyond that the disk, not inflation, bounds
// the run).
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

int Refuse(int error)
{
    Print("Internal error %d\n", error);
    return EXIT_FAILED;
}

// The working folder by default: <temp>arcexe.  Empty when the temporary
// directory cannot be had within MAX_PATH (its text, if any, in tooLong).
GSTRING DefaultFolder(GSTRING* tooLong)
{
    char temp[MAX_PATH + 1] = "";
    const DWORD length = PortGetTempPath(temp, sizeof temp);
    if (length && length <= MAX_PATH)
        return GSTRING(temp) + "arcexe";
    std::vector<char> large(32768, 0);
    if (PortGetTempPath(large.data(), DWORD(large.size())))
        *tooLong = GSTRING(large.data()) + "arcexe";
    return GSTRING();
}

int Run()
{
    GARG_LIST args;
    GSTRING tooLong;
    const GSTRING defaultFolder = DefaultFolder(&tooLong);
    if (AsksForHelp(args)) {
        PrintUsage(defaultFolder.Length() ? static_cast<const char*>(defaultFolder) : "the temporary directory");
        return EXIT_OK;
    }
    GARG* dest = args.Find("Dest");
    if (!dest->IsValid() && !defaultFolder.Length()) {
        Print("Unable to create '%s'\r\n", tooLong.Length() ? static_cast<const char*>(tooLong) : "arcexe");
        return EXIT_FAILED;
    }
    const GSTRING folder = dest->Value(defaultFolder);

    if (!GCreatePath(folder)) {
        Print("Unable to create '%s'\r\n", static_cast<const char*>(folder));
        return EXIT_FAILED;
    }
    // The default folder lies in a shared place, and a Dest folder may as
    // well: enter it only when it is a real folder of our own that nobody
    // else can write.
    if (!PortEnterPrivateDirectory(folder)) {
        Print("Unable to set current directory '%s'\r\n", static_cast<const char*>(folder));
        return EXIT_FAILED;
    }

    const BYTE* payload = nullptr;
    DWORD payloadSize = 0;
    PortGetOwnPayload(&payload, &payloadSize);
    PAYLOAD_LAYOUT layout;
    if (int error = ReadPayloadLayout(payload, payloadSize, &layout))
        return Refuse(error);

    // The tables are inflated in memory, within their caps, and every entry
    // is checked before anything is created.
    GZIP_INFLATER inflater;
    // A payload whose names go beyond ASCII says when they are UTF-8.
    PortSetUtf8Names(MemberNamesAreUtf8(layout.DirectoryMember(), layout.DirectoryMemberSize()));
    PAYLOAD_TABLES tables;
    if (int error = ReadPayloadTables(inflater, layout, NATIVE_PATH_RULES_WINDOWS, &tables))
        return Refuse(error);
    const std::vector<std::string_view>& entries = tables.entries;

    PORT_DIR* root = PortOpenCurrentDirectory();
    if (!root) {
        Print("Unable to set current directory '%s'\r\n", static_cast<const char*>(folder));
        return EXIT_FAILED;
    }
    FOLDERS folders(root);
    int failures = folders.Create(entries, tables.folders);

    const uint32_t fileCount = tables.fileCount;
    std::vector<EXTRACTED> files;
    files.reserve(fileCount);
    Print("Unarchiving...\n");
    {
        CONSOLE_PROGRESS_BAR bar(fileCount);
        EXTRACTOR extractor(folders, layout.archive, bar, files, std::min(ExtractionThreads(), fileCount));
        for (uint32_t i = 0; i < fileCount; ++i) {
            const uint8_t* raw = tables.Record(i);
            ARC_FILE_RECORD record;
            DecodeFileRecord(raw, &record);
            files.push_back(
                EXTRACTED{int(record.directoryIndex), reinterpret_cast<const char*>(raw + 4), record.attributes});
            extractor.Add(record, files.size() - 1);
        }
        failures += extractor.Finish();
    }
    std::string().swap(tables.directoryTable);

    if (layout.sectionCount >= 2 && layout.commandType != SECTION_COMMAND_NOWAIT &&
        layout.commandType != SECTION_COMMAND_WAIT) {
        Print("Internal error 4 %ld\n", long(int32_t(layout.commandType)));  // a Windows long
        return EXIT_FAILED;
    }
    if (failures)
        return EXIT_FAILED;  // each failure is shown; nothing is started
    if (layout.sectionCount < 2 || !layout.commandSize)
        return EXIT_OK;

    // A view of the section's bytes: no NUL is stored after them.
    GSTRING command;
    command.Attach(reinterpret_cast<const char*>(layout.command), int(layout.commandSize));
    const bool wait = layout.commandType == SECTION_COMMAND_WAIT;
    Print("Running: %s\r\n", static_cast<const char*>(command));
    int exitCode = EXIT_OK;
    if (!LaunchProcess(command, true, wait, nullptr)) {
        const DWORD error = PortGetLastError();
        Print("Unable to start '%s' (last error=%ld)\n", static_cast<const char*>(command), long(error));
        PrintErrorText(error);
        exitCode = EXIT_FAILED;
    }
    if (wait)
        CleanUp(folders, files);
    return exitCode;
}

}  // namespace

int ArcexeMain()
{
    RF rf("ArcexeMain");
    PortOnInterrupt(RemovePartialFiles);
    // Memory that runs out is a refusal of the payload ("Internal error
    // 20"), not the heap's fatal exit.
    DebugHeapSetRefuseWhenExhausted(true);
    try {
        return Run();
    }
    catch (const std::bad_alloc&) {
        // Every count is capped before it sizes anything; should memory
        // still run out, the run is refused, not crashed.
        return Refuse(PAYLOAD_NO_MEMORY);
    }
}
