#include "formats/recording.hpp"

#include "core/frame.hpp"

#include "formats/history_csv.hpp"

#include <algorithm>
#include <array>

namespace formats::recording {

namespace {

// `count` decimal digits at `at`.
bool read_number(std::string_view text, std::size_t at, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

constexpr std::size_t satnogs_time_size = 19;  // 2026-12-15 10:08:32
constexpr std::size_t iso_time_size = 24;      // 2026-12-15T10:08:32.839Z

// Either form: `between` separates date and time; the ISO one has milliseconds and Z.
std::optional<core::received_time> parse_time(std::string_view text, char between) {
    const bool iso = between == 'T';
    if (text.size() != (iso ? iso_time_size : satnogs_time_size)) return std::nullopt;
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    if (!read_number(text, 0, 4, year) || text[4] != '-' || !read_number(text, 5, 2, month) || text[7] != '-' ||
        !read_number(text, 8, 2, day) || text[10] != between || !read_number(text, 11, 2, hour) ||
        text[13] != ':' || !read_number(text, 14, 2, minute) || text[16] != ':' ||
        !read_number(text, 17, 2, second))
        return std::nullopt;
    if (iso && (text[19] != '.' || !read_number(text, 20, 3, millisecond) || text[23] != 'Z')) return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return sys_days{date} + hours{hour} + minutes{minute} + seconds{second} + milliseconds{millisecond};
}

// Each character's value as a hex digit, or not_hex: one load a digit on the hot path.
constexpr std::uint8_t not_hex = 0xFF;
constexpr std::array<std::uint8_t, 256> hex_values = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(not_hex);
    for (std::uint8_t c = 0; c < 10; ++c) table[std::size_t{'0'} + c] = c;
    for (std::uint8_t c = 0; c < 6; ++c) {
        table[std::size_t{'a'} + c] = static_cast<std::uint8_t>(10U + c);
        table[std::size_t{'A'} + c] = static_cast<std::uint8_t>(10U + c);
    }
    return table;
}();

skip parse_hex(std::string_view text, std::vector<std::uint8_t>& out) {
    if (text.empty()) return skip::no_frame;
    if (text.size() % 2 != 0) return skip::odd_hex;
    out.resize(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint8_t high = hex_values[static_cast<unsigned char>(text[2 * i])];
        const std::uint8_t low = hex_values[static_cast<unsigned char>(text[2 * i + 1])];
        if (high == not_hex || low == not_hex) return skip::bad_hex;
        out[i] = static_cast<std::uint8_t>(high << 4U | low);
    }
    return skip::none;
}

// The heading without its line end.
const std::string& history_heading() {
    static const std::string heading = formats::history_header("");
    return heading;
}

// The time, the 43 values and the frame.
constexpr std::size_t history_columns = 45;

}  // namespace

kind detect(std::span<const std::uint8_t> head) {
    if (head.empty()) return kind::unknown;
    if (head[0] == formats::kiss::fend) return kind::kiss;
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    const std::string& heading = history_heading();
    if (text.starts_with(heading)) {
        const std::string_view rest = text.substr(heading.size());
        if (rest.starts_with("\n") || rest.starts_with("\r\n")) return kind::history;
    }
    if (text.size() > satnogs_time_size && text[satnogs_time_size] == '|' &&
        parse_time(text.substr(0, satnogs_time_size), ' '))
        return kind::satnogs;
    return kind::unknown;
}

std::string_view describe(skip reason) {
    switch (reason) {
    case skip::none: return "read";
    case skip::line_too_long: return "line too long";
    case skip::columns: return "not 45 columns";
    case skip::bad_time: return "time not understood";
    case skip::no_separator: return "no '|' between time and frame";
    case skip::no_frame: return "no frame";
    case skip::odd_hex: return "odd number of hex digits in the frame";
    case skip::bad_hex: return "not a hex digit in the frame";
    case skip::kiss_outside_frame: return "bytes outside KISS frames";
    case skip::kiss_bad_escape: return "KISS escape that is not one";
    case skip::kiss_oversize: return "AX.25 frame in KISS longer than 4096 bytes";
    case skip::kiss_unfinished: return "KISS frame unfinished at the end";
    case skip::short_telemetry: return "telemetry frame too short to hold the block";
    }
    return "unknown";
}

skip skip_of(formats::kiss::fault fault) {
    switch (fault) {
    case formats::kiss::fault::outside_frame: return skip::kiss_outside_frame;
    case formats::kiss::fault::bad_escape: return skip::kiss_bad_escape;
    case formats::kiss::fault::oversize: return skip::kiss_oversize;
    }
    return skip::kiss_outside_frame;
}

skip parse_satnogs_line(std::string_view line, entry& out) {
    const std::size_t bar = line.find('|');
    if (bar == std::string_view::npos) return skip::no_separator;
    const auto time = parse_time(line.substr(0, bar), ' ');
    if (!time) return skip::bad_time;
    const skip frame = parse_hex(line.substr(bar + 1), out.frame);
    if (frame != skip::none) return frame;
    out.time = time;
    return skip::none;
}

skip parse_history_row(std::string_view line, entry& out) {
    if (static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) != history_columns - 1)
        return skip::columns;
    const std::string_view time_column = line.substr(0, line.find(','));
    std::optional<core::received_time> time;
    if (!time_column.empty()) {
        time = parse_time(time_column, 'T');
        if (!time) return skip::bad_time;
    }
    const skip frame = parse_hex(line.substr(line.rfind(',') + 1), out.frame);
    if (frame != skip::none) return frame;
    out.time = time;
    return skip::none;
}

reader::reader(kind what) : kind_(what), heading_(history_heading()) {}

}  // namespace formats::recording
