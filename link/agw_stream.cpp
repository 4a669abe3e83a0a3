/*
 * Cuts the engine's bytes into messages, counts each one and hands only non-empty telemetry frames
 * to the sink.
 */
#include "link/agw_stream.hpp"

namespace agw {

station::fed_bytes stream::feed(std::span<const std::uint8_t> bytes, station::frame_sink& sink) {
    station::fed_bytes fed;
    const bool in_step = messages_.feed(bytes, [&](std::span<const std::uint8_t> message) {
        ++fed.messages;
        if (const auto frame = telemetry_frame(message); !frame.empty()) sink.frame(frame, std::nullopt);
    });
    // Frames handed to the sink earlier in this call stay delivered and counted.
    if (!in_step) fed.lost_step = "The packet engine sent a message of impossible length; dropping the connection";
    return fed;
}

}  // namespace agw
