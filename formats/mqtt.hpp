#pragma once
// What goes to an MQTT broker: the broker's URL, the topics, each frame's message,
// the newest values and Home Assistant's discovery configs, QX7T's and each described
// satellite's. Pure code: text in, text out.

#include "core/decoded.hpp"
#include "core/frame.hpp"
#include "core/report.hpp"
#include "formats/channels.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace formats {

inline constexpr std::uint16_t mqtt_port = 1883;
inline constexpr std::uint16_t mqtts_port = 8883;

struct mqtt_url {
    bool tls = false;  // mqtts://
    std::string user;  // empty: no user name
    std::optional<std::string> password;
    std::string host;
    std::uint16_t port = mqtt_port;
};

// mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://…; the console line for a URL that
// cannot be used, or empty. User and password may be percent-encoded.
std::string parse_mqtt_url(std::string_view text, mqtt_url& url);

// What makes `prefix` unusable as the start of topics that are published to (a
// wildcard, an empty level, NUL), or empty.
std::string topic_fault(std::string_view prefix);

// "qx7t/HOST", the host name in lower case.
std::string default_topic_prefix(std::string_view host_name);
// The start of the station's MQTT client id: "qx7t_" and the host name in lower case,
// anything but letters, digits, '-' and '_' made '_'.
std::string device_id(std::string_view host_name);

// The station's part of Home Assistant's ids (unique_id, the config topic, the
// device): "qx7t_HOST" for the default prefix qx7t/HOST, else every character of the
// prefix but letters, digits, '-' and '_' made '_', and a hash of the prefix.
std::string discovery_id(std::string_view topic_prefix);

// Eight hex digits of FNV-1a over `text`: the same on every system and at every start.
std::string short_hash(std::string_view text);

struct mqtt_text {
    std::string topic;
    std::string payload;
};

// The frame's message on PREFIX/frame: its outbox number, time, station, whole frame
// in upper-case hex and the 43 values of `data`.
std::string format_frame_message(std::uint64_t id, std::optional<core::received_time> received, std::string_view station,
                                 std::string_view hex, core::block data);

// The newest value of each report line, on PREFIX/values/KEY: a number in the
// report's unit, a time in ISO 8601 UTC, a status bit "true" or "false".
std::vector<mqtt_text> value_messages(std::string_view prefix, core::block data);

struct discovery_station {
    std::string discovery_prefix = "homeassistant";
    std::string topic_prefix;
    std::string host_name;  // not in the ids: the topic prefix keys them
    std::string station;  // the callsign or the host name
    std::string version;  // this program's
};

// One retained config per report line, names the operator's where `names` has them.
std::vector<mqtt_text> discovery_messages(const discovery_station& station, const channels& names);

// ---- Any satellite's frame, QX7T's or a described one's (core::decoded)

// PREFIX/NAME: where a described satellite's frame messages and values go. Its name
// is a topic level as it stands (formats::name_fault).
std::string satellite_topic_prefix(std::string_view prefix, std::string_view satellite);

// A value's level in PREFIX/values/LEVEL: its name, unless it holds what no topic
// level may ('/', '+', '#', NUL), which become '_' with a hash of the name after.
std::string value_topic_level(std::string_view name);

// The frame's message: its outbox number, time, station, a described satellite's
// name (QX7T's message keeps the fields it always had and no more), the frame in
// upper-case hex and every value the frame holds: numbers as JSON numbers (null
// where none is finite), texts as strings, booleans, times as ISO 8601 UTC strings.
// A frame the description could not read has no values and its "error".
void append_frame_message(std::string& out, std::uint64_t id, std::optional<core::received_time> received,
                          std::string_view station, std::string_view hex, const core::decoded& values);

// The newest value of each value the frame holds, on TOPIC_PREFIX/values/LEVEL, as
// QX7T's are: a number's text, a time in ISO 8601 UTC, "true" or "false", a text as
// it is. None for a frame that could not be read, nor for a number that is not finite.
void append_value_messages(std::string_view topic_prefix, const core::decoded& values, std::vector<mqtt_text>& out);

// What a value's retained message says, as append_value_messages writes it; false
// when it has none to say.
bool value_payload(const core::decoded& values, const core::decoded_value& value, std::string& out);

// A described satellite's Home Assistant device beside the station's QX7T one.
struct discovery_satellite {
    std::string_view name;  // the satellites file's: its topic level
    std::uint32_t norad = 0;
};

// The device's id: the station's (discovery_id), the satellite's name in lower case
// with '-' and '.' made '_', and a hash of the station's prefix and the name, so that
// no two satellites, nor two stations, share one. Letters, digits and '_' only, as
// Home Assistant's entity ids take them.
std::string satellite_device_id(std::string_view topic_prefix, std::string_view satellite);

// A value's part of its unique_id: its name in lower case, anything but letters,
// digits and '_' made '_' (a hash of the name after, when that changed it).
std::string value_id(std::string_view name);

// Where a value's retained config lies: under binary_sensor/ for a boolean, else
// sensor/.
std::string satellite_config_topic(const discovery_station& station, const discovery_satellite& satellite,
                                   std::string_view value, bool binary);

// The retained config of one value of a described satellite, of the kind, name and
// unit it has in `value`; `shown` is the operator's name for it, empty for its own. A
// unit Home Assistant knows gives its device class (V, mV: voltage; A, mA: current;
// deg C, K: temperature; s, ms: duration; W: power; Hz: frequency; dBm: signal).
mqtt_text satellite_value_config(const discovery_station& station, const discovery_satellite& satellite,
                                 const core::decoded_value& value, std::string_view shown);

}  // namespace formats
