#include "platform/platform.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>

namespace platform {

std::string_view line_end() { return "\r\n"; }

namespace {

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

SOCKET native(socket_handle socket) { return static_cast<SOCKET>(socket); }

}  // namespace

connect_result connect_ipv4(const std::string& host, std::uint16_t port) {
    start_winsock();
    connect_result result;
    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd == INVALID_SOCKET) {
        result.status = connect_status::socket_failed;
        result.reason = system_text(static_cast<DWORD>(WSAGetLastError()));
        return result;
    }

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

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        const int error = WSAGetLastError();
        closesocket(fd);
        result.status = error == WSAECONNREFUSED ? connect_status::refused : connect_status::failed;
        result.reason = system_text(static_cast<DWORD>(error));
        return result;
    }
    result.status = connect_status::connected;
    result.socket = static_cast<socket_handle>(fd);
    return result;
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

void pause_seconds(int seconds) { Sleep(static_cast<DWORD>(seconds) * 1000U); }

std::string replace_file(const std::string& source, const std::string& target) {
    // A reader holding the old report open blocks the rename for a moment.
    constexpr int attempts = 10;
    DWORD error = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
        error = GetLastError();
        if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
        Sleep(20);
    }
    return system_text(error);
}

}  // namespace platform
