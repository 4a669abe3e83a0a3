#pragma once
// The satellites the operator's file names besides QX7T, each with its description
// loaded: whose a frame is, and its values read in the one shape every output takes.

#include "core/decoded.hpp"
#include "core/selection.hpp"
#include "description/decode.hpp"
#include "description/ksy.hpp"
#include "formats/satellites.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace outputs {

struct described_satellite {
    formats::satellite settings;  // its name, NORAD ID, addresses, history and fields
    std::shared_ptr<const description::ksy> description;
};

// Read-only once made, so every thread may ask it.
class satellite_catalogue {
public:
    explicit satellite_catalogue(std::vector<described_satellite> satellites);

    [[nodiscard]] const std::vector<described_satellite>& satellites() const { return satellites_; }
    [[nodiscard]] bool empty() const { return satellites_.empty(); }

    // QX7T's whenever it is today, else the first named satellite whose addresses match.
    [[nodiscard]] core::owner owner(std::span<const std::uint8_t> ax25) const;

private:
    std::vector<described_satellite> satellites_;
    std::vector<core::satellite_addresses> addresses_;  // in the same order
};

// One thread's readers of every named satellite's frames: kept from frame to frame,
// so that a frame read after the first allocates nothing.
class satellite_readers {
public:
    explicit satellite_readers(const satellite_catalogue& catalogue);

    // The frame's values with satellite `index`'s description; `error` set when the
    // description cannot read it. Valid until the next call for that satellite.
    const core::decoded& decode(std::span<const std::uint8_t> ax25, std::size_t index);

    // Its :field names, in the description's order.
    [[nodiscard]] const std::vector<std::string>& names(std::size_t index) const { return readers_[index].names(); }

private:
    std::vector<description::frame_decoder> readers_;
    std::vector<core::decoded> values_;
};

}  // namespace outputs
