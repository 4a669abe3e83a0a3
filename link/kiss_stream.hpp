#pragma once

#include "link/kiss.hpp"
#include "link/stream_protocol.hpp"

#include <array>

namespace kiss {

// KISS over TCP: nothing to ask for, every data frame on any port, dated by
// gr-satellites' time frames where they come. A broken frame never costs the
// connection: it is dropped, and each kind of fault is said once.
class stream final : public station::stream_protocol {
public:
    [[nodiscard]] std::span<const std::uint8_t> greeting() const override { return {}; }
    void restart() override { reader_ = reader(); }
    station::fed_bytes feed(std::span<const std::uint8_t> bytes, station::frame_sink& sink) override;

private:
    reader reader_;
    std::array<bool, 3> said_{};  // by fault
};

}  // namespace kiss
