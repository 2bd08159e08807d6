// The clean-up after a type 3 command: what was extracted is deleted.
#include "cleanup.h"

#include "console.h"
#include "gstring.h"
#include "gzip.h"
#include "port/gport.h"

namespace arcexe {

namespace {

constexpr DWORD DELETE_RETRY_DELAY_MS = 1000;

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

}  // namespace

int CleanUp(FOLDERS& folders, const std::vector<EXTRACTED>& files, bool quiet)
{
    if (!quiet)
        Print("Deleting temp files...\n");
    CONSOLE_PROGRESS_BAR bar(quiet ? 0 : int64_t(files.size()) + int64_t(folders.Count()));
    int failures = 0;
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
        ++failures;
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
        ++failures;
    }
    return failures;
}

}  // namespace arcexe
