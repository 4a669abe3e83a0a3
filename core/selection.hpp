#pragma once
// Which received frames are telemetry: the one place that decides, for every source.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// True when the frame's destination callsign begins with QX7T.
bool is_telemetry_destination(std::span<const std::uint8_t> frame);

enum class selected : std::uint8_t {
    other,            // not from the telemetry source
    short_telemetry,  // from it, but too short to hold the block
    telemetry,
};

selected select(std::span<const std::uint8_t> frame);

// An AX.25 address as text: up to six callsign characters, padding dropped, and its SSID.
struct ax25_address {
    std::array<char, 6> letters{};
    std::size_t size = 0;
    std::uint8_t ssid = 0;
    [[nodiscard]] std::string_view callsign() const { return {letters.data(), size}; }
};

// The frame's destination (0) or source (1); nothing when the frame is too short.
std::optional<ax25_address> address_at(std::span<const std::uint8_t> frame, std::size_t index);

// What selects a satellite's frames by one address: a prefix of its callsign ("EU1"
// takes EU10S and EU1XX), or with an SSID ("EU10S-1") that callsign and SSID alone.
struct address_prefix {
    std::string callsign;
    std::optional<std::uint8_t> ssid;
};

// "EU10S", "eu10s" or "EU10S-15" as a prefix; nothing for anything else (no more than
// six letters and digits, an SSID from 0 to 15).
std::optional<address_prefix> parse_address_prefix(std::string_view text);

bool matches(const address_prefix& prefix, const ax25_address& address);
// True when some address matches both.
bool overlap(const address_prefix& a, const address_prefix& b);

// A satellite's frames: from a source its `sources` name and, where it gives
// destinations, to one of those.
struct satellite_addresses {
    std::vector<address_prefix> sources;
    std::vector<address_prefix> destinations;  // none: any destination
};

// True when some frame would be both satellites'.
bool overlap(const satellite_addresses& a, const satellite_addresses& b);

// Whose a frame is: QX7T's whenever select() calls it telemetry (short or not), else
// the first named satellite whose addresses match it, else nobody's.
struct owner {
    enum class kind : std::uint8_t { nobody, qx7t, satellite };
    kind is = kind::nobody;
    std::size_t satellite = 0;  // the index in the list, for kind::satellite
};

owner owner_of(std::span<const std::uint8_t> frame, std::span<const satellite_addresses> satellites);

}  // namespace core
