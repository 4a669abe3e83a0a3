#pragma once
// What goes to an MQTT broker: the broker's URL, the topics, each frame's message,
// the newest values and Home Assistant's discovery configs. Pure code: text in, text
// out.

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

}  // namespace formats
