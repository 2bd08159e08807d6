// GFM: a read-only mapping of a whole file; GTEXTFILEPARSER: its lines as
// borrowed views into such a mapping, without copying.
//
// Either nothing is mapped (no mapping object, no view, size 0) or the
// mapping object, the view and the size describe one mapping of the whole
// file.  An empty file cannot be opened as a map (the open fails and
// leaves everything closed), nor can a file of 4 GiB or more.  Mapped
// memory belongs to the GFM: its users never release it.
#pragma once

#include <stdint.h>

#include "gfio.h"

class GSTRING;
class STRING_LIST;

class GFM {
public:
    GFM();
    virtual ~GFM();

    GFM(const GFM&) = delete;
    GFM& operator=(const GFM&) = delete;

    // Map a whole file; the file itself is opened with the GFIO mode of
    // the same name (others may read; also rename; also write).
    bool OpenForRead(const GSTRING& name);
    bool OpenForReadAllowRename(const GSTRING& name);
    bool OpenForReadAllowWrite(const GSTRING& name);
    // Maps the open file plus extra bytes (zeroed when asked).  With the
    // read-only protection the open operations use, no extra byte can be
    // mapped beyond the file.  An empty file with no extra bytes maps
    // nothing and succeeds.
    bool CreateMap(uint32_t extraBytes, bool zeroExtraBytes);

    const uint8_t* GetData() const { return m_view; }
    int32_t GetSize() const { return int32_t(m_vwSize); }
    bool Opened() { return m_file.Opened(); }

    // Unmaps and closes the mapping object; the file stays open.
    void CloseView();
    // CloseView, then closes the file.
    void Close();

private:
    bool Open(bool (GFIO::*open)(const GSTRING&), const GSTRING& name);

    GFIO m_file;
    void* m_mapping;        // the mapping object, 0 when none
    uint32_t m_vwSize;      // mapped bytes, 0 when nothing is mapped
    uint8_t* m_view;        // first mapped byte, null when nothing is mapped
    uint32_t m_protection;  // page protection: read-only (2)
    uint32_t m_viewAccess;  // view access: read (4)
};

// Lines of a mapped text file.  CR LF, a lone CR and LF end a line; the
// end of the file ends the last one, and a final line end adds no empty
// line (LF CR gives an empty line between them).  A delivered line is a
// borrowed view (GSTRING::Attach) into the mapping: valid while the parser
// stays open and not reopened; a copy made meanwhile (assignment to an
// owned string, a list entry) stays valid afterwards.
class GTEXTFILEPARSER {
public:
    GTEXTFILEPARSER();
    virtual ~GTEXTFILEPARSER();

    GTEXTFILEPARSER(const GTEXTFILEPARSER&) = delete;
    GTEXTFILEPARSER& operator=(const GTEXTFILEPARSER&) = delete;

    // Maps the file and stands at its first byte; false for a missing or
    // empty file.
    bool Open(const GSTRING& name);
    // The next line into line (an empty line as the empty text); false
    // when no line is left or the parser is closed.
    bool GetNextLine(GSTRING& line);
    // Appends owned copies of every remaining line to the end of list;
    // false (list unchanged) when the parser is closed.
    bool LoadToStringList(STRING_LIST& list);
    void Close();

private:
    GFM m_map;
    const char* m_cursor;  // next unread byte, null when closed
    uint32_t m_remaining;  // bytes from the cursor to the end of the mapping
};
