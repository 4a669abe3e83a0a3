#pragma once
// What differs between the engines' stream protocols (AGWPE, KISS) on one connection;
// everything else about a connection is the network source's.

#include "core/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sources {

using core::received_time;

// Takes the telemetry frames a source finds, in order.
class frame_sink {
public:
    // `received` is nothing when the stream does not say; a live source then stamps
    // the time of arrival.
    virtual void frame(std::span<const std::uint8_t> ax25, std::optional<core::received_time> received) = 0;

protected:
    ~frame_sink() = default;
};

struct fed_bytes {
    std::size_t messages = 0;        // whole, valid messages or frames among the bytes
    std::vector<std::string> lines;  // faults worth a line, the connection going on
    std::optional<std::string> lost_step;  // the stream cannot be followed: why, and it is dropped
};

class stream_protocol {
public:
    virtual ~stream_protocol() = default;
    // Sent once on each new connection; empty when the protocol needs no request.
    [[nodiscard]] virtual std::span<const std::uint8_t> greeting() const = 0;
    // A new connection: nothing half received is carried over.
    virtual void restart() = 0;
    // Splits `bytes`, whatever way TCP cut them, and hands each telemetry frame on.
    virtual fed_bytes feed(std::span<const std::uint8_t> bytes, frame_sink& sink) = 0;
    // A few words for the line about a peer that speaks no such protocol, from the
    // first byte it sent; empty when there is nothing to suggest.
    [[nodiscard]] virtual std::string hint(std::uint8_t first_byte) const {
        static_cast<void>(first_byte);
        return {};
    }
};

}  // namespace sources
