#include "formats/agw.hpp"

#include "core/selection.hpp"

namespace formats::agw {

namespace {

constexpr std::size_t data_kind_offset = 4;
// The data of a raw-frame message starts with one byte ahead of the AX.25 frame.
constexpr std::size_t frame_offset = header_size + 1;

}  // namespace

std::array<std::uint8_t, header_size> monitoring_request() {
    std::array<std::uint8_t, header_size> request{};
    request[data_kind_offset] = 'k';
    return request;
}

std::size_t message_size(std::span<const std::uint8_t> stream) {
    if (stream.size() < header_size) return 0;
    const auto* length = stream.data() + data_length_offset;
    const std::uint32_t data = static_cast<std::uint32_t>(length[0]) |
                               static_cast<std::uint32_t>(length[1]) << 8U |
                               static_cast<std::uint32_t>(length[2]) << 16U |
                               static_cast<std::uint32_t>(length[3]) << 24U;
    if (data > max_data_length) return max_message_size + 1;
    return header_size + data;
}

std::span<const std::uint8_t> ax25_frame(std::span<const std::uint8_t> message) {
    if (message.size() <= frame_offset) return {};
    return message.subspan(frame_offset);
}

}  // namespace formats::agw
