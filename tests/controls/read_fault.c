/* Control: a read from an address nothing is mapped at, as the crash tests
 * make; Windows raises an access violation (C0000005) for it.  Exit 0 when
 * that is the exception code seen. */
#include <stdio.h>
#include <windows.h>

static LONG WINAPI Seen(EXCEPTION_POINTERS* pointers)
{
    DWORD code = pointers->ExceptionRecord->ExceptionCode;
    printf("a read of address 16 raised %08lX\n", (unsigned long)code);
    fflush(stdout);
    ExitProcess(code == EXCEPTION_ACCESS_VIOLATION ? 0 : 1);
    return EXCEPTION_EXECUTE_HANDLER;
}

int main(void)
{
    SetUnhandledExceptionFilter(Seen);
    /* Through a volatile pointer: the compiler cannot see the address. */
    static volatile int* volatile bad;
    bad = (volatile int*)16;
    printf("%d\n", *bad);
    printf("a read of address 16 raised nothing\n");
    return 1;
}
