#include "formats/recording.hpp"

#include "core/frame.hpp"

#include "formats/fields.hpp"
#include "formats/history_csv.hpp"

#include <algorithm>


namespace formats::recording {

namespace {

// The heading without its line end.
const std::string& history_heading() {
    static const std::string heading = formats::history_header("");
    return heading;
}

skip skip_of(hex_fault fault) {
    switch (fault) {
    case hex_fault::none: return skip::none;
    case hex_fault::empty: return skip::no_frame;
    case hex_fault::odd: return skip::odd_hex;
    case hex_fault::bad_digit: return skip::bad_hex;
    }
    return skip::bad_hex;
}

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
    if (const auto end = text.find('\n'); end != std::string_view::npos) {
        std::string_view first = text.substr(0, end);
        if (first.ends_with('\r')) first.remove_suffix(1);
        if (described_history_columns(first) != 0) return kind::history;
    }
    if (text.size() > date_time_size && text[date_time_size] == '|' &&
        read_date_time(text.substr(0, date_time_size), ' '))
        return kind::satnogs;
    return kind::unknown;
}

bool detectable(std::span<const std::uint8_t> head) {
    const bool line_ended = std::find(head.begin(), head.end(), std::uint8_t{'\n'}) != head.end();
    // A described satellite's heading may be longer than the bytes looked at: it is read whole.
    constexpr std::string_view history_start = "received (UTC),";
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    if (!line_ended && text.starts_with(history_start) && head.size() <= max_line_size) return false;
    if (head.size() >= detection_size) return true;
    if (!head.empty() && head[0] == formats::kiss::fend) return true;
    return line_ended;
}

std::string_view describe(skip reason) {
    switch (reason) {
    case skip::none: return "read";
    case skip::line_too_long: return "line too long";
    case skip::columns: return "not 45 columns";
    case skip::heading_columns: return "not as many columns as its heading";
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
    const auto time = read_date_time(line.substr(0, bar), ' ');
    if (!time) return skip::bad_time;
    const skip frame = skip_of(read_hex(line.substr(bar + 1), out.frame));
    if (frame != skip::none) return frame;
    out.time = *time;
    return skip::none;
}

skip skip_of(row_fault fault) {
    switch (fault) {
    case row_fault::none: return skip::none;
    case row_fault::columns: return skip::columns;
    case row_fault::bad_time: return skip::bad_time;
    case row_fault::no_frame: return skip::no_frame;
    case row_fault::odd_hex: return skip::odd_hex;
    case row_fault::bad_hex: return skip::bad_hex;
    }
    return skip::columns;
}

reader::reader(kind what) : kind_(what), heading_(history_heading()) {}

}  // namespace formats::recording
