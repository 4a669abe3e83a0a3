#pragma once
// The connection to the packet engine: start-up, the monitoring request and the
// receive loop that hands telemetry frames to the decoder.

#include "platform/platform.hpp"
#include "telemetry/decoder.hpp"

#include <cstdint>
#include <string>

namespace agw {

// Start-up failures end the process with this status after their console line.
inline constexpr int start_failure_status = 1;
inline constexpr int failure_pause_seconds = 5;
inline constexpr int retry_seconds = 5;
// A connection that the engine ends sooner than this, before sending anything, was
// not served (an engine with no room for another client accepts and closes at once).
inline constexpr int settle_seconds = 3;

struct engine_address {
    std::string host;
    std::uint16_t port = 0;
    platform::keepalive alive;
};

// Keepalive timing that gives a vanished engine host up after about `seconds`.
platform::keepalive keepalive_for(unsigned seconds);

// Connects to the engine and prints the connection line; a failure prints its line,
// pauses and ends the process.
platform::socket_handle start_socket(const engine_address& engine);

// Asks the engine for every received frame in raw form. 'k' toggles monitoring per
// connection, so this goes out exactly once on each new connection.
void agw_connect(platform::socket_handle connection);

// Receives until a stop is asked for. A lost or garbled connection is dropped and
// made again every few seconds to the same engine.
void main(platform::socket_handle connection, const engine_address& engine, telemetry::outputs& out);

}  // namespace agw
