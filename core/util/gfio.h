// GFIO: GIO over one system file handle, with the long-path retry.
//
// Open modes (every open closes the previous file first, even when the new
// one fails; a failed open leaves no handle and reports nothing):
//
//   operation                   access       others may     file
//   OpenForRead                 read         read           must exist
//   OpenForReadAllowRename      read         read, delete   must exist
//   OpenForReadAllowWrite       read         read, write    must exist
//   OpenForWrite                read, write  read, write    created anew
//   OpenForReadWrite            read, write  read, write    create: opened or created
//   OpenForReadWriteExclusive   read, write  nothing        create: opened or created
//
// A first attempt that fails with "name too long" (206) or "path not found"
// (3) is tried once more on "\\?\" + the name through the wide call (the
// name is not made absolute: the retry helps absolute names only).
//
// On Linux the port layer keeps these sharing rules between all handles
// that the library opens, in this process and in others (locks at the top
// of the offset range, see PortCreateFile): a conflicting open fails with
// ERROR_SHARING_VIOLATION, and a file opened without "delete" sharing
// cannot be deleted or renamed through the library meanwhile.  Programs
// that open the file without the library are not held back, and there is
// no "\\?\" form (paths up to PATH_MAX open directly).
//
// Positioning uses the 32-bit file-pointer call: files beyond 4 GiB can be
// opened and sized with SizeEx, but not positioned past 4 GiB - 2.
#pragma once

#include <stdint.h>

#include "gio.h"

class GFIO : public GIO {
public:
    GFIO();
    ~GFIO() override;

    GFIO(const GFIO&) = delete;
    GFIO& operator=(const GFIO&) = delete;

    bool OpenForRead(const GSTRING& name) override;
    bool OpenForWrite(const GSTRING& name) override;
    bool OpenForReadWrite(const GSTRING& name, bool create) override;
    bool Opened() override;
    bool Close() override;
    bool Goto(int32_t position) override;
    bool Skip(int32_t distance) override;
    // Stores 0 first, and again on failure.
    bool Tell(uint32_t& position) override;
    bool GotoFromEnd(int32_t distance) override;
    bool Read(void* buffer, uint32_t count) override;
    bool ReadLine(GSTRING& line) override;
    bool ReadLineBackwards(GSTRING& line) override;
    bool Write(const GSTRING& text) override;
    bool Write(const char* text) override;
    bool Write(const void* buffer, uint32_t count) override;
    // The low 32 bits of the size; 0xFFFFFFFF when the system cannot tell.
    bool Size(uint32_t& size) override;
    bool SetFileSize(int32_t size) override;

    bool OpenForReadAllowRename(const GSTRING& name);
    bool OpenForReadAllowWrite(const GSTRING& name);
    bool OpenForReadWriteExclusive(const GSTRING& name, bool create);
    // The whole 64-bit size; a failing query is reported.
    bool SizeEx(uint64_t& size);
    // The raw handle for system calls (file times, mapping, locks); 0 when
    // no file is open.
    void* GetHandle() const { return m_handle; }

private:
    bool Open(const GSTRING& name, uint32_t access, uint32_t share, uint32_t disposition);

    void* m_handle;  // 0 when closed, never the invalid-handle value
};
