#include "platform/platform.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <array>
#include <cstdio>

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

std::string system_text(DWORD error) {
    char* text = nullptr;
    const DWORD size = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                          FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result = size > 0 ? std::string(text, size) : "error " + std::to_string(error);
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
HANDLE native_file(file_handle file) { return reinterpret_cast<HANDLE>(file); }

DWORD timeout_of(int milliseconds) { return milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds); }

// Waits for the socket's `events` alongside a stop request. The socket is blocking
// again afterwards.
wait_status wait_socket(SOCKET socket, long events, int milliseconds, WSANETWORKEVENTS* happened) {
    const WSAEVENT ready = WSACreateEvent();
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

void keep_alive(SOCKET socket, const keepalive& alive) {
    // Windows sends ten probes whatever is asked: spread them over the time that
    // `alive.probes` probes would take.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = alive.idle_seconds * 1000U;
    values.keepaliveinterval = alive.probes * alive.interval_seconds * 100U;
    DWORD returned = 0;
    WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}

// Connects without blocking so that a stop request is heard while the system waits.
int connect_to(SOCKET socket, const sockaddr_in& target) {
    set_blocking(socket, false);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
        set_blocking(socket, true);
        return 0;
    }
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) return error;
    WSANETWORKEVENTS happened{};
    if (wait_socket(socket, FD_CONNECT, -1, &happened) == wait_status::stopped) return WSAEINTR;
    return (happened.lNetworkEvents & FD_CONNECT) != 0 ? happened.iErrorCode[FD_CONNECT_BIT] : WSAETIMEDOUT;
}

opened_file open_file(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
    opened_file result;
    const HANDLE file =
        CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        result.already_there = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        result.reason = system_text(error);
        return result;
    }
    result.file = reinterpret_cast<file_handle>(file);
    return result;
}

}  // namespace

void prepare_process() {
    stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stop_requested() { return stop_flag != 0; }

void end_stopped() {
    std::fflush(stdout);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

std::uint32_t process_id() { return GetCurrentProcessId(); }

void pause_milliseconds(int milliseconds) {
    if (milliseconds <= 0) return;
    if (stop_event == nullptr) {
        Sleep(static_cast<DWORD>(milliseconds));
        return;
    }
    WaitForSingleObject(stop_event, static_cast<DWORD>(milliseconds));
}

void pause_seconds(int seconds) { pause_milliseconds(seconds * 1000); }

connect_result connect_ipv4(const std::string& host, std::uint16_t port, const keepalive& alive) {
    start_winsock();
    connect_result result;
    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd == INVALID_SOCKET) {
        result.status = connect_status::socket_failed;
        result.reason = system_text(static_cast<DWORD>(WSAGetLastError()));
        return result;
    }
    // The engine's host may vanish without a word; an idle engine is not a dead one.
    keep_alive(fd, alive);

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    // A dotted-decimal address stands for itself; only a name goes to the resolver.
    if (InetPtonA(AF_INET, host.c_str(), &target.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (error != 0 || found == nullptr) {
            closesocket(fd);
            result.status = connect_status::unresolved;
            result.reason = error != 0 ? system_text(static_cast<DWORD>(error)) : "no address";
            return result;
        }
        target.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }

    char text[INET_ADDRSTRLEN] = {};
    InetNtopA(AF_INET, &target.sin_addr, text, sizeof text);
    result.address = text;

    if (const int error = connect_to(fd, target); error != 0) {
        closesocket(fd);
        result.status = stop_flag != 0             ? connect_status::stopped
                        : error == WSAECONNREFUSED ? connect_status::refused
                                                   : connect_status::failed;
        result.reason = system_text(static_cast<DWORD>(error));
        return result;
    }
    result.status = connect_status::connected;
    result.socket = static_cast<socket_handle>(fd);
    return result;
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
    return open_file(path, GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     OPEN_ALWAYS);
}

bool read_file_end(file_handle file, file_end& end, std::string& reason) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(native_file(file), &size)) {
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
    if (!ReadFile(native_file(file), &end.last, 1, &got, &at) || got != 1) {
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
        const bool absent = GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES;
        const DWORD error = GetLastError();
        tail.missing = absent && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
        tail.reason = opened.reason;
        return false;
    }
    const HANDLE file = native_file(opened.file);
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
        if (!WriteFile(native_file(file), bytes.data(), size, &written, nullptr)) return last_error_text();
        bytes.remove_prefix(written);
    }
    return {};
}

std::string flush_to_disk(file_handle file) {
    return FlushFileBuffers(native_file(file)) ? std::string() : last_error_text();
}

std::string close_file(file_handle file) {
    return CloseHandle(native_file(file)) ? std::string() : last_error_text();
}

void remove_file(const std::string& path) { DeleteFileA(path.c_str()); }

replace_result replace_file(const std::string& source, const std::string& target) {
    if (MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return {replace_status::replaced, {}};
    const DWORD error = GetLastError();
    // A reader that holds the report open without share-delete refuses it for now.
    // A folder in the report's place refuses it the same way, but for good.
    const DWORD target_attributes = GetFileAttributesA(target.c_str());
    const bool folder = target_attributes != INVALID_FILE_ATTRIBUTES && (target_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool held = !folder && (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
                                  error == ERROR_LOCK_VIOLATION);
    return {held ? replace_status::busy : replace_status::failed, system_text(error)};
}

}  // namespace platform
