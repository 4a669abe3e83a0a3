// Station software polling the report the ordinary way: open with share read and
// write (no share-delete), read it whole, close, again and again.
// Usage: poll_reader FILE SECONDS. Prints what it saw; exit status 1 if any read
// found a report that was empty, torn, or gone after it had been there.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool whole(const std::string& text) {
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
    return lines == 43 && text.size() > 2 && text.compare(text.size() - 2, 2, "\r\n") == 0 &&
           text.find('\n') == text.find("\r\n") + 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const DWORD until = GetTickCount() + static_cast<DWORD>(std::atoi(argv[2])) * 1000U;
    long reads = 0;
    long refused = 0;
    long bad = 0;
    bool seen = false;
    std::string first_bad;
    while (static_cast<LONG>(until - GetTickCount()) > 0) {
        const HANDLE file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND && seen) {
                ++bad;
                if (first_bad.empty()) first_bad = "(gone)";
            } else {
                ++refused;
            }
        } else {
            std::string text;
            char chunk[4096];
            DWORD got = 0;
            while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
            CloseHandle(file);
            ++reads;
            seen = true;
            if (!whole(text)) {
                ++bad;
                if (first_bad.empty()) first_bad = text.empty() ? "(empty)" : text;
            }
        }
        Sleep(1);
    }
    std::printf("reads %ld refused %ld bad %ld\n%s", reads, refused, bad, first_bad.c_str());
    return bad == 0 && reads > 0 ? 0 : 1;
}
