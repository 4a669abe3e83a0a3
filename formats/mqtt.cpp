/*
 * Turns a station's decoded telemetry into MQTT topics and payloads, and checks the broker URL and
 * topic prefix given for them. A raw block is decoded once; its values then go out either as one
 * JSON frame message or as one plain payload per value topic. Home Assistant's discovery configs
 * are built apart from the values, so both sides have to form the same "/values/" topics and the
 * same "true" and "false". Ids are derived from the topic prefix, with a hash added where cleaning
 * the text could make two of them alike. Nothing here connects or sends, and no state is kept
 * between calls.
 */
#include "formats/mqtt.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>

namespace formats {

namespace {

using json = nlohmann::ordered_json;

// Gives 0 to 15, or -1 for any other character; percent_decoded relies on the negative value to
// tell a broken escape.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A user name or password as written in the URL, "%40" standing for '@'.
bool percent_decoded(std::string_view text, std::string& out) {
    // On failure `out` keeps what was decoded before the broken escape, so a caller has to look at
    // the result first.
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits have to lie inside the text: "%4" at the end is refused here, before text[i
        // + 2] is read.
        if (i + 2 >= text.size()) return false;
        const int high = hex_digit(text[i + 1]);
        const int low = hex_digit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        // For "%40" this is 4 * 16 + 0 = 64, the code of '@'.
        out += static_cast<char>(high * 16 + low);
        // Passes the two digits; the loop's own step passes the '%'.
        i += 2;
    }
    return true;
}

// ASCII only and independent of the locale, so the bytes of a UTF-8 character stay as they are and
// ids don't change with the machine's settings.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// The generic name without its unit, which Home Assistant shows beside the value.
std::string name_without_unit(std::string name) {
    // Cuts only when the name also ends with ')', so a bracket in the middle of a name stays.
    if (const auto open = name.find(" ("); open != std::string::npos && name.ends_with(')')) name.resize(open);
    return name;
}

// The unit in a numeric heading, "V" of "voltage 1 (V)".
std::string_view heading_unit(std::string_view heading) {
    const auto open = heading.find(" (");
    if (open == std::string_view::npos || !heading.ends_with(')')) return {};
    // The 3 is " (" and the closing ')'. "voltage 1 (V)" has 13 characters and `open` is 9, so one
    // character is taken from position 11: "V".
    return heading.substr(open + 2, heading.size() - open - 3);
}

// Both are views: they point into the static table or into the unit text the caller gave, which
// has to outlive this. An empty view means that the config leaves the field out.
struct sensor_kind {
    std::string_view unit;
    std::string_view device_class;
};

// "°C" in UTF-8, as Home Assistant writes it.
constexpr std::string_view celsius = "\xC2\xB0\x43";

// The units whose device class is plain, as Home Assistant writes them.
sensor_kind kind_of_unit(std::string_view unit) {
    struct known {
        std::string_view given;
        sensor_kind kind;
    };
    static constexpr std::array<known, 14> table{{
        {"V", {"V", "voltage"}},
        {"mV", {"mV", "voltage"}},
        {"A", {"A", "current"}},
        {"mA", {"mA", "current"}},
        {"deg C", {celsius, "temperature"}},
        {celsius, {celsius, "temperature"}},
        {"K", {"K", "temperature"}},
        {"s", {"s", "duration"}},
        {"ms", {"ms", "duration"}},
        {"W", {"W", "power"}},
        {"Hz", {"Hz", "frequency"}},
        {"kHz", {"kHz", "frequency"}},
        {"MHz", {"MHz", "frequency"}},
        {"dBm", {"dBm", "signal_strength"}},
    }};
    for (const auto& row : table)
        if (row.given == unit) return row.kind;
    // A unit outside the table is still shown, but without a device class, as Home Assistant
    // checks a class against the units it knows for it.
    return {unit, {}};
}

// `index` has to be below core::numeric_values; discovery_messages calls this for numeric lines
// only.
sensor_kind kind_of(std::size_t index) {
    // A time has no unit: its payload is a written date, not a number.
    if (core::numeric_is_utc(index)) return {{}, "timestamp"};
    return kind_of_unit(heading_unit(core::numeric_name(index)));
}

bool plain_id(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Letters, digits and single '_' between them, as Home Assistant's entity ids are.
std::string slug(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const char l = lower(c);
        // '_' itself counts as a separator here, so that a run of separators becomes one '_' and
        // leading ones vanish: "Batt. Voltage-1" gives "batt_voltage_1". A text without ASCII
        // letters or digits gives an empty slug.
        if (l != '_' && plain_id(l)) {
            out += l;
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    if (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

// "2026-12-15T06:00:00Z": a time value as QX7T's frame message has always written it.
void append_utc(std::string& out, std::chrono::sys_seconds time) {
    // floor, not a truncating cast: for a time before 1970 it still gives the day that holds it,
    // so the time of day is never negative.
    const auto days = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date{days};
    const std::chrono::hh_mm_ss clock{time - days};
    // Writes exactly two digits, with a leading zero, and holds for 0 to 99 only. That is why the
    // year goes in two halves, 2026 as 20 and 26, which works for years 0 to 9999.
    const auto two = [&out](unsigned value) {
        out += static_cast<char>('0' + value / 10);
        out += static_cast<char>('0' + value % 10);
    };
    const auto year = static_cast<unsigned>(static_cast<int>(date.year()));
    two(year / 100);
    two(year % 100);
    out += '-';
    two(static_cast<unsigned>(date.month()));
    out += '-';
    two(static_cast<unsigned>(date.day()));
    out += 'T';
    two(static_cast<unsigned>(clock.hours().count()));
    out += ':';
    two(static_cast<unsigned>(clock.minutes().count()));
    out += ':';
    two(static_cast<unsigned>(clock.seconds().count()));
    out += 'Z';
}

// A number's text is JSON's unless it is no finite number ("nan", "inf").
bool finite_text(std::string_view text) { return !text.empty() && text.find_first_of("ni") == std::string_view::npos; }

void append_json_string(std::string& out, std::string_view text) {
    // dump adds the quotes and escapes. The `replace` handler puts U+FFFD for invalid UTF-8, where
    // the default handler would throw.
    out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Returns an empty string on success, else the message to show. `url` is filled step by step, so
// after a failure it may hold some of the parts and is not to be used.
std::string parse_mqtt_url(std::string_view text, mqtt_url& url) {
    const std::string given(text);
    const auto invalid = [&given](std::string_view why) {
        return "Invalid MQTT URL \"" + given + "\" for --mqtt: " + std::string(why);
    };
    url = {};
    if (text.starts_with("mqtt://")) {
        text.remove_prefix(7);
    } else if (text.starts_with("mqtts://")) {
        text.remove_prefix(8);
        url.tls = true;
        url.port = mqtts_port;
    } else {
        return invalid("give mqtt://[USER[:PASSWORD]@]HOST[:PORT] or mqtts://...");
    }
    if (text.ends_with('/')) text.remove_suffix(1);  // the root path is no topic
    // Runs before the credentials are split off, so '/', '?' and '#' in a user name or password
    // have to be written as "%2F", "%3F" and "%23".
    if (text.find_first_of("/?#") != std::string_view::npos) return invalid("it takes no path: the topics come from --mqtt-topic");
    // The last '@' ends the credentials and the first ':' inside them ends the user name, so a
    // password may hold both characters unescaped. In a user name ':' has to be "%3A".
    if (const auto at = text.rfind('@'); at != std::string_view::npos) {
        const auto credentials = text.substr(0, at);
        text.remove_prefix(at + 1);
        const auto colon = credentials.find(':');
        if (!percent_decoded(credentials.substr(0, colon), url.user)) return invalid("a broken %-escape in the user name");
        if (url.user.empty()) return invalid("the user name before '@' is empty");
        // "user@host" leaves the password at its default, while "user:@host" assigns an empty one.
        if (colon != std::string_view::npos) {
            std::string password;
            if (!percent_decoded(credentials.substr(colon + 1), password)) return invalid("a broken %-escape in the password");
            url.password = std::move(password);
        }
    }
    std::string_view host = text;
    std::string_view port;
    // An IPv6 address has colons of its own, so only the brackets tell where the port begins.
    // "[::1]:1883" gives the host "::1", without brackets, and the port "1883".
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return invalid("an IPv6 address without its ']'");
        host = text.substr(1, close - 1);
        const auto rest = text.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return invalid("text after the IPv6 address");
        if (!rest.empty()) port = rest.substr(1);
        if (rest == ":") return invalid("the port after ':' is empty");
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) return invalid("the port after ':' is empty");
    }
    if (host.empty()) return invalid("no host");
    // ':' is allowed for the IPv6 addresses taken out of their brackets. Escapes are not decoded
    // in a host, so '%' is refused.
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_' || c == ':';
        if (!ok) return invalid("the host has a character no host name has");
    }
    url.host = host;
    // Without a port, url.port keeps the default that the scheme set above.
    if (!port.empty()) {
        std::uint32_t value = 0;
        for (const char c : port) {
            if (c < '0' || c > '9') return invalid("the port is no number");
            value = value * 10U + static_cast<std::uint32_t>(c - '0');
            // Checked after each digit, not at the end: `value` then never goes beyond 655359, so
            // a long row of digits can't wrap round to a valid port.
            if (value > 65535U) return invalid("the port is above 65535");
        }
        if (value == 0) return invalid("port 0 takes no connection");
        url.port = static_cast<std::uint16_t>(value);
    }
    return {};
}

// Returns why the prefix can't be used, as the end of a sentence, or an empty string if it can.
// The empty case has to come first, as front() and back() need a character.
std::string topic_fault(std::string_view prefix) {
    if (prefix.empty()) return "it is empty";
    if (prefix.size() > 1024) return "it is longer than 1024 bytes";
    if (prefix.find('\0') != std::string_view::npos) return "it holds a NUL";
    if (prefix.find_first_of("+#") != std::string_view::npos) return "'+' and '#' are wildcards, for subscribing only";
    if (prefix.front() == '/' || prefix.back() == '/' || prefix.find("//") != std::string_view::npos)
        return "a level between two '/' is empty";
    // The broker's own ($SYS/…): it takes the connection, then refuses every message.
    if (prefix.front() == '$') return "topics that begin with '$' are the broker's own";
    return {};
}

// This form, "qx7t/" and one level, is what discovery_id recognizes and turns into an id without a
// hash, provided that the host name is plain.
std::string default_topic_prefix(std::string_view host_name) { return "qx7t/" + lowered(host_name); }

// Replaces character by character, without a hash: "My PC" gives "qx7t_my_pc", and so does
// "my_pc".
std::string device_id(std::string_view host_name) {
    std::string id = "qx7t_";
    for (const char c : host_name) {
        const char l = lower(c);
        id += (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '_' ? l : '_';
    }
    return id;
}

// Entity and device ids are built on this, so another result for the same prefix would make Home
// Assistant see new devices. "qx7t/pi-4" gives "qx7t_pi-4"; "home/roof" gives "qx7t_home_roof_"
// and eight hex digits.
std::string discovery_id(std::string_view topic_prefix) {
    constexpr std::string_view ours = "qx7t/";
    const auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; };
    // A default prefix, qx7t/HOST: the ids that stations had before other prefixes had
    // their own.
    if (topic_prefix.starts_with(ours) && topic_prefix.size() > ours.size()) {
        const auto level = topic_prefix.substr(ours.size());
        // `plain` takes no capitals and no '/', so "qx7t/Pi" and "qx7t/a/b" go on to the hashed
        // form and can't take the id of "qx7t/pi".
        if (std::all_of(level.begin(), level.end(), plain)) return "qx7t_" + std::string(level);
    }
    std::string id = "qx7t_";
    for (const char c : topic_prefix) {
        const char l = lower(c);
        id += plain(l) ? l : '_';
    }
    // Two prefixes alike once their other characters are '_', or in another case, are
    // still two stations.
    id += '_';
    id += short_hash(topic_prefix);
    return id;
}

// 32-bit FNV-1a, written as eight lowercase hex digits with leading zeros. It tells similar names
// apart and is no protection against deliberate collisions. Ids and topics contain it, so its
// result has to stay the same from run to run and on each platform.
std::string short_hash(std::string_view text) {
    std::uint32_t hash = 2166136261U;
    for (const char c : text) {
        // The cast matters where char is signed: a byte above 127 would otherwise be sign-extended
        // and change the upper 24 bits too.
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 16777619U;
    }
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    // Highest four bits first, from shift 28 down to 0, which makes eight digits.
    for (int shift = 28; shift >= 0; shift -= 4) out += digits[(hash >> static_cast<unsigned>(shift)) & 0xFU];
    return out;
}

std::string format_frame_message(std::uint64_t id, std::optional<core::received_time> received, std::string_view station,
                                 std::string_view hex, core::block data) {
    core::decoded values;
    core::decode_block(data, values);
    std::string out;
    append_frame_message(out, id, received, station, hex, values);
    return out;
}

std::vector<mqtt_text> value_messages(std::string_view prefix, core::block data) {
    core::decoded values;
    core::decode_block(data, values);
    std::vector<mqtt_text> messages;
    messages.reserve(core::report_lines);
    append_value_messages(prefix, values, messages);
    return messages;
}

// The satellite's name is joined unchanged. Publishing and satellite_value_config both need this
// same prefix, or the entities would listen to topics that get no values.
std::string satellite_topic_prefix(std::string_view prefix, std::string_view satellite) {
    std::string out(prefix);
    out += '/';
    out += satellite;
    return out;
}

std::string value_topic_level(std::string_view name) {
    // The length 4 is needed: without it the view would end before the NUL, and a name holding one
    // would pass as it is.
    if (!name.empty() && name.find_first_of(std::string_view("/+#\0", 4)) == std::string_view::npos)
        return std::string(name);
    // "a/b" becomes "a_b_" and its hash, while a real "a_b" stays "a_b". An empty name becomes '_'
    // and the hash, so the level is not empty.
    std::string out(name);
    for (char& c : out)
        if (c == '/' || c == '+' || c == '#' || c == '\0') c = '_';
    // Two names alike once '_' stands for those are still two topics.
    out += '_';
    out += short_hash(name);
    return out;
}

// Appends to `out` without clearing it. `hex` is written between quotes without escaping, so it
// has to be hex digits only.
void append_frame_message(std::string& out, std::uint64_t id, std::optional<core::received_time> received,
                          std::string_view station, std::string_view hex, const core::decoded& values) {
    out += "{\"id\": ";
    out += std::to_string(id);
    out += ", \"time\": ";
    if (received) {
        out += '"';
        core::append_iso_time(out, *received);
        out += '"';
    } else {
        out += "null";
    }
    // The station and the frame are JSON strings: whatever bytes a host name holds.
    out += R"(, "station": )";
    append_json_string(out, station);
    // QX7T's message is as stations of every version have sent it: a message without a
    // satellite is QX7T's.
    if (values.satellite != core::qx7t_name) {
        out += R"(, "satellite": )";
        append_json_string(out, values.satellite);
    }
    out += R"(, "frame": ")";
    out += hex;
    out += R"(", "values": {)";
    bool first = true;
    for (const auto& value : values.values) {
        // Skipped before `first` is touched, so an absent value at the start leaves no stray
        // comma.
        if (!value.present) continue;
        if (!first) out += ", ";
        first = false;
        append_json_string(out, value.name);
        out += ": ";
        const auto text = values.text(value);
        switch (value.kind) {
        // The decoder's own digits are copied without a conversion that could round them. JSON has
        // no nan or inf, so those become null.
        case core::value_kind::number: out += finite_text(text) ? text : std::string_view("null"); break;
        case core::value_kind::boolean: out += value.flag ? "true" : "false"; break;
        case core::value_kind::time:
            out += '"';
            append_utc(out, value.time);
            out += '"';
            break;
        case core::value_kind::text: append_json_string(out, text); break;
        }
    }
    out += '}';
    // The values read before the error stay in the message beside it, whereas value_payload holds
    // back the values of such a frame.
    if (!values.error.empty()) {
        out += R"(, "error": )";
        append_json_string(out, values.error);
    }
    out += '}';
}

// False means that there is nothing to publish, and `out` is then empty: the clearing comes first
// and each refusal comes before an assignment.
bool value_payload(const core::decoded& values, const core::decoded_value& value, std::string& out) {
    out.clear();
    if (!value.present || !values.error.empty()) return false;
    const auto text = values.text(value);
    switch (value.kind) {
    case core::value_kind::number:
        // A plain payload has no null to stand for nan or inf, so no message is made for them.
        if (!finite_text(text)) return false;
        out = text;
        break;
    // Home Assistant reads the state as is: a time without JSON's quotes.
    case core::value_kind::time: append_utc(out, value.time); break;
    case core::value_kind::boolean: out = value.flag ? "true" : "false"; break;
    case core::value_kind::text: out = text; break;
    }
    return true;
}

// Adds to `out` and keeps what it holds. Values that value_payload refuses get no message at all,
// not an empty one.
void append_value_messages(std::string_view topic_prefix, const core::decoded& values, std::vector<mqtt_text>& out) {
    std::string payload;
    for (const auto& value : values.values) {
        if (!value_payload(values, value, payload)) continue;
        std::string topic(topic_prefix);
        topic += "/values/";
        topic += value_topic_level(value.name);
        // The payload is copied, not moved, because the next round uses the same buffer again.
        out.push_back({std::move(topic), payload});
    }
}

// Makes one retained-style config per report line, numeric lines first and status lines after
// them. `names` needs an entry for each report line, even if its name is empty.
std::vector<mqtt_text> discovery_messages(const discovery_station& station, const channels& names) {
    // Keyed by the topics the values come from: two decoders on one machine, or two
    // machines of one name, are two devices as long as their topics differ.
    const auto device = discovery_id(station.topic_prefix);
    json device_object = {{"identifiers", json::array({device})},
                          {"name", "QX7T telemetry " + station.station},
                          {"manufacturer", "decoder"},
                          {"model", "QX7T telemetry decoder"},
                          {"sw_version", station.version}};
    std::vector<mqtt_text> messages;
    messages.reserve(core::report_lines);
    for (std::size_t line = 0; line < core::report_lines; ++line) {
        const std::string key(core::value_key(line));
        const bool status = line >= core::numeric_values;
        const auto& own = names.lines.at(line).name;
        json config;
        // generic_name counts lines from 1, the loop from 0. The unit is cut from the generic name
        // only; a name of the user's own is shown as written.
        config["name"] = own.empty() ? name_without_unit(generic_name(line + 1)) : own;
        const std::string id = std::string(device).append("_").append(key);
        config["unique_id"] = id;
        // What Home Assistant names the entity at first: "object_id" is no longer read.
        config["default_entity_id"] = std::string(status ? "binary_sensor." : "sensor.").append(id);
        // The key goes in without value_topic_level, so it has to be one that function leaves
        // unchanged; otherwise the values would go to another topic.
        config["state_topic"] = std::string(station.topic_prefix).append("/values/").append(key);
        if (status) {
            // These have to be the very texts value_payload writes for a boolean.
            config["payload_on"] = "true";
            config["payload_off"] = "false";
        } else {
            const auto kind = kind_of(line);
            if (!kind.unit.empty()) config["unit_of_measurement"] = std::string(kind.unit);
            if (!kind.device_class.empty()) config["device_class"] = std::string(kind.device_class);
            // The counter only grows, but for the restarts that take it back.
            if (core::value_key(line) == "counter") {
                config["state_class"] = "total_increasing";
            } else if (kind.device_class != "timestamp") {
                // A timestamp gets no state class, as Home Assistant keeps statistics of numbers
                // only.
                config["state_class"] = "measurement";
            }
        }
        // The entities share one status topic, so a single "offline" there marks them all
        // unavailable. The payloads have to match these words exactly.
        config["availability_topic"] = station.topic_prefix + "/status";
        config["payload_available"] = "online";
        config["payload_not_available"] = "offline";
        // The whole device goes into each config, as each is read on its own; the equal identifier
        // joins the entities into one device.
        config["device"] = device_object;
        std::string topic = station.discovery_prefix;
        topic += status ? "/binary_sensor/" : "/sensor/";
        // With the discovery prefix "homeassistant" and the topic prefix "qx7t/pi", voltage_1 gets
        // "homeassistant/sensor/qx7t_pi/voltage_1/config".
        topic.append(device).append("/").append(key).append("/config");
        messages.push_back({std::move(topic), config.dump(-1, ' ', false, json::error_handler_t::replace)});
    }
    return messages;
}

// The slugs keep the id readable and the hash keeps it distinct: "qx7t/pi" and "LUMEN-1" give
// "qx7t_pi_lumen_1_" and eight hex digits. The hash is needed because "LUMEN 1" has the same slug.
std::string satellite_device_id(std::string_view topic_prefix, std::string_view satellite) {
    std::string id = slug(discovery_id(topic_prefix));
    id += '_';
    id += slug(satellite);
    id += '_';
    std::string both(topic_prefix);
    // The NUL marks where the prefix ends, so "a" with "bc" and "ab" with "c" are hashed as
    // different texts. topic_fault refuses a NUL in a prefix, which keeps the mark unambiguous.
    both += '\0';
    both += satellite;
    id += short_hash(both);
    return id;
}

std::string value_id(std::string_view name) {
    std::string id = slug(name);
    // A name that is already a slug, such as "batt_voltage", stays as it is. "Batt Voltage" has
    // the same slug but differs from it, so it gets the hash of its original spelling.
    if (id == name) return id;
    if (!id.empty()) id += '_';
    return id + short_hash(name);
}

// `binary` has to be true just for boolean values, as in satellite_value_config: it picks the
// component in the topic, and a wrong one names a different config.
std::string satellite_config_topic(const discovery_station& station, const discovery_satellite& satellite,
                                   std::string_view value, bool binary) {
    std::string topic = station.discovery_prefix;
    topic += binary ? "/binary_sensor/" : "/sensor/";
    topic += satellite_device_id(station.topic_prefix, satellite.name);
    topic += '/';
    topic += value_id(value);
    topic += "/config";
    return topic;
}

// `shown` is the display name only; ids and topics come from value.name, so renaming a value for
// display keeps its entity. A text value gets neither unit nor class.
mqtt_text satellite_value_config(const discovery_station& station, const discovery_satellite& satellite,
                                 const core::decoded_value& value, std::string_view shown) {
    const auto device = satellite_device_id(station.topic_prefix, satellite.name);
    const bool binary = value.kind == core::value_kind::boolean;
    const std::string satellite_name(satellite.name);
    json config;
    config["name"] = shown.empty() ? std::string(value.name) : std::string(shown);
    const std::string id = device + "_" + value_id(value.name);
    config["unique_id"] = id;
    config["default_entity_id"] = std::string(binary ? "binary_sensor." : "sensor.").append(id);
    // Built from the same two functions as the published topics, so a name with '/' or '+' in it
    // is changed alike on both sides.
    config["state_topic"] = satellite_topic_prefix(station.topic_prefix, satellite.name)
                                .append("/values/")
                                .append(value_topic_level(value.name));
    if (binary) {
        config["payload_on"] = "true";
        config["payload_off"] = "false";
    } else if (value.kind == core::value_kind::time) {
        config["device_class"] = "timestamp";
    } else if (value.kind == core::value_kind::number) {
        // The unit comes with the value itself here, not from a heading. One that the table lacks
        // is passed on without a device class.
        const auto kind = kind_of_unit(value.unit);
        if (!kind.unit.empty()) config["unit_of_measurement"] = std::string(kind.unit);
        if (!kind.device_class.empty()) config["device_class"] = std::string(kind.device_class);
        config["state_class"] = "measurement";
    }
    // The station's status topic, not one under the satellite's prefix: the satellite's entities
    // go offline together with the station.
    config["availability_topic"] = station.topic_prefix + "/status";
    config["payload_available"] = "online";
    config["payload_not_available"] = "offline";
    // Each satellite is a device of its own, apart from the station's. Its identifier is the same
    // id that begins the unique ids above.
    config["device"] = {
        {"identifiers", json::array({device})},
        {"name", satellite_name + " telemetry " + station.station},
        {"manufacturer", "decoder"},
        {"model", satellite_name + " telemetry decoder (NORAD " + std::to_string(satellite.norad) + ")"},
        {"sw_version", station.version}};
    return {satellite_config_topic(station, satellite, value.name, binary),
            config.dump(-1, ' ', false, json::error_handler_t::replace)};
}

}  // namespace formats
