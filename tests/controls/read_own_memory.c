/* Control: a process reads its own memory by address through
 * ReadProcessMemory, as the debug heap's checks and the crash report's
 * disassembly do.  Exit 0 when the bytes read are the bytes there. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

static int Check(const char* what, const void* address, size_t size)
{
    char copy[64];
    SIZE_T done = 0;
    BOOL read = ReadProcessMemory(GetCurrentProcess(), address, copy, size, &done);
    int same = read && done == size && memcmp(copy, address, size) == 0;
    printf("%s at %p: %s\n", what, address, same ? "the bytes there" : !read ? "the read failed" : "other bytes");
    return same;
}

int main(void)
{
    static const char text[] = "the bytes at this address";
    char* block = HeapAlloc(GetProcessHeap(), 0, 64);
    char local[32];
    memcpy(block, text, sizeof text);
    memcpy(local, text, sizeof text);
    int data = Check("static data", text, sizeof text);
    int heap = Check("a heap block", block, sizeof text);
    int stack = Check("the stack", local, sizeof text);
    int code = Check("code", (const void*)(size_t)&Check, 16);
    HeapFree(GetProcessHeap(), 0, block);
    return data && heap && stack && code ? 0 : 1;
}
