// GINI: the attachment of an INI-style settings file by name.  SetFile
// turns a relative or rooted path into a full one, tells whether the file
// (or a folder of that name) exists and can create it empty.
#pragma once

#include <stdint.h>

#include "gstring.h"

class GINI {
public:
    // size: kept, read by nothing here (callers give 128).
    explicit GINI(int32_t& size);
    ~GINI();

    GINI(const GINI&) = delete;
    GINI& operator=(const GINI&) = delete;

    // Attaches the file: true when it exists or was created (create set).
    // A drive letter not followed by '\' writes "Invalid path\r\n" to the
    // trace and changes nothing.
    bool SetFile(const GSTRING& path, bool create);
    const GSTRING& GetFile() const { return m_fileName; }

    // The full path of path against the current directory current:
    //   "X:\..."          already full         "X:rest"  invalid (false)
    //   "\\server\..."    already full
    //   "\rest"           the current directory's drive ("X:"), then path
    //                     (POSIX: a current directory without a drive
    //                     gives the path itself, the root of the one tree)
    //   anything else     current + "\" + path
    static bool BuildFullPath(const GSTRING& path, const char* current, GSTRING& full);

private:
    GSTRING m_fileName;
    GSTRING m_second;
    [[maybe_unused]] int32_t m_size;  // kept as given; nothing reads it
};
