// The payload writer of the installer build: a folder walked into the
// directory and file tables, members written back to back (each a gzip
// stream or the stored bytes), the tables, the end record, the command,
// the section table and the trailer.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "payload.h"

struct PACK_FILE {
    uint32_t directoryIndex = 0;
    std::string name;        // without any directory part
    std::string sourcePath;  // the file on disk; empty: use content
    std::string content;     // the bytes when there is no source path
    std::string relative;    // the path below the packed folder, with '/'
    ARC_TIME creation = {0, 0};
    ARC_TIME access = {0, 0};
    ARC_TIME write = {0, 0};
    uint32_t attributes = 0x20;  // archive
    uint64_t size = 0;           // bytes of the source, filled by the walk
    bool forceStored = false;    // keep the bytes as they are (--store)
    // The Unix st_mode (type bits included) that the member's gzip header
    // carries; 0: none.  A symbolic link has its target text as content.
    uint32_t unixMode = 0;
    // The scanned file's device and inode: the file opened for packing
    // must still be this one.
    uint64_t device = 0;
    uint64_t inode = 0;
};

struct PACK_TREE {
    std::vector<std::string> directories;  // ".\", ".\sub\", ... parents first
    std::vector<PACK_FILE> files;          // in table order
};

struct PACK_OPTIONS {
    bool hasCommand = false;
    std::string command;
    uint32_t commandType = SECTION_COMMAND_WAIT;
    int level = 9;                             // deflate level; 0 stores every member
    bool windowsTarget = false;                // names must also be valid Windows names
    unsigned threads = 0;                      // compression threads; 0: one per core
    std::vector<std::string> storePatterns;    // files kept stored (fnmatch on the relative path or the name)
    std::vector<std::string> excludePatterns;  // files and folders left out
    bool dereference = false;                  // pack what links point to
    bool allowOutsideLinks = false;            // keep links whose target leaves the tree
    // Reproducible builds: every stored time later than clampSeconds (Unix
    // seconds) is stored as clampSeconds.
    bool clampTimes = false;
    int64_t clampSeconds = 0;
    // The payload must stay below this size (readers compare it as a
    // signed 32-bit number); smaller only in tests.
    uint64_t payloadLimit = 0x80000000ull;
    // The output is the installer file itself, synced when complete: start
    // writing its pages to disk as they fill.
    bool writeBack = false;
    // Called from the writing thread after each member: bytes in so far.
    std::function<void(uint64_t bytesIn, uint64_t files)> progress;
};

struct PACK_STATS {
    uint64_t files = 0;
    uint64_t directories = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    uint64_t stored = 0;
};

// Walks folder: the folder itself first as ".\", every directory after its
// parent, entries in byte order of their names so the same tree always
// gives the same payload.  Linux modes map to the attribute word as:
// archive (0x20) always, read-only (0x1) when the owner cannot write; for
// Linux installers each member also carries its mode.  A symbolic link is
// packed as a link (Linux, target inside the tree unless
// allowOutsideLinks), or what it points to (dereference), else refused.
// The last-access time is stored as the last-write time, so that reading
// a source does not change the installer.
bool ScanTree(const std::string& folder, const PACK_OPTIONS& options, PACK_TREE* tree, std::string* error);

// Writes the whole payload to out, from its position on.  Members are compressed on several
// threads; the output is the same byte for byte whatever their number.
// Fails (with a message in error) on an unreadable file, a name that cannot
// live in the payload, or a payload that would reach 2 GiB.
bool WritePayload(const PACK_TREE& tree, const PACK_OPTIONS& options, FILE* out, PACK_STATS* stats, std::string* error);

// One gzip stream of data with the build's fixed header.
std::string GzipBytes(const std::string& data, int level);

// Why a name cannot live in the payload (for Windows installers: also
// under Windows' rules, and only as UTF-8 text), or empty when it can.
std::string PayloadNameProblem(const std::string& name, bool windowsTarget);
bool IsUtf8Text(const std::string& text);

// Whether a pattern list matches a path below the packed folder (or its
// last component).
bool MatchesAny(const std::vector<std::string>& patterns, const std::string& relative);
