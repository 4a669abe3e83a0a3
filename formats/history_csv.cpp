#include "formats/history_csv.hpp"

#include "core/frame.hpp"

#include "core/report.hpp"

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
    constexpr std::string_view digits = "0123456789abcdef";
    out.clear();
    if (received) core::append_iso_time(out, *received);
    out += ',';
    core::append_values(frame.subspan<core::block_offset, core::block_size>(), ',', out);
    // Sized once and filled in place: the frame is half the row.
    std::size_t at = out.size();
    out.resize(at + 2 * frame.size());
    for (const std::uint8_t byte : frame) {
        out[at++] = digits[byte >> 4U];
        out[at++] = digits[byte & 0x0FU];
    }
    out += line_end;
}

}  // namespace formats
