/* A plain Win32 tree copy, the yardstick of the Windows stub under Wine:
 * treecopy SOURCE DEST copies every folder and file below SOURCE into DEST
 * with FindFirstFile, CreateDirectory and CopyFile (which keeps the write
 * time and the attributes).  Exit code 0 on success, 1 on any failure. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

static int Copy(const char* from, const char* to)
{
    char pattern[MAX_PATH * 2];
    WIN32_FIND_DATAA found;
    HANDLE find;
    int ok = 1;
    if (!CreateDirectoryA(to, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
        fprintf(stderr, "treecopy: cannot create %s (%lu)\n", to, GetLastError());
        return 0;
    }
    snprintf(pattern, sizeof pattern, "%s\\*", from);
    find = FindFirstFileA(pattern, &found);
    if (find == INVALID_HANDLE_VALUE)
        return 1;
    do {
        char source[MAX_PATH * 2], target[MAX_PATH * 2];
        if (!strcmp(found.cFileName, ".") || !strcmp(found.cFileName, ".."))
            continue;
        snprintf(source, sizeof source, "%s\\%s", from, found.cFileName);
        snprintf(target, sizeof target, "%s\\%s", to, found.cFileName);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ok = Copy(source, target) && ok;
        else if (!CopyFileA(source, target, FALSE)) {
            fprintf(stderr, "treecopy: cannot copy %s (%lu)\n", source, GetLastError());
            ok = 0;
        }
    } while (FindNextFileA(find, &found));
    FindClose(find);
    return ok;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: treecopy SOURCE DEST\n");
        return 2;
    }
    return Copy(argv[1], argv[2]) ? 0 : 1;
}
