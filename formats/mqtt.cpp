#include "formats/mqtt.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace formats {

namespace {

using json = nlohmann::ordered_json;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A user name or password as written in the URL, "%40" standing for '@'.
bool percent_decoded(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int high = hex_digit(text[i + 1]);
        const int low = hex_digit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

// The generic name without its unit, which Home Assistant shows beside the value.
std::string name_without_unit(std::string name) {
    if (const auto open = name.find(" ("); open != std::string::npos && name.ends_with(')')) name.resize(open);
    return name;
}

// The unit in a numeric heading, "V" of "voltage 1 (V)".
std::string_view heading_unit(std::string_view heading) {
    const auto open = heading.find(" (");
    if (open == std::string_view::npos || !heading.ends_with(')')) return {};
    return heading.substr(open + 2, heading.size() - open - 3);
}

struct sensor_kind {
    std::string_view unit;
    std::string_view device_class;
};

sensor_kind kind_of(std::size_t index) {
    if (core::numeric_is_utc(index)) return {{}, "timestamp"};
    const auto unit = heading_unit(core::numeric_name(index));
    if (unit == "V") return {"V", "voltage"};
    if (unit == "mA") return {"mA", "current"};
    if (unit == "deg C") return {"\xC2\xB0" "C", "temperature"};
    if (unit == "s") return {"s", "duration"};
    return {unit, {}};
}

}  // namespace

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
    if (text.find_first_of("/?#") != std::string_view::npos) return invalid("it takes no path: the topics come from --mqtt-topic");
    if (const auto at = text.rfind('@'); at != std::string_view::npos) {
        const auto credentials = text.substr(0, at);
        text.remove_prefix(at + 1);
        const auto colon = credentials.find(':');
        if (!percent_decoded(credentials.substr(0, colon), url.user)) return invalid("a broken %-escape in the user name");
        if (url.user.empty()) return invalid("the user name before '@' is empty");
        if (colon != std::string_view::npos) {
            std::string password;
            if (!percent_decoded(credentials.substr(colon + 1), password)) return invalid("a broken %-escape in the password");
            url.password = std::move(password);
        }
    }
    std::string_view host = text;
    std::string_view port;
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
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_' || c == ':';
        if (!ok) return invalid("the host has a character no host name has");
    }
    url.host = host;
    if (!port.empty()) {
        std::uint32_t value = 0;
        for (const char c : port) {
            if (c < '0' || c > '9') return invalid("the port is no number");
            value = value * 10U + static_cast<std::uint32_t>(c - '0');
            if (value > 65535U) return invalid("the port is above 65535");
        }
        if (value == 0) return invalid("port 0 takes no connection");
        url.port = static_cast<std::uint16_t>(value);
    }
    return {};
}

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

std::string default_topic_prefix(std::string_view host_name) { return "qx7t/" + lowered(host_name); }

std::string device_id(std::string_view host_name) {
    std::string id = "qx7t_";
    for (const char c : host_name) {
        const char l = lower(c);
        id += (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '_' ? l : '_';
    }
    return id;
}

std::string discovery_id(std::string_view topic_prefix) {
    constexpr std::string_view ours = "qx7t/";
    const auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; };
    // A default prefix, qx7t/HOST: the ids that stations had before other prefixes had
    // their own.
    if (topic_prefix.starts_with(ours) && topic_prefix.size() > ours.size()) {
        const auto level = topic_prefix.substr(ours.size());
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

std::string short_hash(std::string_view text) {
    std::uint32_t hash = 2166136261U;
    for (const char c : text) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 16777619U;
    }
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    for (int shift = 28; shift >= 0; shift -= 4) out += digits[(hash >> static_cast<unsigned>(shift)) & 0xFU];
    return out;
}

std::string format_frame_message(std::uint64_t id, std::optional<core::received_time> received, std::string_view station,
                                 std::string_view hex, core::block data) {
    std::string out = "{\"id\": " + std::to_string(id) + ", \"time\": ";
    if (received) {
        out += '"';
        core::append_iso_time(out, *received);
        out += '"';
    } else {
        out += "null";
    }
    // The station and the frame are JSON strings: whatever bytes a host name holds.
    out += R"(, "station": )";
    out += json(std::string(station)).dump(-1, ' ', false, json::error_handler_t::replace);
    out += R"(, "frame": ")";
    out += hex;
    out += R"(", "values": {)";
    for (std::size_t line = 0; line < core::report_lines; ++line) {
        if (line > 0) out += ", ";
        out += '"';
        out += core::value_key(line);
        out += "\": ";
        core::append_program_value(out, data, line);
    }
    out += "}}";
    return out;
}

std::vector<mqtt_text> value_messages(std::string_view prefix, core::block data) {
    std::vector<mqtt_text> messages;
    messages.reserve(core::report_lines);
    std::string value;
    for (std::size_t line = 0; line < core::report_lines; ++line) {
        value.clear();
        core::append_program_value(value, data, line);
        // A time's JSON string without its quotes: Home Assistant reads the state as is.
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        std::string topic(prefix);
        topic += "/values/";
        topic += core::value_key(line);
        messages.push_back({std::move(topic), value});
    }
    return messages;
}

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
        config["name"] = own.empty() ? name_without_unit(generic_name(line + 1)) : own;
        const std::string id = std::string(device).append("_").append(key);
        config["unique_id"] = id;
        // What Home Assistant names the entity at first: "object_id" is no longer read.
        config["default_entity_id"] = std::string(status ? "binary_sensor." : "sensor.").append(id);
        config["state_topic"] = std::string(station.topic_prefix).append("/values/").append(key);
        if (status) {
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
                config["state_class"] = "measurement";
            }
        }
        config["availability_topic"] = station.topic_prefix + "/status";
        config["payload_available"] = "online";
        config["payload_not_available"] = "offline";
        config["device"] = device_object;
        std::string topic = station.discovery_prefix;
        topic += status ? "/binary_sensor/" : "/sensor/";
        topic.append(device).append("/").append(key).append("/config");
        messages.push_back({std::move(topic), config.dump(-1, ' ', false, json::error_handler_t::replace)});
    }
    return messages;
}

}  // namespace formats
