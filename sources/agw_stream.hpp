#pragma once

#include "formats/agw.hpp"
#include "sources/stream_protocol.hpp"

namespace sources {

// The AGWPE interface as a monitoring client: one raw-frame request on each
// connection, then every raw frame whose destination is the telemetry source.
class agw_stream final : public stream_protocol {
public:
    [[nodiscard]] std::span<const std::uint8_t> greeting() const override { return request_; }
    void restart() override { messages_ = formats::agw::framer(); }
    fed_bytes feed(std::span<const std::uint8_t> bytes, frame_sink& sink) override;
    // A KISS frame begins with FEND: the station likely gave its KISS port.
    [[nodiscard]] std::string hint(std::uint8_t first_byte) const override {
        return first_byte == 0xC0 ? "this looks like a KISS port: try --kiss" : "";
    }

private:
    // 'k' toggles monitoring per connection, so this goes out exactly once on each.
    std::array<std::uint8_t, formats::agw::header_size> request_ = formats::agw::monitoring_request();
    formats::agw::framer messages_;
};

}  // namespace sources
