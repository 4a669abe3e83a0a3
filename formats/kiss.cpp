#include "formats/kiss.hpp"

#include "core/frame.hpp"

namespace formats::kiss {

std::optional<core::received_time> reader::time_of(std::span<const std::uint8_t, time_size> bytes) {
    std::uint64_t milliseconds = 0;
    for (const std::uint8_t byte : bytes) milliseconds = milliseconds << 8U | byte;
    if (milliseconds > static_cast<std::uint64_t>(latest_time.time_since_epoch().count())) return std::nullopt;
    return core::received_time{std::chrono::milliseconds{static_cast<std::int64_t>(milliseconds)}};
}

}  // namespace formats::kiss
