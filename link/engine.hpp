#pragma once
// The connection to the packet engine: start-up, the monitoring request and the
// receive loop that hands telemetry frames to the decoder.

#include "platform/platform.hpp"

#include <cstdint>
#include <string>

namespace agw {

// Start-up failures end the process with this status after their console line.
inline constexpr int start_failure_status = 1;
inline constexpr int failure_pause_seconds = 5;
inline constexpr int retry_seconds = 5;

// Connects to the engine and prints the connection line; a failure prints its line,
// pauses and ends the process.
platform::socket_handle start_socket(const std::string& host, std::uint16_t port);

// Asks the engine for every received frame in raw form. 'k' toggles monitoring per
// connection, so this goes out exactly once on each new connection.
void agw_connect(platform::socket_handle connection);

// Receives for the life of the process. A lost or garbled connection is dropped and
// made again every few seconds to the same host and port.
[[noreturn]] void main(platform::socket_handle connection, const std::string& host, std::uint16_t port);

}  // namespace agw
