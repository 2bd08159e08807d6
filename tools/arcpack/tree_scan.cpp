// The walk of the folder to pack: folders read on several threads, the
// tables put together in the order of a walk on one thread.
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "payload_writer.h"
#include "port/gport_filetime.h"

namespace {

constexpr uint32_t ATTRIBUTE_READONLY = 0x1;
constexpr uint32_t ATTRIBUTE_ARCHIVE = 0x20;

std::string SystemError(const std::string& what, const std::string& path)
{
    return what + " '" + path + "': " + strerror(errno);
}

ARC_TIME ToArcTime(struct timespec time, const PACK_OPTIONS& options)
{
    if (options.clampTimes &&
        (time.tv_sec > options.clampSeconds || (time.tv_sec == options.clampSeconds && time.tv_nsec > 0))) {
        time.tv_sec = time_t(options.clampSeconds);
        time.tv_nsec = 0;
    }
    int64_t ticks = PortFileTimeFromUnix(time.tv_sec, time.tv_nsec);
    if (ticks < 0)
        ticks = 0;
    return ARC_TIME{uint32_t(uint64_t(ticks)), uint32_t(uint64_t(ticks) >> 32)};
}

// Whether a link's target text, read from a link in the folder `relative`
// (below the packed folder, '/' after each component), leaves the tree:
// absolute, or climbing above its root.  Read as text, as tar does.
bool LeavesTree(const std::string& relative, const std::string& target)
{
    if (target.empty() || target[0] == '/')
        return true;
    long depth = long(std::count(relative.begin(), relative.end(), '/'));
    size_t start = 0;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string::npos)
            end = target.size();
        const std::string part = target.substr(start, end - start);
        if (part == "..") {
            if (--depth < 0)
                return true;
        } else if (!part.empty() && part != ".")
            ++depth;
        start = end + 1;
    }
    return false;
}

using FILE_ID = std::pair<uint64_t, uint64_t>;

// One folder of the walk: its files in name order and its subfolders,
// or the first problem met in it.
struct FOLDER_SCAN {
    std::string path;            // on disk
    std::string text;            // in the directory table
    std::string relative;        // below the packed folder, with '/'
    std::vector<FILE_ID> chain;  // this folder and those above it (links followed: no loops)
    std::vector<PACK_FILE> files;
    std::vector<std::pair<std::string, FILE_ID>> subfolders;
    std::vector<size_t> children;  // indices of the subfolders' scans, in order
    std::string error;
    bool failed = false;
};

// A symbolic link kept as a link: its target text is the member.
bool AddLink(FOLDER_SCAN* folder, const std::string& name, const std::string& full, const struct stat& link,
             const PACK_OPTIONS& options)
{
    std::string* error = &folder->error;
    if (options.windowsTarget) {
        *error = "symbolic link, which a Windows installer cannot hold: " + full +
                 " (--dereference packs what it points to)";
        return false;
    }
    std::string target(size_t(link.st_size > 0 ? link.st_size : PATH_MAX) + 1, '\0');
    const ssize_t length = readlink(full.c_str(), &target[0], target.size());
    if (length < 0 || size_t(length) >= target.size()) {
        *error = length < 0 ? SystemError("cannot read link", full) : "link changed while it was read: " + full;
        return false;
    }
    target.resize(size_t(length));
    if (!options.allowOutsideLinks && LeavesTree(folder->relative, target)) {
        *error = "link leads outside the tree: " + full + " -> " + target +
                 " (--allow-outside-links keeps it, --dereference packs what it points to)";
        return false;
    }
    PACK_FILE file;
    file.name = name;
    file.relative = folder->relative + name;
    file.content = target;
    file.size = target.size();
    file.unixMode = UNIX_TYPE_LINK | 0777;
    file.write = ToArcTime(link.st_mtim, options);
    file.access = file.write;
    file.creation = file.write;
    file.attributes = ATTRIBUTE_ARCHIVE;
    folder->files.push_back(std::move(file));
    return true;
}

// Reads one folder: the same checks, in the same order, as one thread
// walking the tree would make; the first problem ends it.
bool ScanFolder(FOLDER_SCAN* folder, const PACK_OPTIONS& options)
{
    const std::string& path = folder->path;
    const std::string& relative = folder->relative;
    std::string* error = &folder->error;
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        *error = SystemError("cannot read folder", path);
        return false;
    }
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, ".."))
            names.push_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());

    std::map<std::string, std::string> folded;  // Windows names are one name whatever their case
    for (const std::string& name : names) {
        const std::string full = path + "/" + name;
        const std::string below = relative + name;
        if (MatchesAny(options.excludePatterns, below))
            continue;
        if (options.windowsTarget) {
            std::string key(name);
            for (char& c : key)
                if (c >= 'a' && c <= 'z')
                    c = char(c - 32);
            auto taken = folded.emplace(key, name);
            if (!taken.second) {
                *error = "names differ only in case, which Windows cannot keep apart: " + path + "/" +
                         taken.first->second + " and " + name;
                return false;
            }
        }
        struct stat info;
        if (lstat(full.c_str(), &info) != 0) {
            *error = SystemError("cannot read", full);
            return false;
        }
        std::string problem = PayloadNameProblem(name, options.windowsTarget);
        if (!problem.empty()) {
            *error = problem + ": " + full;
            return false;
        }
        std::string source = full;
        if (S_ISLNK(info.st_mode)) {
            if (!options.dereference) {
                if (!AddLink(folder, name, full, info, options))
                    return false;
                continue;
            }
            char real[PATH_MAX];
            if (stat(full.c_str(), &info) != 0 || !realpath(full.c_str(), real)) {
                *error = SystemError("cannot follow link", full);
                return false;
            }
            source = real;  // opened without following links
        }
        if (S_ISDIR(info.st_mode)) {
            const FILE_ID id{uint64_t(info.st_dev), uint64_t(info.st_ino)};
            if (std::find(folder->chain.begin(), folder->chain.end(), id) != folder->chain.end()) {
                *error = "link leads back to a folder that holds it: " + full;
                return false;
            }
            folder->subfolders.emplace_back(name, id);
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            *error = "not a regular file or folder: " + full;
            return false;
        }
        if (access(source.c_str(), R_OK) != 0) {
            *error = SystemError("cannot read", full);
            return false;
        }
        PACK_FILE file;
        file.name = name;
        file.sourcePath = source;
        file.relative = below;
        file.forceStored = MatchesAny(options.storePatterns, below);
        file.size = uint64_t(info.st_size);
        file.device = uint64_t(info.st_dev);
        file.inode = uint64_t(info.st_ino);
        file.write = ToArcTime(info.st_mtim, options);
        file.access = file.write;    // reading a source must not change the installer
        file.creation = file.write;  // the build stores the last change as the creation time
        file.attributes = ATTRIBUTE_ARCHIVE | ((info.st_mode & S_IWUSR) ? 0 : ATTRIBUTE_READONLY);
        if (!options.windowsTarget)
            file.unixMode = uint32_t(info.st_mode & (UNIX_TYPE_MASK | 07777));
        folder->files.push_back(std::move(file));
    }
    return true;
}

// Puts a scanned folder and those below it into the tables, parents first
// and subfolders in name order: the first failed folder in that order is
// the problem a walk on one thread would have met first.
bool AddScanned(std::deque<FOLDER_SCAN>& folders, size_t at, PACK_TREE* tree, std::string* error)
{
    FOLDER_SCAN& folder = folders[at];
    if (folder.failed) {
        *error = folder.error;
        return false;
    }
    const uint32_t index = uint32_t(tree->directories.size());
    tree->directories.push_back(folder.text);
    for (PACK_FILE& file : folder.files) {
        file.directoryIndex = index;
        tree->files.push_back(std::move(file));
    }
    for (size_t child : folder.children)
        if (!AddScanned(folders, child, tree, error))
            return false;
    return true;
}

}  // namespace

bool ScanTree(const std::string& folder, const PACK_OPTIONS& options, PACK_TREE* tree, std::string* error)
{
    tree->directories.clear();
    tree->files.clear();
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) {
        *error = SystemError("cannot find folder", folder);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *error = "not a folder: " + folder;
        return false;
    }
    // Folders are read on several threads (the walk is mostly waiting on
    // the file system), each as soon as its parent has named it; the
    // tables are then put together in the order of a walk on one thread.
    std::deque<FOLDER_SCAN> folders(1);  // a deque: scans keep their place as it grows
    folders[0].path = folder;
    folders[0].text = ".\\";
    folders[0].chain.push_back(FILE_ID{uint64_t(info.st_dev), uint64_t(info.st_ino)});
    std::vector<size_t> ready{0};
    size_t busy = 0;
    std::mutex lock;
    std::condition_variable change;
    auto work = [&] {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            change.wait(hold, [&] { return !ready.empty() || busy == 0; });
            if (ready.empty())
                return;
            FOLDER_SCAN* scan = &folders[ready.back()];
            const size_t at = ready.back();
            ready.pop_back();
            ++busy;
            hold.unlock();
            scan->failed = !ScanFolder(scan, options);
            hold.lock();
            --busy;
            if (!scan->failed) {
                for (const auto& sub : scan->subfolders) {
                    FOLDER_SCAN child;
                    child.path = scan->path + "/" + sub.first;
                    child.text = scan->text + sub.first + "\\";
                    child.relative = scan->relative + sub.first + "/";
                    child.chain = scan->chain;
                    child.chain.push_back(sub.second);
                    folders.push_back(std::move(child));
                    folders[at].children.push_back(folders.size() - 1);
                    ready.push_back(folders.size() - 1);
                }
            }
            change.notify_all();
        }
    };
    unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i)
        pool.emplace_back(work);
    work();
    for (std::thread& thread : pool)
        thread.join();
    return AddScanned(folders, 0, tree, error);
}
