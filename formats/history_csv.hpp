#pragma once
// The frame history: one CSV row for every telemetry frame, appended to a file that
// a spreadsheet opens. Columns: the reception time, the 43 report values without
// their units, and the whole AX.25 frame in hexadecimal.

#include "core/frame.hpp"
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace formats {


// The heading row that names every column, with its line end.
std::string history_header(std::string_view line_end);

// Replaces `out` with the row for `frame` (at least min_frame_size bytes), with its
// line end. A frame received at a time nobody knows (a recording without times) has
// an empty time column.
void format_history_row(std::span<const std::uint8_t> frame, std::optional<core::received_time> received,
                        std::string_view line_end, std::string& out);

}  // namespace formats
