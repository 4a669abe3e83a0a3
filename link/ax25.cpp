#include "link/ax25.hpp"

#include <algorithm>
#include <array>

namespace ax25 {

namespace {

// QX7T as AX.25 address characters: ASCII shifted left by one.
constexpr std::array<std::uint8_t, 4> telemetry_destination{0xA2, 0xB0, 0x6E, 0xA8};

}  // namespace

bool is_telemetry_destination(std::span<const std::uint8_t> frame) {
    return frame.size() >= telemetry_destination.size() &&
           std::equal(telemetry_destination.begin(), telemetry_destination.end(), frame.begin());
}

}  // namespace ax25
