// A program that locks a whole file for a moment once a second, as a virus scanner
// or a backup does: while it is locked, nobody else reads or writes any of it.
// Usage: brief_locker FILE SECONDS. Waits up to 5 s for FILE to exist; prints
// "locking" once it has the file open and "locked N times" at the end.

#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    // Shared for everything, so that only the locks stand in anyone's way.
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 500 && file == INVALID_HANDLE_VALUE; ++attempt) {
        file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) Sleep(10);
    }
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("cannot open: error %lu\n", GetLastError());
        return 1;
    }
    std::puts("locking");
    std::fflush(stdout);
    const DWORD until = GetTickCount() + static_cast<DWORD>(std::atoi(argv[2])) * 1000U;
    long locks = 0;
    while (static_cast<LONG>(until - GetTickCount()) > 0) {
        // From the first byte to the last possible one: appends beyond the end included.
        OVERLAPPED whole{};
        if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
            std::printf("cannot lock: error %lu\n", GetLastError());
            return 1;
        }
        Sleep(50);
        UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
        ++locks;
        Sleep(950);
    }
    CloseHandle(file);
    std::printf("locked %ld times\n", locks);
    return 0;
}
