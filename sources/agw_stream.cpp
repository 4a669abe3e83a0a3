#include "sources/agw_stream.hpp"

namespace sources {


fed_bytes agw_stream::feed(std::span<const std::uint8_t> bytes, frame_sink& sink) {
    fed_bytes fed;
    const bool in_step = messages_.feed(bytes, [&](std::span<const std::uint8_t> message) {
        ++fed.messages;
        if (const auto frame = formats::agw::ax25_frame(message); !frame.empty()) sink.frame(frame, std::nullopt);
    });
    if (!in_step) {
        // Dire Wolf's KISS port given without --kiss: the link was proven by its silence,
        // and the first frame is read as an AGWPE header.
        std::string line = "The packet engine sent a message of impossible length; dropping the connection";
        if (const auto advice = hint(messages_.refused_first_byte()); !advice.empty()) line += ": " + advice;
        fed.lost_step = std::move(line);
    }
    return fed;
}

}  // namespace sources
