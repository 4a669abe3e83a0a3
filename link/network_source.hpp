#pragma once
// A packet engine over TCP as a source of frames: the first connection, then the
// receive loop that hands telemetry frames to the outputs and makes a lost connection
// again every few seconds, for AGWPE and KISS alike.

#include "link/stream_protocol.hpp"
#include "platform/platform.hpp"
#include "telemetry/outputs.hpp"

#include <cstdint>
#include <string>

namespace station {

struct engine_address {
    std::string host;
    std::uint16_t port = 0;
    platform::keepalive alive;
};

// Keepalive timing that gives a vanished engine host up after about `seconds`.
platform::keepalive keepalive_for(unsigned seconds);

// "Connected to ADDRESS:PORT".
std::string connected_line(const platform::connect_result& connected, std::uint16_t port);

// What to say when the first connection fails (the program then ends).
std::string start_failure_line(const platform::connect_result& result, std::uint16_t port);

// Receives on `connection` (already announced) until a stop is asked for. A lost or
// garbled connection is dropped and made again every few seconds to the same engine,
// with the protocol's greeting on each new one.
void serve(platform::unique_socket connection, const engine_address& engine, stream_protocol& protocol,
           telemetry::outputs& out);

}  // namespace station
