#pragma once

#include "formats/kiss.hpp"
#include "sources/stream_protocol.hpp"

#include <array>

namespace sources {

// KISS over TCP: nothing to ask for, every data frame on any port, dated by
// gr-satellites' time frames where they come. A broken frame never costs the
// connection: it is dropped, and each kind of fault is said once.
class kiss_stream final : public stream_protocol {
public:
    [[nodiscard]] std::span<const std::uint8_t> greeting() const override { return {}; }
    void restart() override { reader_ = formats::kiss::reader(); }
    fed_bytes feed(std::span<const std::uint8_t> bytes, frame_sink& sink) override;

private:
    formats::kiss::reader reader_;
    std::array<bool, 3> said_{};  // by fault
};

}  // namespace sources
