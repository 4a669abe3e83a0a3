#pragma once
// Reading the frames back from the end of a history file, for the status page's
// plots after a restart. Pure: the caller reads the bytes.

#include "formats/frame_window.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace formats {

// How much of a history's end is read: a full window of rows (about 460 bytes each)
// with room to spare, in bounded time at any history size.
inline constexpr std::size_t history_tail_bytes = std::size_t{4} << 20U;

// Adds the frames of the whole rows in `tail`, in file order, to `window`, which keeps
// those of the last 24 hours. `tail` is the end of a history file, all of it when
// `whole_file`; otherwise its first line is taken as cut. A last line without its line
// end was being written when the power went, and is passed over like the heading, rows
// without a reception time and anything that does not read as a row. Returns the
// number of rows read. `last`, when given, gets the last row that reads, with or
// without its reception time: the frame the report showed.
std::size_t add_history_rows(std::string_view tail, bool whole_file, frame_window& window,
                             std::optional<shown_frame>* last = nullptr);

}  // namespace formats
