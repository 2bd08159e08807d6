/* Control: the stack use of the formatting tests: deep frames with large
 * local buffers, each formatting doubles through the C library, on the main
 * thread and on a second one.  Exit 0 when every text is as expected. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

static int Format(int depth)
{
    char buffer[16 * 1024];
    int length = snprintf(buffer, sizeof buffer, "%d %e %.300f", depth, 1e300, 1.0 / 3);
    char expected[32];
    snprintf(expected, sizeof expected, "%d 1.000000e+300 0.3333", depth);
    if (length < 300 || strncmp(buffer, expected, strlen(expected)) != 0)
        return 0;
    return depth == 0 ? 1 : Format(depth - 1);
}

static DWORD WINAPI Thread(void* unused)
{
    (void)unused;
    return (DWORD)Format(40);
}

int main(void)
{
    HANDLE thread = CreateThread(NULL, 1 << 20, Thread, NULL, 0, NULL);
    int main_ok = Format(40);
    DWORD thread_ok = 0;
    WaitForSingleObject(thread, INFINITE);
    GetExitCodeThread(thread, &thread_ok);
    CloseHandle(thread);
    if (!main_ok || !thread_ok) {
        printf("formatting in deep frames: main thread %d, second thread %lu\n", main_ok, (unsigned long)thread_ok);
        return 1;
    }
    printf("formatting in deep frames with 16 KB buffers passed on two threads\n");
    return 0;
}
