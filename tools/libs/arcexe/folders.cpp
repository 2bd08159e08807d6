// The working folder and the folders of the directory table, held by handle.
//
// Every folder is created and entered relative to its parent's handle and
// no symbolic link is followed (see gport_dir.h).
#include "folders.h"

#include <map>
#include <utility>

#include "console.h"
#include "gdir.h"
#include "payload.h"
#include "port/gport_guid.h"
#include "port/gport_safedir.h"

namespace arcexe {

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

GSTRING TemporaryDirectory(GSTRING* tooLong)
{
    char temp[MAX_PATH + 1] = "";
    const DWORD length = PortGetTempPath(temp, sizeof temp);
    if (length && length <= MAX_PATH)
        return GSTRING(temp);
    std::vector<char> large(32768, 0);
    if (PortGetTempPath(large.data(), DWORD(large.size())))
        *tooLong = GSTRING(large.data()) + "arcexe";
    return GSTRING();
}

bool CreateWorkingFolder(const GSTRING& temporaryDirectory, GSTRING* folder)
{
    *folder = temporaryDirectory + "arcexe";
    if (PortCreatePrivateDirectory(*folder))
        return true;
    if (PortGetLastError() == ERROR_PATH_NOT_FOUND || PortGetLastError() == ERROR_FILE_NOT_FOUND) {
        // No temporary directory yet: it is made as any missing folder is.
        if (GCreatePath(temporaryDirectory) && PortCreatePrivateDirectory(*folder))
            return true;
    }
    // Taken (by an earlier run, another user or anything planted there):
    // a sibling of this run's own.  Lower case and digits only, so that a
    // file system that ignores case still sees distinct names.
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 64 && PortGetLastError() == ERROR_ALREADY_EXISTS; ++attempt) {
        uint8_t random[16] = {};
        if (!PortCreateGuid(random)) {
            const uint64_t ticks = PortGetTickCount64() + uint64_t(attempt) * 7919u;
            for (int i = 0; i < 8; ++i)
                random[i] = uint8_t(ticks >> (8 * i));
            random[8] = uint8_t(PortGetCurrentProcessId());
        }
        char suffix[7];
        for (int i = 0; i < 6; ++i)
            suffix[i] = LETTERS[random[i] % (sizeof LETTERS - 1)];
        suffix[6] = 0;
        *folder = temporaryDirectory + "arcexe-" + suffix;
        if (PortCreatePrivateDirectory(*folder))
            return true;
    }
    return false;
}

}  // namespace arcexe
