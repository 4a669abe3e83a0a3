#pragma once
// Which received frames are telemetry: the one place that decides, for every source.

#include <cstdint>
#include <span>

namespace core {

// True when the frame's destination callsign begins with QX7T.
bool is_telemetry_destination(std::span<const std::uint8_t> frame);

enum class selected : std::uint8_t {
    other,            // not from the telemetry source
    short_telemetry,  // from it, but too short to hold the block
    telemetry,
};

selected select(std::span<const std::uint8_t> frame);

}  // namespace core
