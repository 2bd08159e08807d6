// GFM and GTEXTFILEPARSER: whole files mapped read-only, and their lines.
#include "gfm.h"

#include <string.h>

#include "debug.h"
#include "gstring.h"
#include "gstrlst.h"
#include "port/gport.h"
#include "rf.h"

namespace {

// Module name that the G_ASSERT and G_FUNCTION_FAILED reports in this file carry.
const char MODULE[] = "GFM";
const uint32_t READ_ONLY_PROTECTION = 2;  // PAGE_READONLY
const uint32_t READ_ACCESS = 4;           // FILE_MAP_READ

}  // namespace

// ------------------------------------------------------------------- GFM

GFM::GFM()
    : m_mapping(nullptr), m_vwSize(0), m_view(nullptr), m_protection(READ_ONLY_PROTECTION), m_viewAccess(READ_ACCESS)
{
    RF rf("GFM::GFM");
}

GFM::~GFM()
{
    RF rf("GFM::~GFM");
    Close();
}

// Shared body of the three OpenFor* methods: the member pointer picks which GFIO open mode is used
// on m_file, then the whole file is mapped with no extra bytes. An empty file maps nothing and
// leaves m_vwSize 0, so it counts as a failure. Any failure closes the file and the mapping again,
// leaving the object as it is after Close.
bool GFM::Open(bool (GFIO::*open)(const GSTRING&), const GSTRING& name)
{
    // Close first, so that reopening an open GFM drops the earlier file, mapping and view.
    Close();
    if ((m_file.*open)(name)) {
        m_protection = READ_ONLY_PROTECTION;
        m_viewAccess = READ_ACCESS;
        if (CreateMap(0, false) && m_vwSize != 0)
            return true;
    }
    Close();
    return false;
}

bool GFM::OpenForRead(const GSTRING& name)
{
    RF rf("GFM::OpenForRead");
    return Open(&GFIO::OpenForRead, name);
}

bool GFM::OpenForReadAllowRename(const GSTRING& name)
{
    RF rf("GFM::OpenForReadAllowRename");
    return Open(&GFIO::OpenForReadAllowRename, name);
}

bool GFM::OpenForReadAllowWrite(const GSTRING& name)
{
    RF rf("GFM::OpenForReadAllowWrite");
    return Open(&GFIO::OpenForReadAllowWrite, name);
}

// Maps the file plus extraBytes past its end as one view. The size is checked twice: the sum must
// not overflow 64 bits, and it must fit in 32 bits because the view size is kept as uint32_t, so
// for example a 5 GiB file fails the second check. When a failure comes after the mapping is made,
// m_mapping is already set, so CloseView or Close releases it.
bool GFM::CreateMap(uint32_t extraBytes, bool zeroExtraBytes)
{
    RF rf("GFM::CreateMap");
    uint64_t fileSize = 0;
    if (!m_file.SizeEx(fileSize))
        return false;
    // Nothing to map: returns true with m_view null and m_vwSize 0, which Open treats as a
    // failure.
    if (fileSize == 0 && extraBytes == 0)
        return true;
    const uint64_t qwAvailable = ~uint64_t(0) - fileSize;
    const uint64_t vwExtraBytesToMap = extraBytes;
    if (!(vwExtraBytesToMap <= qwAvailable)) {
        G_ASSERT(MODULE, vwExtraBytesToMap <= qwAvailable);
        return false;
    }
    const uint64_t qwSize = fileSize + vwExtraBytesToMap;
    HANDLE mapping = PortCreateFileMapping(static_cast<HANDLE>(m_file.GetHandle()), m_protection, qwSize);
    if (!mapping) {
        G_FUNCTION_FAILED(MODULE, "CreateFileMapping()");
        return false;
    }
    m_mapping = mapping;
    const uint32_t vwSize = uint32_t(qwSize);
    if (!(vwSize == qwSize)) {
        G_ASSERT(MODULE, vwSize == qwSize);
        return false;
    }
    void* view = PortMapViewOfFile(mapping, m_viewAccess, 0, vwSize);
    if (!view) {
        G_FUNCTION_FAILED(MODULE, "MapViewOfFileEx()");
        return false;
    }
    m_view = static_cast<uint8_t*>(view);
    m_vwSize = vwSize;
    // The extra bytes sit at the end of the view. With a 100-byte file and 16 extra bytes, bytes
    // 100 to 115 are zeroed.
    if (extraBytes && zeroExtraBytes)
        memset(m_view + (vwSize - extraBytes), 0, extraBytes);
    return true;
}

// Unmaps the view before closing the mapping handle it came from, then clears all three fields, so
// a repeated call finds nothing left to release.
void GFM::CloseView()
{
    RF rf("GFM::CloseView");
    if (m_view)
        PortUnmapViewOfFile(m_view, m_vwSize);
    if (m_mapping)
        PortCloseHandle(static_cast<HANDLE>(m_mapping));
    m_mapping = nullptr;
    m_view = nullptr;
    m_vwSize = 0;
}

// Releases the view and the mapping before the file they were made from, and restores the
// read-only settings for the next CreateMap.
void GFM::Close()
{
    RF rf("GFM::Close");
    CloseView();
    m_protection = READ_ONLY_PROTECTION;
    m_viewAccess = READ_ACCESS;
    m_file.Close();
}

// -------------------------------------------------------- GTEXTFILEPARSER

GTEXTFILEPARSER::GTEXTFILEPARSER() : m_cursor(nullptr), m_remaining(0) { RF rf("GTEXTFILEPARSER::GTEXTFILEPARSER"); }

GTEXTFILEPARSER::~GTEXTFILEPARSER()
{
    RF rf("GTEXTFILEPARSER::~GTEXTFILEPARSER");
    Close();
}

// On success the cursor starts at the first mapped byte and m_remaining holds the file size. The
// 32-bit cast loses nothing, because CreateMap only maps views whose size fits uint32_t.
bool GTEXTFILEPARSER::Open(const GSTRING& name)
{
    RF rf("GTEXTFILEPARSER::Open");
    Close();
    if (!m_map.OpenForRead(name))
        return false;
    m_cursor = reinterpret_cast<const char*>(m_map.GetData());
    m_remaining = uint32_t(m_map.GetSize());
    return true;
}

// Returns the next line without its terminator, taking CR LF, a lone CR or a lone LF as one break.
// For "ab" CR LF "cd" it yields "ab", then "cd", then false. A trailing break adds no empty line
// at the end, but a blank line in the middle gives true with an empty string.
bool GTEXTFILEPARSER::GetNextLine(GSTRING& line)
{
    RF rf("GTEXTFILEPARSER::GetNextLine");
    if (!m_cursor || !m_remaining)
        return false;
    const char* start = m_cursor;
    int length = 0;
    while (m_remaining) {
        const char c = *m_cursor++;
        --m_remaining;
        if (c == '\r') {
            // Swallow the LF of a CR LF pair, so that it is not read as a second, empty line.
            if (m_remaining && *m_cursor == '\n') {
                ++m_cursor;
                --m_remaining;
            }
            break;
        }
        if (c == '\n')
            break;
        ++length;
    }
    if (length)
        line.Attach(start, length);
    else
        line.Empty();
    return true;
}

// Appends every remaining line to list without clearing it first; it fails only when the parser
// was never opened.
bool GTEXTFILEPARSER::LoadToStringList(STRING_LIST& list)
{
    RF rf("GTEXTFILEPARSER::LoadToStringList");
    if (!m_cursor)
        return false;
    GSTRING line;
    while (GetNextLine(line))
        list.Add(line);  // the node keeps an owned copy
    return true;
}

// Lines are appended to whatever lines already holds. A missing or empty file gives false, because
// the map refuses an empty file.
bool GLoadTextLines(const GSTRING& path, STRING_LIST& lines)
{
    RF rf("GLoadTextLines");
    GTEXTFILEPARSER parser;
    return parser.Open(path) && parser.LoadToStringList(lines);
}

void GTEXTFILEPARSER::Close()
{
    RF rf("GTEXTFILEPARSER::Close");
    m_map.Close();
    m_cursor = nullptr;
    m_remaining = 0;
}
