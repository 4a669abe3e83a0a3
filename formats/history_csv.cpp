#include "formats/history_csv.hpp"

#include "core/frame.hpp"
#include "core/report.hpp"

#include <algorithm>

namespace formats {

std::string history_header(std::string_view line_end) {
    std::string text = "received (UTC),";
    core::append_value_names(',', text);
    text += "frame (hex)";
    text += line_end;
    return text;
}

void format_history_row(std::span<const std::uint8_t> frame, std::optional<core::received_time> received,
                        std::string_view line_end, std::string& out) {
    out.clear();
    if (received) core::append_iso_time(out, *received);
    out += ',';
    core::append_values(frame.subspan<core::block_offset, core::block_size>(), ',', out);
    append_hex(frame, out);
    out += line_end;
}

row_fault parse_history_row(std::string_view line, history_row& out) {
    // The commas are counted forward to the one before the frame, and the frame, most of
    // a row, is read once as hex: a comma in it is a column too many.
    std::size_t commas = 0;
    std::size_t first = 0;
    std::size_t at = 0;
    for (; at < line.size(); ++at) {
        if (line[at] != ',') continue;
        if (commas++ == 0) first = at;
        if (commas == history_columns - 1) break;
    }
    if (commas != history_columns - 1) return row_fault::columns;
    std::optional<core::received_time> received;
    if (first > 0) {
        received = read_iso_time(line.substr(0, first));
        if (!received) return row_fault::bad_time;
    }
    const std::string_view frame = line.substr(at + 1);
    switch (read_hex(frame, out.frame)) {
    case hex_fault::none: break;
    case hex_fault::empty: return row_fault::no_frame;
    case hex_fault::odd:
    case hex_fault::bad_digit:
        if (frame.find(',') != std::string_view::npos) return row_fault::columns;
        return frame.size() % 2 != 0 ? row_fault::odd_hex : row_fault::bad_hex;
    }
    out.received = received;
    out.values = line.substr(first + 1, at - first - 1);
    return row_fault::none;
}

std::size_t add_history_rows(std::string_view tail, bool whole_file, frame_window& window) {
    if (!whole_file) {
        const std::size_t first_end = tail.find('\n');
        tail.remove_prefix(first_end == std::string_view::npos ? tail.size() : first_end + 1);
    }
    history_row row;
    std::size_t added = 0;
    for (std::size_t end = tail.find('\n'); end != std::string_view::npos; end = tail.find('\n')) {
        std::string_view line = tail.substr(0, end);
        tail.remove_prefix(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (parse_history_row(line, row) != row_fault::none || !row.received ||
            row.frame.size() < core::min_frame_size)
            continue;
        window.add(*row.received, std::span(row.frame).subspan<core::block_offset, core::block_size>());
        ++added;
    }
    return added;
}

}  // namespace formats
