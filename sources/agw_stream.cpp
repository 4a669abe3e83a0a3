/*
 * Splits received bytes into messages and hands each AX.25 frame among them to the sink, without a
 * time.
 */
#include "sources/agw_stream.hpp"

namespace sources {


fed_bytes agw_stream::feed(std::span<const std::uint8_t> bytes, frame_sink& sink) {
    fed_bytes fed;
    const bool in_step = messages_.feed(bytes, [&](std::span<const std::uint8_t> message) {
        // Messages without a frame count too, since any whole message proves the connection.
        ++fed.messages;
        if (const auto frame = formats::agw::ax25_frame(message); !frame.empty()) sink.frame(frame, std::nullopt);
    });
    if (!in_step) fed.lost_step = "The packet engine sent a message of impossible length; dropping the connection";
    return fed;
}

}  // namespace sources
