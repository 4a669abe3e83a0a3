#include "platform/file_steps.hpp"
#include "platform/platform.hpp"
#include "platform/steps.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

namespace platform {

std::string_view line_end() { return "\r\n"; }

namespace {

// Set by the console's stop events, which Windows delivers on a thread of its own.
volatile LONG stop_flag = 0;
HANDLE stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    InterlockedExchange(&stop_flag, 1);
    if (stop_event != nullptr) SetEvent(stop_event);
    // Closing the window, logging off or shutting down ends the process as soon as
    // this returns: hold on until the main thread has tidied up and ended it.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
    return TRUE;
}

// Winsock must be started before the first socket call and is cleaned up at exit.
class winsock {
public:
    winsock() {
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~winsock() {
        if (started_) WSACleanup();
    }
    winsock(const winsock&) = delete;
    winsock& operator=(const winsock&) = delete;

private:
    bool started_ = false;
};

void start_winsock() { static const winsock started; }

// Names and text are UTF-8 inside the program and UTF-16 at the system's wide calls,
// so that no name is bound to the system's code page.
std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, result.data(), length);
    return result;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), length, nullptr, nullptr);
    return result;
}

// A UTF-8 name as the wide file calls take it. A name whose full path reaches
// MAX_PATH works only in the \\?\ form, which takes a full path with nothing left to
// resolve: such a name is resolved against the working folder first. Shorter names
// stay as given, so that they mean what they always meant (device names included).
std::wstring file_name(const std::string& path) {
    std::wstring wide = widen(path);
    if (wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\")) return wide;
    DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) return wide;
    std::wstring full(size, L'\0');
    size = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (size == 0 || size >= full.size()) return wide;
    full.resize(size);
    if (full.size() < MAX_PATH) return wide;
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
    return L"\\\\?\\" + full;
}

std::string system_text(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD size = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                          FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string result = size > 0 ? narrow({text, size}) : "error " + std::to_string(error);
    LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == '.'))
        result.pop_back();
    return result;
}

std::string last_error_text() { return system_text(GetLastError()); }

SOCKET native(socket_handle socket) { return static_cast<SOCKET>(socket); }

void set_blocking(SOCKET socket, bool blocking) {
    // FIONBIO's value overflows a long in the Winsock headers; this is the documented call.
    u_long nonblocking = blocking ? 0 : 1;
    ioctlsocket(socket, static_cast<long>(FIONBIO), &nonblocking);
}
// A file handle is a HANDLE held as an integer, as the platform header keeps it.
HANDLE native_file(file_handle file) { return reinterpret_cast<HANDLE>(file); }  // NOLINT(performance-no-int-to-ptr)

DWORD timeout_of(int milliseconds) { return milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds); }

// Waits for the socket's `events` alongside a stop request. The socket is blocking
// again afterwards.
wait_status wait_socket(SOCKET socket, long events, int milliseconds, WSANETWORKEVENTS* happened) {
    WSAEVENT ready = WSACreateEvent();
    WSAEventSelect(socket, ready, events);
    std::array<HANDLE, 2> handles{ready, stop_event};
    const DWORD count = stop_event != nullptr ? 2 : 1;
    const DWORD woken = WaitForMultipleObjects(count, handles.data(), FALSE, timeout_of(milliseconds));
    if (happened != nullptr) WSAEnumNetworkEvents(socket, ready, happened);
    WSAEventSelect(socket, nullptr, 0);
    set_blocking(socket, true);
    WSACloseEvent(ready);
    if (stop_flag != 0) return wait_status::stopped;
    return woken == WAIT_TIMEOUT ? wait_status::timed_out : wait_status::ready;
}

opened_file open_file(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
    opened_file result;
    HANDLE file =
        CreateFileW(file_name(path).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        result.already_there = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        result.reason = system_text(error);
        return result;
    }
    result.file = reinterpret_cast<file_handle>(file);
    return result;
}

// A read of a pipe or a console on a thread of its own, so that a stop need not wait
// for a writer that may never write. A read that cannot be called off at a stop keeps
// its state, which must then outlive us: it is let go.
struct pending_read {
    pending_read(HANDLE from, DWORD size) : file(from), bytes(size) {}
    HANDLE file;
    std::vector<std::uint8_t> bytes;
    DWORD got = 0;
    DWORD error = 0;
};

DWORD WINAPI read_pending(void* state) {
    auto* read = static_cast<pending_read*>(state);
    if (ReadFile(read->file, read->bytes.data(), static_cast<DWORD>(read->bytes.size()), &read->got, nullptr) == 0)
        read->error = GetLastError();
    return 0;
}

}  // namespace

void prepare_process() {
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stop_requested() { return stop_flag != 0; }

void end_stopped() {
    static_cast<void>(std::fflush(stdout));
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

std::uint32_t process_id() { return GetCurrentProcessId(); }

std::string current_folder() {
    std::wstring folder(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
        if (size == 0) return {};
        if (size < folder.size()) return narrow(std::wstring_view(folder.data(), size));
        folder.resize(size);
    }
}

std::string host_name() {
    std::array<wchar_t, 256> name{};
    DWORD size = name.size();
    if (GetComputerNameW(name.data(), &size) == 0 || size == 0) return "localhost";
    return narrow(std::wstring_view(name.data(), size));
}

std::string machine_id(file_system&) {
    // The 64-bit registry's, also from a 32-bit program, which would read another.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                      &key) != ERROR_SUCCESS)
        return {};
    std::array<wchar_t, 64> guid{};
    DWORD type = 0;
    auto size = static_cast<DWORD>((guid.size() - 1) * sizeof(wchar_t));
    const LONG read =
        RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(guid.data()), &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS || type != REG_SZ) return {};
    return narrow(std::wstring_view(guid.data(), std::wcslen(guid.data())));
}

bool process_running(std::uint32_t process) {
    HANDLE handle = OpenProcess(SYNCHRONIZE, FALSE, process);
    if (handle == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
    CloseHandle(handle);
    return running;
}

// A PC keeps the time through a power cut on its own battery-backed clock.
bool clock_synchronised() { return true; }

std::chrono::sys_time<std::chrono::milliseconds> utc_now() {
    // GetSystemTimeAsFileTime: Windows 7 lacks the precise variant. 100 ns ticks since
    // 1601-01-01, which is 11644473600 s before the Unix epoch.
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32U) | now.dwLowDateTime;
    const auto milliseconds = static_cast<std::int64_t>(ticks / 10'000U) - std::int64_t{11'644'473'600'000};
    return std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(milliseconds));
}

std::vector<std::string> arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** const wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        // Without memory for the wide copy, the code page's version is better than none.
        const std::span given(argv, static_cast<std::size_t>(argc));
        return {given.begin(), given.end()};
    }
    std::vector<std::string> result;
    result.reserve(static_cast<std::size_t>(count));
    for (const wchar_t* argument : std::span(wide, static_cast<std::size_t>(count))) result.push_back(narrow(argument));
    LocalFree(static_cast<void*>(wide));
    return result;
}

// A console shows UTF-16 as it is; bytes written to it would be read in the console's
// code page. Anything else (a file, a pipe) gets UTF-8, which is what a program that
// reads the output can take whole; lines end in CR LF there as in the files we write.
namespace {
void write_to(DWORD which, std::string_view text) {
    HANDLE out = GetStdHandle(which);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    std::string lines;
    lines.reserve(text.size() + 64);
    for (const char c : text) {
        if (c == '\n') lines += '\r';
        lines += c;
    }
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode) != 0) {
        std::wstring wide = widen(lines);
        std::wstring_view rest = wide;
        while (!rest.empty()) {
            // Older consoles refuse long writes; a cut never parts a surrogate pair.
            std::size_t size = rest.size() < 4096 ? rest.size() : 4096;
            if (size < rest.size() && IS_LOW_SURROGATE(rest[size])) --size;
            DWORD written = 0;
            if ((WriteConsoleW(out, rest.data(), static_cast<DWORD>(size), &written, nullptr) == 0) || written == 0) return;
            rest.remove_prefix(written);
        }
        return;
    }
    std::string_view rest = lines;
    while (!rest.empty()) {
        const DWORD size = rest.size() > 0x40000000U ? 0x40000000U : static_cast<DWORD>(rest.size());
        DWORD written = 0;
        if ((WriteFile(out, rest.data(), size, &written, nullptr) == 0) || written == 0) return;
        rest.remove_prefix(written);
    }
}
}  // namespace

void write_console(std::string_view text) { write_to(STD_OUTPUT_HANDLE, text); }
void write_error_console(std::string_view text) { write_to(STD_ERROR_HANDLE, text); }

void pause_milliseconds(int milliseconds) {
    if (milliseconds <= 0) return;
    if (stop_event == nullptr) {
        Sleep(static_cast<DWORD>(milliseconds));
        return;
    }
    WaitForSingleObject(stop_event, static_cast<DWORD>(milliseconds));
}

void pause_seconds(int seconds) { pause_milliseconds(seconds * 1000); }

void sleep_milliseconds(int milliseconds) {
    if (milliseconds > 0) Sleep(static_cast<DWORD>(milliseconds));
}

wait_status wait_readable(socket_handle socket, int milliseconds) {
    if (socket == no_socket) {
        pause_milliseconds(milliseconds < 0 ? static_cast<int>(INFINITE >> 1U) : milliseconds);
        return stop_flag != 0 ? wait_status::stopped : wait_status::timed_out;
    }
    return wait_socket(native(socket), FD_READ | FD_CLOSE, milliseconds, nullptr);
}

std::ptrdiff_t receive(socket_handle socket, std::span<std::uint8_t> buffer) {
    const int size = buffer.size() > 0x40000000U ? 0x40000000 : static_cast<int>(buffer.size());
    return ::recv(native(socket), reinterpret_cast<char*>(buffer.data()), size, 0);
}

bool send_all(socket_handle socket, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const int size = bytes.size() > 0x40000000U ? 0x40000000 : static_cast<int>(bytes.size());
        const int sent = ::send(native(socket), reinterpret_cast<const char*>(bytes.data()), size, 0);
        if (sent == SOCKET_ERROR) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

void close_socket(socket_handle socket) {
    if (socket != no_socket) closesocket(native(socket));
}

std::string last_socket_error() { return system_text(static_cast<DWORD>(WSAGetLastError())); }

opened_file create_new_file(const std::string& path) {
    // CREATE_NEW fails on anything already there, a symbolic link included.
    return open_file(path, GENERIC_WRITE, 0, CREATE_NEW);
}

opened_file open_for_append(const std::string& path) {
    // Without FILE_WRITE_DATA every write lands at the end; sharing lets readers in
    // and a log rotation move the file away.
    opened_file opened = open_file(path, GENERIC_READ | FILE_APPEND_DATA,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS);
    if (opened.file == no_file || GetFileType(native_file(opened.file)) == FILE_TYPE_DISK) return opened;
    CloseHandle(native_file(opened.file));
    return {no_file, false, "not a regular file"};
}

opened_file open_for_reading(const std::string& path) {
    if (path != "-") return open_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    HANDLE copy = nullptr;
    HANDLE process = GetCurrentProcess();
    if (DuplicateHandle(process, GetStdHandle(STD_INPUT_HANDLE), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) == 0)
        return {no_file, false, last_error_text()};
    return {reinterpret_cast<file_handle>(copy), false, {}};
}

std::ptrdiff_t read_file(file_handle file, std::span<std::uint8_t> buffer, std::string& reason) {
    const DWORD size = buffer.size() > 0x40000000U ? 0x40000000U : static_cast<DWORD>(buffer.size());
    HANDLE handle = native_file(file);
    DWORD got = 0;
    DWORD error = 0;
    if (stop_event == nullptr || GetFileType(handle) == FILE_TYPE_DISK) {
        if (ReadFile(handle, buffer.data(), size, &got, nullptr) == 0) error = GetLastError();
    } else {
        auto pending = std::make_unique<pending_read>(handle, size);
        HANDLE thread = CreateThread(nullptr, 0, read_pending, pending.get(), 0, nullptr);
        if (thread == nullptr) {
            static_cast<void>(read_pending(pending.get()));
        } else {
            std::array<HANDLE, 2> handles{thread, stop_event};
            const DWORD woken = WaitForMultipleObjects(2, handles.data(), FALSE, INFINITE);
            if (woken != WAIT_OBJECT_0) {
                // The read is called off; one that will not be is let go with its state.
                CancelSynchronousIo(thread);
                if (WaitForSingleObject(thread, 100) != WAIT_OBJECT_0) static_cast<void>(pending.release());
                CloseHandle(thread);
                return -1;
            }
            CloseHandle(thread);
        }
        got = pending->got;
        error = pending->error;
        std::memcpy(buffer.data(), pending->bytes.data(), got);
    }
    if (error == 0) return static_cast<std::ptrdiff_t>(got);
    if (error == ERROR_BROKEN_PIPE) return 0;  // the writer of a pipe has closed it
    if (stop_flag != 0) return -1;             // Ctrl+C ends a console's read
    reason = system_text(error);
    return -1;
}

std::string truncate_file(file_handle file, std::uint64_t size) {
    // The appending handle may not move the end of the file: a second one may.
    HANDLE writer = ReOpenFile(native_file(file), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (writer == INVALID_HANDLE_VALUE) return last_error_text();
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    std::string reason;
    if ((SetFilePointerEx(writer, end, nullptr, FILE_BEGIN) == 0) || (SetEndOfFile(writer) == 0)) reason = last_error_text();
    CloseHandle(writer);
    return reason;
}

lock_result lock_file(file_handle file) {
    OVERLAPPED whole{};
    if (LockFileEx(native_file(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                   &whole) != 0)
        return {true, {}};
    return {false, last_error_text()};
}

bool is_link(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(file_name(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

path_kind kind_of(const std::string& path) {
    // Wherever a device name points, it is no file for rows, even where the system
    // lets such a name be a file.
    if (windows_device_name(path)) return path_kind::other;
    // Asked of the thing itself: backup semantics open folders too, and a device opens
    // as one whatever its name.
    HANDLE opened = CreateFileW(file_name(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return path_kind::missing;  // the open says why, if it fails
    BY_HANDLE_FILE_INFORMATION about{};
    const bool file = GetFileType(opened) == FILE_TYPE_DISK && GetFileInformationByHandle(opened, &about) != 0 &&
                      (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    CloseHandle(opened);
    return file ? path_kind::regular : path_kind::other;
}

bool read_file_end(file_handle file, file_end& end, std::string& reason) {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(native_file(file), &size) == 0) {
        reason = last_error_text();
        return false;
    }
    end.size = static_cast<std::uint64_t>(size.QuadPart);
    end.last = '\0';
    if (end.size == 0) return true;
    OVERLAPPED at{};
    const std::uint64_t offset = end.size - 1;
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32U);
    DWORD got = 0;
    if ((ReadFile(native_file(file), &end.last, 1, &got, &at) == 0) || got != 1) {
        reason = last_error_text();
        return false;
    }
    return true;
}

bool read_file_tail(const std::string& path, std::size_t max_bytes, file_tail& tail) {
    tail = file_tail{};
    const opened_file opened = open_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         OPEN_EXISTING);
    if (opened.file == no_file) {
        const bool absent = GetFileAttributesW(file_name(path).c_str()) == INVALID_FILE_ATTRIBUTES;
        const DWORD error = GetLastError();
        tail.missing = absent && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
        tail.reason = opened.reason;
        return false;
    }
    HANDLE file = native_file(opened.file);
    LARGE_INTEGER size{};
    bool read_all = GetFileSizeEx(file, &size) != 0;
    if (read_all) {
        const auto whole = static_cast<std::uint64_t>(size.QuadPart);
        const std::uint64_t start = whole > max_bytes ? whole - max_bytes : 0;
        tail.whole_file = start == 0;
        tail.bytes.resize(static_cast<std::size_t>(whole - start));
        std::size_t got = 0;
        while (read_all && got < tail.bytes.size()) {
            OVERLAPPED at{};
            const std::uint64_t offset = start + got;
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32U);
            const std::size_t left = tail.bytes.size() - got;
            const DWORD size_now = left > 0x40000000U ? 0x40000000U : static_cast<DWORD>(left);
            DWORD n = 0;
            read_all = ReadFile(file, tail.bytes.data() + got, size_now, &n, &at) != 0;
            if (read_all && n == 0) tail.bytes.resize(got);  // cut shorter meanwhile
            got += n;
        }
    }
    if (!read_all) tail.reason = last_error_text();
    CloseHandle(file);
    return read_all;
}

std::string write_file(file_handle file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD size = bytes.size() > 0x40000000U ? 0x40000000U : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (WriteFile(native_file(file), bytes.data(), size, &written, nullptr) == 0) return last_error_text();
        bytes.remove_prefix(written);
    }
    return {};
}

std::string flush_to_disk(file_handle file) {
    return FlushFileBuffers(native_file(file)) != 0 ? std::string() : last_error_text();
}

std::string close_file(file_handle file) {
    return CloseHandle(native_file(file)) != 0 ? std::string() : last_error_text();
}

void remove_file(const std::string& path) { DeleteFileW(file_name(path).c_str()); }

replace_result replace_file(const std::string& source, const std::string& target) {
    const std::wstring target_name = file_name(target);
    // Write-through: the rename is on the disk when the call returns, as a power cut
    // must find the old file or the new one.
    constexpr DWORD how = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (MoveFileExW(file_name(source).c_str(), target_name.c_str(), how) != 0) return {replace_status::replaced, {}};
    const DWORD error = GetLastError();
    // A reader that holds the report open refuses it for now, whatever its share mode:
    // only a rename with POSIX semantics replaces a file that has open handles.
    // A folder in the report's place refuses it the same way, but for good.
    const DWORD target_attributes = GetFileAttributesW(target_name.c_str());
    const bool folder = target_attributes != INVALID_FILE_ATTRIBUTES && (target_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool held = !folder && (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
                                  error == ERROR_LOCK_VIOLATION);
    return {held ? replace_status::busy : replace_status::failed, system_text(error)};
}

// ---- The steps of the shared connection sequence

namespace steps {

opened_socket open_tcp_socket() {
    start_winsock();
    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd == INVALID_SOCKET) return {no_socket, system_text(static_cast<DWORD>(WSAGetLastError()))};
    return {static_cast<socket_handle>(fd), {}};
}

void set_keepalive(socket_handle socket, const keepalive& alive) {
    // Windows sends ten probes whatever is asked: spread them over the time that
    // `alive.probes` probes would take.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = alive.idle_seconds * 1000U;
    values.keepaliveinterval = alive.probes * alive.interval_seconds * 100U;
    DWORD returned = 0;
    WSAIoctl(native(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}

bool parse_ipv4(const std::string& text, ipv4& address) {
    in_addr parsed{};
    if (InetPtonA(AF_INET, text.c_str(), &parsed) != 1) return false;
    std::memcpy(address.data(), &parsed.s_addr, address.size());
    return true;
}

namespace {

// One lookup on a thread of its own, so that a stop need not wait for the resolver.
// A stop leaves the thread running; its state must then outlive us, so it is let go.
struct lookup {
    std::string host;
    addrinfo* found = nullptr;
    int error = 0;
};

DWORD WINAPI look_up(void* pending) {
    auto* state = static_cast<lookup*>(pending);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    state->error = getaddrinfo(state->host.c_str(), nullptr, &hints, &state->found);
    return 0;
}

}  // namespace

resolved resolve_ipv4(const std::string& host, std::vector<ipv4>& addresses, std::string& reason) {
    auto pending = std::make_unique<lookup>();
    pending->host = host;
    HANDLE thread = CreateThread(nullptr, 0, look_up, pending.get(), 0, nullptr);
    if (thread == nullptr) {
        static_cast<void>(look_up(pending.get()));
    } else {
        std::array<HANDLE, 2> handles{thread, stop_event};
        const DWORD count = stop_event != nullptr ? 2 : 1;
        const DWORD woken = WaitForMultipleObjects(count, handles.data(), FALSE, INFINITE);
        CloseHandle(thread);
        if (woken != WAIT_OBJECT_0) {
            static_cast<void>(pending.release());
            return resolved::stopped;
        }
    }
    const addrinfo* found = pending->found;
    if (pending->error != 0 || found == nullptr) {
        reason = pending->error != 0 ? system_text(static_cast<DWORD>(pending->error)) : "no address";
        return resolved::not_found;
    }
    addresses.clear();
    for (; found != nullptr; found = found->ai_next) {
        if (found->ai_family != AF_INET) continue;
        sockaddr_in each{};
        std::memcpy(&each, found->ai_addr, sizeof each);
        ipv4 address{};
        std::memcpy(address.data(), &each.sin_addr.s_addr, address.size());
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
    }
    freeaddrinfo(pending->found);
    if (addresses.empty()) {
        reason = "no address";
        return resolved::not_found;
    }
    return resolved::found;
}

connect_outcome connect_socket(socket_handle socket, const ipv4& address, std::uint16_t port) {
    const SOCKET fd = native(socket);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    std::memcpy(&target.sin_addr.s_addr, address.data(), address.size());
    set_blocking(fd, false);
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            WSANETWORKEVENTS happened{};
            if (wait_socket(fd, FD_CONNECT, -1, &happened) == wait_status::stopped) return {connect_status::stopped, {}};
            error = (happened.lNetworkEvents & FD_CONNECT) != 0 ? happened.iErrorCode[FD_CONNECT_BIT] : WSAETIMEDOUT;
        }
    }
    set_blocking(fd, true);
    if (error == 0) return {connect_status::connected, {}};
    return {error == WSAECONNREFUSED ? connect_status::refused : connect_status::failed,
            system_text(static_cast<DWORD>(error))};
}

}  // namespace steps

// ---- Which file a name is, and claims

namespace {

// Claims lock one byte far past any content, so that the holder's process id stays
// readable: a locked range cannot be read by other processes on Windows.
constexpr DWORD claim_offset_high = MAXDWORD;

bool lock_claim(HANDLE file, DWORD flags) {
    OVERLAPPED at{};
    at.OffsetHigh = claim_offset_high;
    return LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

void unlock_claim(HANDLE file) {
    OVERLAPPED at{};
    at.OffsetHigh = claim_offset_high;
    UnlockFileEx(file, 0, 1, 0, &at);
}

}  // namespace

file_identity identify_file(const std::string& path) {
    file_identity identity;
    const std::wstring wide = widen(path);
    DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    size = size > 0 ? GetFullPathNameW(wide.c_str(), size, full.data(), nullptr) : 0;
    full.resize(size < full.size() ? size : 0);
    if (full.empty()) full = wide;
    // Names compare without case, as the file system does; in place, through kernel32
    // alone (user32's CharLowerBuffW would add a DLL to the program).
    if (!full.empty()) {
        const int length = static_cast<int>(full.size());
        static_cast<void>(
            LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, full.data(), length, full.data(), length));
    }
    identity.full_name = narrow(full);
    // No access asked for, every sharing allowed: a writer holding the file goes on
    // undisturbed. Backup semantics open a folder as well.
    HANDLE file = CreateFileW(file_name(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return identity;
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(file, &information) != 0) {
        identity.exists = true;
        identity.device = information.dwVolumeSerialNumber;
        identity.index = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32U) | information.nFileIndexLow;
    }
    CloseHandle(file);
    return identity;
}

namespace {

struct held_claim {
    std::string path;
    HANDLE file = INVALID_HANDLE_VALUE;
};

// The claims are taken and let go on the main thread alone.
std::vector<held_claim>& held_claims() {
    static std::vector<held_claim> claims;
    return claims;
}

// Whether `path` still leads to the open `file`, and the file is not on its way out:
// a holder deletes its claim's file at its stop, and a lock on that file claims nothing.
bool still_named(HANDLE file, const std::string& path) {
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) != 0 &&
        standard.DeletePending != FALSE)
        return false;
    BY_HANDLE_FILE_INFORMATION open{};
    if (GetFileInformationByHandle(file, &open) == 0) return false;
    const auto named = identify_file(path);
    const std::uint64_t index = (static_cast<std::uint64_t>(open.nFileIndexHigh) << 32U) | open.nFileIndexLow;
    return named.exists && named.device == open.dwVolumeSerialNumber && named.index == index;
}

}  // namespace

claim_result claim_file(const std::string& path, std::string_view content) {
    // A file being deleted by a holder's stop cannot be opened, or is no claim once
    // locked: tried again by its name a few times, after a moment.
    constexpr int attempts = 5;
    for (int attempt = 1;; ++attempt) {
        const opened_file opened = open_file(path, GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS);
        if (opened.file == no_file) {
            if (attempt < attempts) {
                Sleep(20);
                continue;
            }
            return {claim_status::failed, opened.reason};
        }
        HANDLE file = native_file(opened.file);
        // Another decoder looking at the claim holds it for a moment (claimed() below).
        bool held = false;
        DWORD error = 0;
        for (int tries = 0; tries < 5 && !held; ++tries) {
            held = lock_claim(file, LOCKFILE_EXCLUSIVE_LOCK);
            if (!held && (error = GetLastError()) == ERROR_LOCK_VIOLATION) Sleep(20);
        }
        if (!held) {
            CloseHandle(file);
            if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return {claim_status::taken, {}};
            return {claim_status::failed, system_text(error)};
        }
        if (!still_named(file, path)) {
            CloseHandle(file);
            if (attempt < attempts) {
                Sleep(20);
                continue;
            }
            return {claim_status::failed, "the file was deleted at every try"};
        }
        held_claims().push_back({path, file});
        // What an earlier holder left is replaced; the handle stays open until the stop.
        DWORD written = 0;
        if (SetEndOfFile(file) == 0 ||
            WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) == 0)
            return {claim_status::held, last_error_text()};
        return {claim_status::held, {}};
    }
}

void release_claims() {
    for (const auto& claim : held_claims()) {
        // Deleted while still held: every opener shares deletion, and the name goes
        // with the last handle; one that opened it meanwhile finds it on its way out.
        if (still_named(claim.file, claim.path)) static_cast<void>(DeleteFileW(file_name(claim.path).c_str()));
        CloseHandle(claim.file);
    }
    held_claims().clear();
}

bool claimed(const std::string& path) {
    const opened_file opened =
        open_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    if (opened.file == no_file) return false;
    HANDLE file = native_file(opened.file);
    const bool free = lock_claim(file, 0);
    if (free) unlock_claim(file);
    CloseHandle(file);
    return !free;
}

std::vector<std::string> names_in_working_folder(std::string_view prefix) { return names_in_folder({}, prefix); }

std::vector<std::string> names_in_folder(const std::string& folder, std::string_view prefix) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = folder.empty() ? std::wstring(L"*") : widen(folder) + L"\\*";
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        std::string name = narrow(found.cFileName);
        if (name.starts_with(prefix)) names.push_back(std::move(name));
    } while (FindNextFileW(search, &found) != 0);
    FindClose(search);
    return names;
}

}  // namespace platform
