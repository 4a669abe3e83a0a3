#pragma once
// Decoded frames as InfluxDB points, in the shape SatNOGS DB writes and its dashboards
// query: one point a frame, the measurement the NORAD ID (QX7T's: "qx7t" unless it is
// shared), tags that say whose it is, one field for each value under its name for
// programs (QX7T's 43, a description's :field names), and the reception time in
// milliseconds.
//
//     qx7t,satellite=QX7T,station=n0call,decoder=qx7t,source=decoder voltage_1=3.3,…,time_1=1796725293i,…,status_bit_24=true 1796725293560
//     43666,satellite=CUBEBEL-1,station=n0call,decoder=cubebel1,source=decoder batt_voltage=3.9,mode="nominal",heater_on=false 1796725293560

#include "core/decoded.hpp"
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

// Whose a point is, as SatNOGS DB names its points.
struct influx_series {
    std::string_view measurement;  // the NORAD ID; QX7T's: the settings'
    std::string_view satellite;    // "QX7T", a satellites file's name
    std::string_view decoder;      // "qx7t", a description's name (influx_decoder_name)
};

// The decoder tag SatNOGS DB gives a description's points: its file's name without
// the folder and ".ksy", in lower case ("cubebel1" for descriptions/CubeBel1.ksy).
std::string influx_decoder_name(std::string_view description_path);

// The point for `values`, one line with its end: numbers as floats, booleans as
// booleans, text as strings and times as integers (Unix seconds); a value the frame
// does not hold, or a number InfluxDB cannot take (NaN, infinite), is left out.
// Nothing when the description could not read the frame, or it holds no value.
void append_influx_point(std::string& out, const influx_settings& settings, const influx_series& series,
                         const core::decoded& values, core::received_time received);

// QX7T's point for `frame` (a whole AX.25 frame holding the block), its values
// decoded into `scratch`; nothing for a frame too short.
void append_influx_point(std::string& out, const influx_settings& settings, std::span<const std::uint8_t> frame,
                         core::received_time received, core::decoded& scratch);
void append_influx_point(std::string& out, const influx_settings& settings, std::span<const std::uint8_t> frame,
                         core::received_time received);

}  // namespace formats
