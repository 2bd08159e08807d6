// Version strings of a file: GVERINFO reads the version resource of a
// Windows executable or library, or the flagged record of a package file
// that begins with "MPO!" (GMPO).
//
// The version resource is read from the file itself, not through the
// system's version library, so Windows files answer on Linux too.  Every
// offset and size taken from a file is checked against the file before it
// is used: a truncated or hostile file is refused (no resource, or the
// package walk ends), never read out of bounds.
#pragma once

#include <stdint.h>

#include "gfm.h"
#include "gstring.h"
#include "gvariant.h"

// One package record: its 70 header bytes as stored, its two texts and
// where its value list lies in the mapped file (valid while mapped).
struct GMPO_ITEM {
    enum { HEADER_SIZE = 70, VERSION_FLAG = 0x40000000 };
    uint8_t m_header[HEADER_SIZE];
    GSTRING m_first;
    GSTRING m_second;
    const uint8_t* m_values;

    GMPO_ITEM() : m_header(), m_values(nullptr) {}
    uint32_t Flags() const;
};

// The package reader: the mapped file and its records in file order.
class GMPO {
public:
    // Maps the file and reads its records; false (nothing kept) when it
    // cannot be mapped or does not begin with "MPO!".  The walk ends at a
    // record that would reach past the file, has a size of 0, or leads
    // back to an earlier position; the records before it are kept.
    bool Load(const GSTRING& name);
    // Empties the record list and closes the mapping.
    void Close();
    bool Mapped() const { return m_mapped; }
    // The value of name in the first record flagged as the version record
    // (names compared without regard to case).
    bool GetValue(const char* name, GSTRING& value);

    GFM m_file;
    GValueList<GMPO_ITEM> m_items;

private:
    bool m_mapped = false;
};

class GVERINFO {
public:
    GVERINFO();
    virtual ~GVERINFO();

    GVERINFO(const GVERINFO&) = delete;
    GVERINFO& operator=(const GVERINFO&) = delete;

    // A package first; otherwise the file's version resource.  False when
    // it is neither.
    bool Load(const GSTRING& name);
    // The named string of the version record (package) or of the string
    // table of the current language and code page.
    bool GetValue(const GSTRING& name, GSTRING& value);
    // "FileVersion", empty when it cannot be had.
    GSTRING GetFileVersion();

    uint16_t Language() const { return m_language; }
    uint16_t CodePage() const { return m_codePage; }

    // The version resource of a file (the VS_VERSIONINFO block that
    // GetFileVersionInfoA returns): its size, 0 when there is none.
    static uint32_t GetFileVersionInfoSize(const GSTRING& name);
    // Copies the resource into data (size bytes of room).
    static bool GetFileVersionInfo(const GSTRING& name, uint32_t size, uint8_t* data);
    // VerQueryValueA over such a block: "\" (the fixed part),
    // "\VarFileInfo\Translation", "\StringFileInfo\<lang><cp>\<name>"...
    // Keys match without regard to case.  A text value is converted to the
    // ANSI code page into text; a binary one is pointed to by value.
    static bool QueryValue(const uint8_t* data, uint32_t size, const char* path, const uint8_t** value,
                           uint32_t* length, GSTRING* text);

private:
    void Release();

    GMPO m_package;
    uint8_t* m_pVersionData;
    uint32_t m_versionSize;
    uint16_t m_language;
    uint16_t m_codePage;
};
