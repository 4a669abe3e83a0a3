#include "formats/influx.hpp"

#include "core/report.hpp"

#include <array>
#include <charconv>
#include <cmath>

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

// A float as %g writes it with 15 digits, the report's; more where those would not
// read back as the same number (a description's f8, an integer past 2^50).
void append_float(std::string& out, double value) {
    std::array<char, 32> text{};
    for (const int digits : {15, 16, 17}) {
        const auto made =
            std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::general, digits);
        double back = 0;
        std::from_chars(text.data(), made.ptr, back);
        if (back == value || digits == 17) {
            out.append(text.data(), made.ptr);
            return;
        }
    }
}

// A string field: in double quotes, a double quote and a backslash escaped.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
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

std::string influx_decoder_name(std::string_view description_path) {
    const auto slash = description_path.find_last_of("/\\");
    auto name = slash == std::string_view::npos ? description_path : description_path.substr(slash + 1);
    if (name.size() > 4 && name.ends_with(".ksy")) name.remove_suffix(4);
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

void append_influx_point(std::string& out, const influx_settings& settings, const influx_series& series,
                         const core::decoded& values, core::received_time received) {
    if (!values.error.empty()) return;
    const auto start = out.size();
    append_escaped(out, series.measurement, true);
    out += ",satellite=";
    append_escaped(out, series.satellite);
    out += ",station=";
    append_escaped(out, settings.station.empty() ? std::string_view("unknown") : settings.station);
    out += ",decoder=";
    append_escaped(out, series.decoder);
    out += ",source=decoder ";
    bool any = false;
    for (const auto& value : values.values) {
        if (!value.present) continue;
        if (value.kind == core::value_kind::number && !std::isfinite(value.number)) continue;
        if (any) out += ',';
        any = true;
        append_escaped(out, value.name);
        out += '=';
        switch (value.kind) {
        case core::value_kind::number: append_float(out, value.number); break;
        case core::value_kind::boolean: out += value.flag ? "true" : "false"; break;
        case core::value_kind::time:
            out += std::to_string(value.time.time_since_epoch().count());
            out += 'i';
            break;
        case core::value_kind::text: append_quoted(out, values.text(value)); break;
        }
    }
    // A point needs a field: one whose every value is absent is none.
    if (!any) {
        out.resize(start);
        return;
    }
    out += ' ';
    out += std::to_string(received.time_since_epoch().count());
    out += '\n';
}

void append_influx_point(std::string& out, const influx_settings& settings, std::span<const std::uint8_t> frame,
                         core::received_time received, core::decoded& scratch) {
    if (frame.size() < core::min_frame_size) return;
    core::decode_block(frame.subspan<core::block_offset, core::block_size>(), scratch);
    append_influx_point(out, settings, {settings.measurement, core::qx7t_name, "qx7t"}, scratch, received);
}

void append_influx_point(std::string& out, const influx_settings& settings, std::span<const std::uint8_t> frame,
                         core::received_time received) {
    core::decoded scratch;
    append_influx_point(out, settings, frame, received, scratch);
}

}  // namespace formats
