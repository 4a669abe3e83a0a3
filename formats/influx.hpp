#pragma once
// Telemetry frames as InfluxDB points, in the shape of SatNOGS' dashboards: one point
// a frame, the measurement the NORAD ID (or "qx7t"), tags that say whose it is, one
// field for each of the 43 values under its program name, and the reception time in
// milliseconds.
//
//     qx7t,satellite=QX7T,station=n0call,decoder=qx7t,source=decoder voltage_1=3.3,…,time_1=1796725293i,…,status_bit_24=true 1796725293560

#include "core/frame.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace formats {

struct influx_settings {
    std::string url;  // the write endpoint with precision=ms in its query
    std::string measurement = "qx7t";
    std::string station;  // the station tag: a callsign or the host name
    std::string token;    // sent as "Token …"; empty: none
    std::string queue;    // the outbox; empty: influx.outbox
    std::string ca_file;  // a certificate authority trusted besides the system's
};

// A write URL for InfluxDB 1.x (…/write?db=NAME) or 2.x and 3.x
// (…/api/v2/write?org=O&bucket=B) into `out`, with precision=ms added: empty on
// success, else the console text that says what is wrong.
std::string parse_influx_url(std::string_view text, std::string& out);

// The write URL as the console shows it: a 1.x password (p=…) in its query masked.
std::string shown_influx_url(std::string_view url);

// A token for the Authorization header: printable, no spaces at its ends.
std::string check_influx_token(std::string_view token);

// The point for `frame` (a whole AX.25 frame holding the block), one line with its end.
void append_influx_point(std::string& out, const influx_settings& settings, std::span<const std::uint8_t> frame,
                         core::received_time received);

}  // namespace formats
