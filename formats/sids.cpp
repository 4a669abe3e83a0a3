#include "formats/sids.hpp"

#include "core/report.hpp"

#include <array>
#include <cstdlib>
#include <optional>

namespace formats {

namespace {

constexpr std::uint32_t max_norad_id = 999999999;
constexpr std::int64_t units_per_degree = 100000;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// Signed decimal degrees to 1e-5 degree units, rounded half away from zero; nothing
// for anything but [+-]digits[.digits] within `limit` degrees.
std::optional<std::int32_t> parse_degrees(std::string_view text, std::int64_t limit) {
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const auto point = text.find('.');
    const auto whole = text.substr(0, point);
    const auto fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    if (whole.empty() && fraction.empty()) return std::nullopt;
    if (whole.size() > 3) return std::nullopt;
    std::int64_t units = 0;
    for (const char c : whole) {
        if (c < '0' || c > '9') return std::nullopt;
        units = units * 10 + (c - '0');
    }
    std::int64_t scale = units_per_degree;
    units *= scale;
    bool round_up = false;
    for (std::size_t i = 0; i < fraction.size(); ++i) {
        const char c = fraction[i];
        if (c < '0' || c > '9') return std::nullopt;
        if (scale > 1) {
            scale /= 10;
            units += (c - '0') * scale;
        } else if (i == 5) {
            round_up = c >= '5';
        }
    }
    if (round_up) ++units;
    if (units > limit * units_per_degree) return std::nullopt;
    return static_cast<std::int32_t>(negative ? -units : units);
}

std::string degrees_text(std::int32_t units, char positive, char negative) {
    const bool south = units < 0;
    const auto magnitude = static_cast<std::uint32_t>(south ? -static_cast<std::int64_t>(units) : units);
    std::string text = std::to_string(magnitude / units_per_degree);
    const auto fraction = std::to_string(magnitude % units_per_degree + units_per_degree);
    text += '.';
    text.append(fraction, 1);  // the leading 1 keeps the zeros
    text += south ? negative : positive;
    return text;
}

}  // namespace

std::string parse_norad_id(std::string_view text, std::uint32_t& out) {
    const auto invalid = [text] {
        return "Invalid NORAD ID \"" + std::string(text) +
               "\": give the satellite's catalogue number in SatNOGS DB, a whole number from 1 to " +
               std::to_string(max_norad_id);
    };
    if (text.empty() || text.size() > 9) return invalid();
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return invalid();
        value = value * 10U + static_cast<std::uint32_t>(c - '0');
    }
    if (value == 0) return invalid();
    out = value;
    return {};
}

std::string parse_callsign(std::string_view text, std::string& out) {
    const auto invalid = [text] {
        return "Invalid callsign \"" + std::string(text) + "\": give the station's callsign, 1 to " +
               std::to_string(max_callsign_size) + " letters, digits or marks without spaces";
    };
    if (text.empty() || text.size() > max_callsign_size) return invalid();
    for (const char c : text)
        if (c <= ' ' || c > '~') return invalid();
    out = text;
    return {};
}

std::string parse_location(std::string_view text, location& out) {
    const auto comma = text.find(',');
    const auto latitude = comma == std::string_view::npos ? std::nullopt : parse_degrees(text.substr(0, comma), 90);
    const auto longitude = comma == std::string_view::npos ? std::nullopt : parse_degrees(text.substr(comma + 1), 180);
    if (!latitude || !longitude) {
        return "Invalid location \"" + std::string(text) +
               "\": give the station's latitude and longitude in signed decimal degrees, north and east "
               "positive, as 49.73145,8.95564 (latitude from -90 to 90, longitude from -180 to 180)";
    }
    out = {*latitude, *longitude};
    return {};
}

std::string parse_share_url(std::string_view text, std::string& out) {
    bool usable = false;
    for (const std::string_view scheme : {std::string_view("https://"), std::string_view("http://")}) {
        if (text.size() > scheme.size() && text.substr(0, scheme.size()) == scheme && text[scheme.size()] != '/')
            usable = true;
    }
    for (const char c : text)
        if (c <= ' ' || c > '~') usable = false;
    if (!usable) {
        return "Invalid share URL \"" + std::string(text) + "\": give an https:// address (http:// for a server " +
               "on the station's own network), as " + std::string(default_share_url);
    }
    out = text;
    return {};
}

std::string latitude_text(std::int32_t latitude) { return degrees_text(latitude, 'N', 'S'); }
std::string longitude_text(std::int32_t longitude) { return degrees_text(longitude, 'E', 'W'); }

std::string timestamp_text(core::received_time received) {
    std::string text;
    core::append_iso_time(text, received);
    return text;
}

void append_upper_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    constexpr std::string_view digits = "0123456789ABCDEF";
    out.reserve(out.size() + bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        out += digits[byte >> 4U];
        out += digits[byte & 0x0FU];
    }
}

void append_form_value(std::string& out, std::string_view value) {
    constexpr std::string_view digits = "0123456789ABCDEF";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '*') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += digits[byte >> 4U];
            out += digits[byte & 0x0FU];
        }
    }
}

std::string form_body(const share_settings& settings, core::received_time received, std::string_view hex_frame,
                      std::string_view version) {
    return form_body(settings, settings.norad_id, received, hex_frame, version);
}

std::string form_body(const share_settings& settings, std::uint32_t norad_id, core::received_time received,
                      std::string_view hex_frame, std::string_view version) {
    std::string body;
    body.reserve(hex_frame.size() + 200);
    const auto field = [&body](std::string_view name, std::string_view value) {
        if (!body.empty()) body += '&';
        body += name;
        body += '=';
        append_form_value(body, value);
    };
    field("noradID", std::to_string(norad_id));
    field("source", settings.callsign);
    field("timestamp", timestamp_text(received));
    field("frame", hex_frame);
    field("locator", "longLat");
    field("longitude", longitude_text(settings.position.longitude));
    field("latitude", latitude_text(settings.position.latitude));
    field("version", "decoder-" + std::string(version));
    return body;
}

}  // namespace formats
