#pragma once
// What every source needs to know of an AX.25 frame: whether it comes from the
// telemetry source, told by its destination address.

#include <cstdint>
#include <span>

namespace ax25 {

// True when the frame's destination callsign begins with QX7T.
bool is_telemetry_destination(std::span<const std::uint8_t> frame);

}  // namespace ax25
