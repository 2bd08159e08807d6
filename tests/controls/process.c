/* Control: a process started and waited for, as a type 3 installer runs
 * its command: cmd /c with an exit code, waited for, the code read back.
 * Exit 0 when the code came back. */
#include <stdio.h>
#include <windows.h>

int main(void)
{
    char command[] = "cmd /c exit 7";
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
        printf("cmd not started (error %lu)\n", GetLastError());
        return 1;
    }
    DWORD waited = WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (waited != WAIT_OBJECT_0 || code != 7) {
        printf("wait %lu, exit code %lu\n", (unsigned long)waited, (unsigned long)code);
        return 1;
    }
    printf("cmd /c exit 7 started, waited for, exit code 7\n");
    return 0;
}
