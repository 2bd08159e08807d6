// Small generic types of the string and container family:
//   GWSTRING     the UTF-16 copy of a GSTRING for the wide system calls;
//   GValueList   a GSTLIST of plain values (GValueNode: a value and a key);
//   GDynArray    an owned heap buffer of a fixed element count.
//
// The text inside the library is 8-bit in the system's narrow form: the
// ANSI code page on Windows, UTF-8 on Linux, where the conversions of
// GWSTRING stand for the ANSI ones (port/gport_text.h describes how
// ill-formed UTF-8 and half surrogate pairs come out).  None of these types
// locks anything of its own; GValueList uses its list's lock.
#pragma once

#include <stdint.h>

#include <new>

#include "debug.h"
#include "gstlist.h"
#include "gstring.h"
#include "port/gport_text.h"

class GWSTRING {
public:
    GWSTRING() : m_wstring(nullptr) {}
    explicit GWSTRING(const GSTRING& text);
    virtual ~GWSTRING();

    // One owner per storage.
    GWSTRING(const GWSTRING&) = delete;
    GWSTRING& operator=(const GWSTRING&) = delete;

    // The wide form of text: storage for its length + 1 characters, filled
    // by the system's narrow-to-wide conversion and terminated.  A borrowed
    // view converts within its length.
    void Assign(const GSTRING& text);
    // Releases the storage; a size above 0 gets room for size + 1 wide
    // characters, all 0.  A negative size is reported ("size>=0") and, like
    // 0, leaves no storage.
    void Alloc(int size);
    void Free();

    // The wide text; an empty one without storage, never null.
    operator const PORT_WCHAR*() const;
    // The storage itself for a wide call to write into (room as given to
    // Alloc); null without storage.
    PORT_WCHAR* GetBuffer() { return m_wstring; }

    // The narrow form of a wide text (null: empty).  The result's buffer is
    // sized to what the conversion needs, so a narrow form longer than the
    // wide one (UTF-8) is never cut short.
    static GSTRING FromWide(const PORT_WCHAR* text);

private:
    PORT_WCHAR* m_wstring;
};

// A value with a key, as a list node.  Nodes order by address (GNODE).
template <class T>
class GValueNode : public GNODE {
public:
    GValueNode(const T& value, int32_t key) : m_key(key), m_value(value) {}

    int32_t m_key;
    T m_value;
};

// A list of plain values; it owns its nodes, so Clear and the destructor
// destroy every value.
template <class T>
class GValueList : public GSTLIST {
public:
    // Appends a node holding a copy of value; null (after a report) when
    // the node cannot be allocated.
    GValueNode<T>* Add(const T& value, int key)
    {
        GValueNode<T>* node = new (std::nothrow) GValueNode<T>(value, key);
        if (!node) {
            DebugAssert(__FILE__, __LINE__, "GValueList::Add", "node");
            return nullptr;
        }
        AddTail(node);
        return node;
    }

    // The value at index, under the list's lock.  An index outside the list
    // (reported by GetAt) gives a default value of the calling thread,
    // never a dangling reference.
    T& GetValue(int index)
    {
        GCS_LOCK lock(GetLock());
        GNODE* node = GetAt(index);
        if (node)
            return static_cast<GValueNode<T>*>(node)->m_value;
        static thread_local T missing;
        missing = T();
        return missing;
    }
};

// An owned buffer of m_size elements, released by the destructor.  Callers
// read and write the elements through m_buffer.  m_pp designates the
// pointer that the destructor frees (m_buffer).
template <class T>
class GDynArray {
public:
    // A size of 0 holds no buffer.  A negative size, or a buffer that cannot
    // be allocated, is reported and leaves no buffer and m_size 0, so a
    // caller that walks m_size elements never walks a null buffer.
    explicit GDynArray(int size) : m_pp(&m_buffer), m_buffer(nullptr), m_size(size)
    {
        if (size < 0) {
            DebugAssert(__FILE__, __LINE__, "GDynArray", "size>=0");
            m_size = 0;
        } else if (size > 0) {
            m_buffer = new (std::nothrow) T[(size_t)size];
            if (!m_buffer) {
                DebugAssert(__FILE__, __LINE__, "GDynArray", "m_buffer");
                m_size = 0;
            }
        }
    }
    virtual ~GDynArray()
    {
        if (*m_pp)
            delete[] * m_pp;
    }

    // m_pp points into the object itself: a copy would free twice.
    GDynArray(const GDynArray&) = delete;
    GDynArray& operator=(const GDynArray&) = delete;

    T** m_pp;
    T* m_buffer;
    int32_t m_size;
};
