/* Control: threads started and joined, as the extractor's workers are:
 * eight threads at a time, each inflating-sized work on its own heap blocks
 * and a file of its own, in rounds.  Exit 0 when every round's threads
 * ended with their own result. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static DWORD WINAPI Work(void* argument)
{
    unsigned seed = (unsigned)(size_t)argument;
    unsigned char* block = malloc(1 << 20);
    if (!block)
        return 0;
    for (int i = 0; i < (1 << 20); ++i)
        block[i] = (unsigned char)(seed * 31 + i);
    char name[MAX_PATH];
    GetTempPathA(sizeof name, name);
    sprintf(name + strlen(name), "arcexe-control-%lu-%u.tmp", GetCurrentProcessId(), seed);
    HANDLE file = CreateFileA(name, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, NULL);
    DWORD wrote = 0;
    BOOL ok = file != INVALID_HANDLE_VALUE && WriteFile(file, block, 1 << 20, &wrote, NULL) && wrote == 1 << 20;
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    free(block);
    return ok ? 1000 + seed : 0;
}

int main(void)
{
    for (int round = 0; round < 20; ++round) {
        HANDLE threads[8];
        for (unsigned t = 0; t < 8; ++t) {
            threads[t] = CreateThread(NULL, 0, Work, (void*)(size_t)t, 0, NULL);
            if (!threads[t]) {
                printf("round %d: thread %u not started (error %lu)\n", round, t, GetLastError());
                return 1;
            }
        }
        WaitForMultipleObjects(8, threads, TRUE, INFINITE);
        for (unsigned t = 0; t < 8; ++t) {
            DWORD code = 0;
            GetExitCodeThread(threads[t], &code);
            CloseHandle(threads[t]);
            if (code != 1000 + t) {
                printf("round %d: thread %u ended with %lu\n", round, t, (unsigned long)code);
                return 1;
            }
        }
    }
    printf("20 rounds of 8 threads started, worked and joined\n");
    return 0;
}
