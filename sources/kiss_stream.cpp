/*
 * Passes the reader's frames to the sink with any time they carry, and turns its faults into
 * console lines, each kind once.
 */
#include "sources/kiss_stream.hpp"

#include "core/frame.hpp"

#include <string>

namespace sources {

using formats::kiss::fault;

namespace {

std::string fault_line(fault what) {
    switch (what) {
    case fault::outside_frame:
        return "The KISS peer sent bytes outside any frame; they are skipped up to the next frame (said once)";
    case fault::bad_escape:
        return "The KISS peer sent a frame with an escape that is none; such frames are dropped (said once)";
    case fault::oversize:
        return "The KISS peer sent an AX.25 frame longer than " + std::to_string(formats::kiss::max_frame_size) +
               " bytes; such frames are dropped (said once)";
    }
    return {};
}

}  // namespace

fed_bytes kiss_stream::feed(std::span<const std::uint8_t> bytes, frame_sink& sink) {
    fed_bytes fed;
    // The reader keeps a running count, so this call's share is the difference: 7 before and 9
    // after gives 2 messages.
    const auto whole_before = reader_.whole_frames();
    reader_.feed(
        bytes,
        [&](std::span<const std::uint8_t> ax25, std::optional<core::received_time> received) {
            sink.frame(ax25, received);
        },
        [&](fault what, std::uint64_t) {
            // The fault's value is the index. restart() leaves these flags alone, so a kind
            // already said stays quiet on later connections too.
            auto& said = said_.at(static_cast<std::size_t>(what));
            if (!said) fed.lines.push_back(fault_line(what));
            said = true;
        });
    fed.messages = static_cast<std::size_t>(reader_.whole_frames() - whole_before);
    return fed;
}

}  // namespace sources
