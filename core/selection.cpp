/*
 * Sorts a received frame by its first four bytes and then by its length, so that a telemetry
 * result guarantees a whole block at block_offset.
 */
#include "core/selection.hpp"

#include "core/report.hpp"

#include <algorithm>
#include <array>

namespace core {

namespace {

// QX7T as AX.25 address characters: ASCII shifted left by one.
constexpr std::array<std::uint8_t, 4> telemetry_destination{0xA2, 0xB0, 0x6E, 0xA8};

}  // namespace

bool is_telemetry_destination(std::span<const std::uint8_t> frame) {
    return frame.size() >= telemetry_destination.size() &&
           std::equal(telemetry_destination.begin(), telemetry_destination.end(), frame.begin());
}

selected select(std::span<const std::uint8_t> frame) {
    if (!is_telemetry_destination(frame)) return selected::other;
    // The limit is 24 + 66 = 90 bytes: 89 give short_telemetry, 90 give telemetry.
    return frame.size() < min_frame_size ? selected::short_telemetry : selected::telemetry;
}

}  // namespace core
