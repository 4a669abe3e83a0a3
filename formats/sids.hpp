#pragma once
// Frames shared with the SatNOGS network: the settings as given on the command line,
// and a frame as a SiDS server (SatNOGS DB) reads it, one form-encoded POST body.

#include "core/frame.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace formats {

inline constexpr std::string_view default_share_url = "https://db.satnogs.org/api/telemetry/";
inline constexpr std::size_t max_callsign_size = 45;

// A position to the 1e-5 degree SiDS writes, kept as whole units of that so that it
// is written back exactly as given.
struct location {
    std::int32_t latitude = 0;   // 1e-5 degrees, north positive
    std::int32_t longitude = 0;  // 1e-5 degrees, east positive
};

struct share_settings {
    std::uint32_t norad_id = 0;
    std::string callsign;
    location position;
    std::string url{default_share_url};
    std::string queue;    // the outbox; empty: beside the report
    std::string ca_file;  // empty: the system's authorities
    bool dry_run = false;
    bool replayed = false;  // frames from a replay are shared too
};

// Each parses one value of the command line into `out`: empty on success, else the
// console text that says what is wrong; `out` is untouched then.
std::string parse_norad_id(std::string_view text, std::uint32_t& out);
std::string parse_callsign(std::string_view text, std::string& out);
std::string parse_location(std::string_view text, location& out);
std::string parse_share_url(std::string_view text, std::string& out);

// 49.73145N, 8.95564E: five decimals and the hemisphere in upper case.
std::string latitude_text(std::int32_t latitude);
std::string longitude_text(std::int32_t longitude);

// 2026-12-15T10:21:33.560Z
std::string timestamp_text(core::received_time received);

// The whole frame in upper-case hex, no spaces.
void append_upper_hex(std::string& out, std::span<const std::uint8_t> bytes);

// application/x-www-form-urlencoded: letters, digits and -._* stay, a space is '+',
// every other byte %XX.
void append_form_value(std::string& out, std::string_view value);

// The POST body for one frame. `hex_frame` is the frame as append_upper_hex writes it.
// `norad_id` is the satellite's whose frame it is; without it, the settings' (QX7T's).
std::string form_body(const share_settings& settings, std::uint32_t norad_id, core::received_time received,
                      std::string_view hex_frame, std::string_view version);
std::string form_body(const share_settings& settings, core::received_time received, std::string_view hex_frame,
                      std::string_view version);

}  // namespace formats
