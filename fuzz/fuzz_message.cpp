// Arbitrary bytes as a message on a team's broker, from a station or a rogue
// publisher: a message taken holds a printable station and a whole frame, and the
// merge hands each distinct frame on once.

#include "formats/collector.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono_literals;
    const core::received_time now{std::chrono::milliseconds(1797314400000)};
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    formats::frame_message message;
    if (!formats::read_frame_message(payload, now, message).empty()) return 0;
    if (message.station.empty() || message.station.size() > 64) std::abort();
    for (const char c : message.station)
        if (c < ' ' || c > '~') std::abort();
    if (message.frame.empty() || message.frame.size() > formats::longest_message_frame) std::abort();
    if (message.time && *message.time > now + formats::furthest_future) std::abort();

    formats::frame_merge merge(10min, 5s);
    const core::steady::time_point start{};
    if (merge.offer(message, now, start) != formats::frame_merge::offered::held) std::abort();
    // The same message again: a copy sent once more when it has the station's number,
    // else another copy.
    const auto again = message.id != 0 ? formats::frame_merge::offered::again : formats::frame_merge::offered::repeat;
    if (merge.offer(message, now, start) != again) std::abort();
    const auto merged = merge.all();
    if (merged.size() != 1 || merged[0].copies.size() != (message.id != 0 ? 1U : 2U) || merged[0].frame != message.frame)
        std::abort();
    if (merge.offer(message, now, start + 1s) != again) std::abort();
    return 0;
}
