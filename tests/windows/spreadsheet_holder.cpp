// A reader that holds a file open the way a spreadsheet holds the file it shows:
// for reading, sharing it for reading only ("read") or not at all ("none").
// Usage: spreadsheet_holder FILE SECONDS [read|none [RELEASE]]. Waits up to 5 s for
// FILE to exist; prints "held" once it holds the file, "released" when it lets go:
// after SECONDS, or as soon as the file RELEASE exists when that is given, so that a
// test decides when the hold ends however slowly the machine runs.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const bool share_read = argc < 4 || std::strcmp(argv[3], "none") != 0;
    const DWORD share = share_read ? FILE_SHARE_READ : 0;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 500 && file == INVALID_HANDLE_VALUE; ++attempt) {
        file = CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) Sleep(10);
    }
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("cannot open: error %lu\n", GetLastError());
        return 1;
    }
    std::puts("held");
    std::fflush(stdout);
    const DWORD longest = static_cast<DWORD>(std::atoi(argv[2])) * 1000U;
    if (argc < 5) {
        Sleep(longest);
    } else {
        for (DWORD waited = 0; waited < longest && GetFileAttributesA(argv[4]) == INVALID_FILE_ATTRIBUTES;
             waited += 20) {
            Sleep(20);
        }
    }
    CloseHandle(file);
    std::puts("released");
    std::fflush(stdout);
    return 0;
}
