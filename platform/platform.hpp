#pragma once
// Everything that differs between POSIX and Windows lives behind this header.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// The text line end of this platform's report file.
std::string_view line_end();

using socket_handle = std::intptr_t;
inline constexpr socket_handle no_socket = -1;

enum class connect_status { connected, socket_failed, unresolved, refused, failed };

struct connect_result {
    connect_status status = connect_status::failed;
    socket_handle socket = no_socket;
    std::string address;  // the IPv4 address tried, dotted decimal
    std::string reason;   // the system's words for a failure
};

// Creates an IPv4 TCP socket, resolves `host` to its first IPv4 address and connects
// to it, in that order; the status names the first step that failed.
connect_result connect_ipv4(const std::string& host, std::uint16_t port);

// Bytes received (> 0), 0 at the end of the stream, < 0 on an error.
std::ptrdiff_t receive(socket_handle socket, std::span<std::uint8_t> buffer);

bool send_all(socket_handle socket, std::span<const std::uint8_t> bytes);

void close_socket(socket_handle socket);

// The system's words for the last failed socket call.
std::string last_socket_error();

void pause_seconds(int seconds);

// Puts `source` in place of `target` in one step, so that a reader sees either the old
// or the new file; the system's reason on failure, empty on success.
std::string replace_file(const std::string& source, const std::string& target);

}  // namespace platform
