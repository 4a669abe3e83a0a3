#include "platform/platform.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

std::string_view line_end() { return "\n"; }

namespace {

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

connect_result connect_ipv4(const std::string& host, std::uint16_t port) {
    connect_result result;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        result.status = connect_status::socket_failed;
        result.reason = errno_text(errno);
        return result;
    }

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    // A dotted-decimal address stands for itself; only a name goes to the resolver.
    if (::inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (error != 0 || found == nullptr) {
            ::close(fd);
            result.status = connect_status::unresolved;
            result.reason = error != 0 ? ::gai_strerror(error) : "no address";
            return result;
        }
        target.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }

    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &target.sin_addr, text, sizeof text);
    result.address = text;

    int rc = 0;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        ::close(fd);
        result.status = error == ECONNREFUSED ? connect_status::refused : connect_status::failed;
        result.reason = errno_text(error);
        return result;
    }
    result.status = connect_status::connected;
    result.socket = fd;
    return result;
}

std::ptrdiff_t receive(socket_handle socket, std::span<std::uint8_t> buffer) {
    ssize_t got = 0;
    do {
        got = ::recv(static_cast<int>(socket), buffer.data(), buffer.size(), 0);
    } while (got < 0 && errno == EINTR);
    return got;
}

bool send_all(socket_handle socket, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that has gone away must not kill us with SIGPIPE.
        const ssize_t sent = ::send(static_cast<int>(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

void close_socket(socket_handle socket) {
    if (socket != no_socket) ::close(static_cast<int>(socket));
}

std::string last_socket_error() { return errno_text(errno); }

void pause_seconds(int seconds) {
    timespec left{seconds, 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::string replace_file(const std::string& source, const std::string& target) {
    if (std::rename(source.c_str(), target.c_str()) == 0) return {};
    return errno_text(errno);
}

}  // namespace platform
