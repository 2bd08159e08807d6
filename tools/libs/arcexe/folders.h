// The working folder and the folders of the directory table, held by handle.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

#include "gstring.h"
#include "payload.h"
#include "port/gport.h"
#include "port/gport_dir.h"

namespace arcexe {

// Folder handles kept open at once; others are opened again when needed
// (and checked to be the same folders), so that no tree runs the process
// out of descriptors.
constexpr size_t OPEN_FOLDER_LIMIT = 256;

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

// The temporary directory (ending in a separator) that the working folder
// is made in by default.  Empty when it cannot be had within MAX_PATH (its
// text and "arcexe", if any, in tooLong).
GSTRING TemporaryDirectory(GSTRING* tooLong);
// Makes a working folder of this run's own in the temporary directory:
// "arcexe" when that name is free, else "arcexe-" and six random letters,
// each created exclusively (POSIX: mode 0700).  The folder tried last goes
// to folder; false (with the last error) when none could be made.
bool CreateWorkingFolder(const GSTRING& temporaryDirectory, GSTRING* folder);

}  // namespace arcexe
