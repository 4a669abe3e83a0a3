#pragma once
// The small per-system steps that the shared sequences of connect.cpp are made of.
// Only the platform units include this.

#include "platform/platform.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::steps {

using ipv4 = std::array<std::uint8_t, 4>;  // in network order

struct opened_socket {
    socket_handle socket = no_socket;
    std::string reason;
};

opened_socket open_tcp_socket();

// The engine's host may vanish without a word; an idle engine is not a dead one.
void set_keepalive(socket_handle socket, const keepalive& alive);

// Dotted decimal only: an address stands for itself and never goes to the resolver.
bool parse_ipv4(const std::string& text, ipv4& address);

enum class resolved { found, not_found, stopped };

// Every IPv4 address of `host`, in the resolver's order and each once; a stop request
// ends the wait at once.
resolved resolve_ipv4(const std::string& host, std::vector<ipv4>& addresses, std::string& reason);

struct connect_outcome {
    connect_status status = connect_status::failed;  // connected, refused, failed or stopped
    std::string reason;
};

// Connects without blocking the stop requests out; the socket is blocking afterwards.
connect_outcome connect_socket(socket_handle socket, const ipv4& address, std::uint16_t port);

}  // namespace platform::steps
