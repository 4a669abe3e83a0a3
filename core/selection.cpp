/*
 * Decides whose a received frame is from its address bytes. QX7T is tested first, then the
 * satellites' address lists in their given order, with address_at() unpacking the addresses and
 * matches() comparing them. parse_address_prefix() builds the prefixes from text, and the
 * overlap() functions compare prefixes without a frame, to tell whether two satellites could claim
 * the same one.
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
    // The size is tested first, so the comparison cannot read past a short frame. Only four
    // characters count: whatever follows them, SSID included, is ignored.
    return frame.size() >= telemetry_destination.size() &&
           std::equal(telemetry_destination.begin(), telemetry_destination.end(), frame.begin());
}

selected select(std::span<const std::uint8_t> frame) {
    if (!is_telemetry_destination(frame)) return selected::other;
    return frame.size() < min_frame_size ? selected::short_telemetry : selected::telemetry;
}

std::optional<ax25_address> address_at(std::span<const std::uint8_t> frame, std::size_t index) {
    constexpr std::size_t address_size = 7;
    // Each address takes 7 bytes, so the source needs a frame of at least 14.
    if (index > 1 || frame.size() < (index + 1) * address_size) return std::nullopt;
    const auto field = frame.subspan(index * address_size, address_size);
    ax25_address out;
    for (std::size_t i = 0; i < out.letters.size(); ++i) {
        // Undoes the shift by one: 0xA2 becomes 0x51, 'Q'.
        const auto letter = static_cast<char>(field[i] >> 1U);
        if (letter == ' ') break;  // padding, to the end
        out.letters.at(out.size++) = letter;
    }
    // The SSID sits in bits 1 to 4: 0x62 gives 0x31, masked to 1.
    out.ssid = static_cast<std::uint8_t>((field[6] >> 1U) & 0x0FU);
    return out;
}

std::optional<address_prefix> parse_address_prefix(std::string_view text) {
    address_prefix out;
    const auto dash = text.find('-');
    const std::string_view letters = text.substr(0, dash);
    if (letters.empty() || letters.size() > 6) return std::nullopt;
    for (const char c : letters) {
        if (c >= 'a' && c <= 'z') {
            out.callsign += static_cast<char>(c - 'a' + 'A');
        } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out.callsign += c;
        } else {
            return std::nullopt;
        }
    }
    if (dash == std::string_view::npos) return out;
    const std::string_view ssid = text.substr(dash + 1);
    // Refusing "01" leaves one spelling for each SSID, and two digits cannot overflow `number`.
    if (ssid.empty() || ssid.size() > 2 || (ssid.size() == 2 && ssid.front() == '0')) return std::nullopt;
    unsigned number = 0;
    for (const char c : ssid) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number > 15) return std::nullopt;
    out.ssid = static_cast<std::uint8_t>(number);
    return out;
}

bool matches(const address_prefix& prefix, const ax25_address& address) {
    // With an SSID the callsign must match whole: "EU10S-1" does not take EU10SX-1.
    if (prefix.ssid) return address.callsign() == prefix.callsign && address.ssid == *prefix.ssid;
    return address.callsign().starts_with(prefix.callsign);
}

bool overlap(const address_prefix& a, const address_prefix& b) {
    if (a.ssid && b.ssid) return a.callsign == b.callsign && *a.ssid == *b.ssid;
    // `a` names one full callsign here, so `b` must be its beginning: "EU10S-1" overlaps "EU1",
    // but "EU1-1" does not overlap "EU10S".
    if (a.ssid) return a.callsign.starts_with(b.callsign);
    if (b.ssid) return b.callsign.starts_with(a.callsign);
    return a.callsign.starts_with(b.callsign) || b.callsign.starts_with(a.callsign);
}

namespace {

// No list stands for every address.
bool lists_overlap(const std::vector<address_prefix>& a, const std::vector<address_prefix>& b) {
    if (a.empty() || b.empty()) return true;
    return std::any_of(a.begin(), a.end(), [&b](const address_prefix& one) {
        return std::any_of(b.begin(), b.end(), [&one](const address_prefix& other) { return overlap(one, other); });
    });
}

bool any_matches(const std::vector<address_prefix>& prefixes, const ax25_address& address) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&address](const address_prefix& prefix) { return matches(prefix, address); });
}

}  // namespace

bool overlap(const satellite_addresses& a, const satellite_addresses& b) {
    // Empty sources match nothing in owner_of(), so they are ruled out before lists_overlap(),
    // which takes an empty list as every address.
    return !a.sources.empty() && !b.sources.empty() && lists_overlap(a.sources, b.sources) &&
           lists_overlap(a.destinations, b.destinations);
}

owner owner_of(std::span<const std::uint8_t> frame, std::span<const satellite_addresses> satellites) {
    if (select(frame) != selected::other) return {owner::kind::qx7t, 0};
    const auto source = address_at(frame, 1);
    if (!source) return {};
    // Present whenever the source is, as it lies before it in the frame; hence the unchecked
    // dereference below.
    const auto destination = address_at(frame, 0);
    for (std::size_t i = 0; i < satellites.size(); ++i) {
        const auto& satellite = satellites[i];
        if (!any_matches(satellite.sources, *source)) continue;
        if (!satellite.destinations.empty() && !any_matches(satellite.destinations, *destination)) continue;
        // The first match wins, so list order decides between overlapping satellites.
        return {owner::kind::satellite, i};
    }
    return {};
}

}  // namespace core
