// The global allocation and release operators of every program built on
// the library: compiled into each executable itself (see
// core/util/CMakeLists.txt), so that no link order can leave the runtime's
// own operators in place.
//
// The over-aligned forms (std::align_val_t) stay the runtime's: they pair
// with each other and never meet these.
#include <new>

#include "debugheap.h"

// A null block (a heap that refuses when exhausted, see debugheap.h) is
// the standard failure of the throwing forms.
void* operator new(size_t size)
{
    if (void* block = DebugNew(size))
        return block;
    throw std::bad_alloc();
}
void* operator new[](size_t size)
{
    if (void* block = DebugNew(size))
        return block;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return DebugNew(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return DebugNew(size); }

void operator delete(void* pointer) noexcept
{
    if (pointer)
        DebugDelete(pointer);
}
void operator delete[](void* pointer) noexcept
{
    if (pointer)
        DebugDelete(pointer);
}
void operator delete(void* pointer, size_t) noexcept
{
    if (pointer)
        DebugDelete(pointer);
}
void operator delete[](void* pointer, size_t) noexcept
{
    if (pointer)
        DebugDelete(pointer);
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept
{
    if (pointer)
        DebugDelete(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept
{
    if (pointer)
        DebugDelete(pointer);
}
