/*
 * Builds the history's comma-separated text: a heading, and rows holding the reception time, the
 * block's values and the whole frame in hex.
 */
#include "telemetry/history.hpp"

#include "telemetry/report.hpp"

namespace telemetry {

std::string history_header(std::string_view line_end) {
    std::string text = "received (UTC),";
    append_value_names(',', text);
    text += "frame (hex)";
    text += line_end;
    return text;
}

void format_history_row(std::span<const std::uint8_t> frame, std::optional<received_time> received,
                        std::string_view line_end, std::string& out) {
    constexpr std::string_view digits = "0123456789abcdef";
    out.clear();
    // An unknown time leaves the first column empty, but its comma still stands, so later columns
    // keep their places.
    if (received) append_iso_time(out, *received);
    out += ',';
    append_values(frame.subspan<block_offset, block_size>(), ',', out);
    // Sized once and filled in place: the frame is half the row.
    std::size_t at = out.size();
    out.resize(at + 2 * frame.size());
    for (const std::uint8_t byte : frame) {
        // High half first: 0xA5 becomes "a5".
        out[at++] = digits[byte >> 4U];
        out[at++] = digits[byte & 0x0FU];
    }
    out += line_end;
}

}  // namespace telemetry
