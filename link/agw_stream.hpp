#pragma once

#include "link/agw.hpp"
#include "link/stream_protocol.hpp"

namespace agw {

// The AGWPE interface as a monitoring client: one raw-frame request on each
// connection, then every raw frame whose destination is the telemetry source.
class stream final : public station::stream_protocol {
public:
    [[nodiscard]] std::span<const std::uint8_t> greeting() const override { return request_; }
    void restart() override { messages_ = framer(); }
    station::fed_bytes feed(std::span<const std::uint8_t> bytes, station::frame_sink& sink) override;

private:
    // 'k' toggles monitoring per connection, so this goes out exactly once on each.
    std::array<std::uint8_t, header_size> request_ = monitoring_request();
    framer messages_;
};

}  // namespace agw
