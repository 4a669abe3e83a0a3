#include "formats/history_tail.hpp"

#include "core/frame.hpp"
#include "core/report.hpp"

#include <array>
#include <optional>

namespace formats {

namespace {

// The columns of a row: reception time, the 43 values, the frame in hexadecimal.
constexpr std::size_t row_columns = 1 + core::report_lines + 1;

std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10U + static_cast<unsigned>(c - '0');
    }
    return value;
}

// "2026-12-15T06:00:00.123Z", as the history writes it.
std::optional<core::received_time> read_time(std::string_view text) {
    using namespace std::chrono;
    if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
        return std::nullopt;
    }
    const auto y = digits(text, 0, 4);
    const auto mo = digits(text, 5, 2);
    const auto d = digits(text, 8, 2);
    const auto h = digits(text, 11, 2);
    const auto mi = digits(text, 14, 2);
    const auto s = digits(text, 17, 2);
    const auto ms = digits(text, 20, 3);
    if (!y || !mo || !d || !h || !mi || !s || !ms || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    const year_month_day date{year{static_cast<int>(*y)}, month{*mo}, day{*d}};
    if (!date.ok()) return std::nullopt;
    return core::received_time{sys_days{date}} + hours{*h} + minutes{*mi} + seconds{*s} + milliseconds{*ms};
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The telemetry block of a frame written in hexadecimal.
bool read_block(std::string_view hex, std::array<std::uint8_t, core::block_size>& out) {
    if (hex.size() % 2 != 0 || hex.size() < 2 * core::min_frame_size) return false;
    for (const char c : hex) {
        if (hex_digit(c) < 0) return false;
    }
    for (std::size_t i = 0; i < core::block_size; ++i) {
        const std::size_t at = 2 * (core::block_offset + i);
        out[i] = static_cast<std::uint8_t>(hex_digit(hex[at]) << 4 | hex_digit(hex[at + 1]));
    }
    return true;
}

bool add_row(std::string_view line, frame_window& window, std::optional<shown_frame>* last) {
    std::array<std::string_view, row_columns> columns;
    std::size_t count = 0;
    while (true) {
        const std::size_t comma = line.find(',');
        if (count == row_columns) return false;
        columns[count++] = line.substr(0, comma);
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
    }
    if (count != row_columns) return false;
    const auto received = read_time(columns.front());
    std::array<std::uint8_t, core::block_size> data{};
    if ((!received && !columns.front().empty()) || !read_block(columns.back(), data)) return false;
    if (last) *last = shown_frame{received, data};
    if (!received) return false;
    window.add(*received, core::block(data));
    return true;
}

}  // namespace

std::size_t add_history_rows(std::string_view tail, bool whole_file, frame_window& window,
                             std::optional<shown_frame>* last) {
    if (!whole_file) {
        const std::size_t first_end = tail.find('\n');
        tail.remove_prefix(first_end == std::string_view::npos ? tail.size() : first_end + 1);
    }
    std::size_t added = 0;
    for (std::size_t end = tail.find('\n'); end != std::string_view::npos; end = tail.find('\n')) {
        std::string_view line = tail.substr(0, end);
        tail.remove_prefix(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (add_row(line, window, last)) ++added;
    }
    return added;
}

}  // namespace formats
