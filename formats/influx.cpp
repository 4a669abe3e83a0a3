#include "formats/influx.hpp"

#include "core/report.hpp"
#include "formats/fields.hpp"

namespace formats {

namespace {

// A tag value: commas, spaces and equals signs escaped, and a backslash, lest one at
// the end escape the comma after it. A measurement takes no escaped equals sign.
void append_escaped(std::string& out, std::string_view text, bool measurement = false) {
    for (const char c : text) {
        if (c == ',' || c == ' ' || (c == '=' && !measurement) || c == '\\') out += '\\';
        out += c;
    }
}

std::string_view query_value(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const auto end = query.find('&');
        const auto pair = query.substr(0, end);
        query.remove_prefix(end == std::string_view::npos ? query.size() : end + 1);
        if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=')
            return pair.substr(key.size() + 1);
    }
    return {};
}

}  // namespace

std::string parse_influx_url(std::string_view text, std::string& out) {
    const auto wrong = [&text](std::string_view why) {
        return "Invalid InfluxDB URL \"" + shown_influx_url(text) + "\": " + std::string(why) +
               "; give http://HOST:8086/write?db=NAME (InfluxDB 1.x) or "
               "http://HOST:8086/api/v2/write?org=ORG&bucket=BUCKET (2.x)";
    };
    for (const char c : text)
        if (c <= ' ' || c > '~') return wrong("it holds a space or a character a URL cannot");
    std::string_view rest = text;
    bool scheme = false;
    for (const std::string_view name : {std::string_view("https://"), std::string_view("http://")}) {
        if (rest.substr(0, name.size()) == name) {
            rest.remove_prefix(name.size());
            scheme = true;
        }
    }
    if (!scheme) return wrong("it is not http:// or https://");
    const auto path_at = rest.find('/');
    if (path_at == 0 || path_at == std::string_view::npos) return wrong("no host, or no path");
    if (rest.find('#') != std::string_view::npos) return wrong("a fragment (#) has no place in it");
    const auto question = rest.find('?');
    const auto path = rest.substr(path_at, question == std::string_view::npos ? std::string_view::npos : question - path_at);
    const auto query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
    if (path.ends_with("/api/v2/write")) {
        if (query_value(query, "bucket").empty()) return wrong("a 2.x write needs bucket=");
        if (query_value(query, "org").empty() && query_value(query, "orgID").empty())
            return wrong("a 2.x write needs org=");
    } else if (path.ends_with("/write")) {
        if (query_value(query, "db").empty()) return wrong("a 1.x write needs db=");
    } else {
        return wrong("the path is neither /write nor /api/v2/write");
    }
    const auto precision = query_value(query, "precision");
    if (!precision.empty() && precision != "ms") return wrong("the points' times are in milliseconds (precision=ms)");
    out = text;
    if (precision.empty()) out += question == std::string_view::npos ? "?precision=ms" : "&precision=ms";
    return {};
}

std::string shown_influx_url(std::string_view url) {
    const auto question = url.find('?');
    if (question == std::string_view::npos) return std::string(url);
    std::string shown(url.substr(0, question + 1));
    std::string_view query = url.substr(question + 1);
    for (bool first = true; !query.empty(); first = false) {
        const auto end = query.find('&');
        const auto pair = query.substr(0, end);
        query.remove_prefix(end == std::string_view::npos ? query.size() : end + 1);
        if (!first) shown += '&';
        shown += pair.substr(0, 2) == "p=" ? std::string_view("p=****") : pair;
    }
    return shown;
}

std::string check_influx_token(std::string_view token) {
    for (const char c : token)
        if (c < ' ' || c > '~') return "DECODER_INFLUX_TOKEN holds a line break or a character a header cannot";
    if (!token.empty() && (token.front() == ' ' || token.back() == ' '))
        return "DECODER_INFLUX_TOKEN starts or ends with a space";
    return {};
}

void append_influx_point(std::string& out, const influx_settings& settings, std::span<const std::uint8_t> frame,
                         core::received_time received) {
    if (frame.size() < core::min_frame_size) return;
    const core::block data = frame.subspan<core::block_offset, core::block_size>();
    append_escaped(out, settings.measurement, true);
    out += ",satellite=QX7T,station=";
    append_escaped(out, settings.station.empty() ? std::string_view("unknown") : settings.station);
    out += ",decoder=qx7t,source=decoder ";
    for (std::size_t index = 0; index < core::numeric_values; ++index) {
        if (index > 0) out += ',';
        out += core::value_key(index);
        out += '=';
        const auto value = core::numeric_value(data, index);
        if (core::numeric_is_utc(index)) {
            out += std::to_string(value);
            out += 'i';
        } else {
            append_number(core::numeric_in_unit(index, value), out);
        }
    }
    for (std::size_t index = 0; index < core::status_values; ++index) {
        out += ',';
        out += core::value_key(core::numeric_values + index);
        out += core::status_value(data, index) ? "=true" : "=false";
    }
    out += ' ';
    out += std::to_string(received.time_since_epoch().count());
    out += '\n';
}

}  // namespace formats
