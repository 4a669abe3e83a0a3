#pragma once
// The frame history: one CSV row for every telemetry frame, appended to a file that
// a spreadsheet opens. Columns: the reception time, the 43 report values without
// their units, and the whole AX.25 frame in hexadecimal. Written, replayed and read
// back for the status page through this one unit, so that the readers cannot drift
// from the writer.

#include "core/decoded.hpp"
#include "core/frame.hpp"
#include "core/report.hpp"
#include "formats/fields.hpp"
#include "formats/frame_window.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace formats {

// The time, the 43 values and the frame.
inline constexpr std::size_t history_columns = 1 + core::report_lines + 1;

// The heading row that names every column, with its line end.
std::string history_header(std::string_view line_end);

// Replaces `out` with the row for `frame` (at least min_frame_size bytes), with its
// line end. A frame received at a time nobody knows (a recording without times) has
// an empty time column.
void format_history_row(std::span<const std::uint8_t> frame, std::optional<core::received_time> received,
                        std::string_view line_end, std::string& out);
// The same row appended to `out`.
void append_history_row(std::span<const std::uint8_t> frame, std::optional<core::received_time> received,
                        std::string_view line_end, std::string& out);

// The longest value a row writes.
inline constexpr std::size_t longest_history_value = core::longest_value;

// The longest row, without its line end, for a frame of `frame_size` bytes.
constexpr std::size_t longest_history_row(std::size_t frame_size) {
    return iso_time_size + core::report_lines * (1 + longest_history_value) + 1 + 2 * frame_size;
}

enum class row_fault : std::uint8_t { none, columns, bad_time, no_frame, odd_hex, bad_hex };

// A row read back. `values` are the 43 value columns as written, commas between:
// nobody reading a history needs them decoded, the frame holds them all.
struct history_row {
    std::optional<core::received_time> received;
    std::string_view values;
    std::vector<std::uint8_t> frame;
};

// `line` without its line end. Fills `out` when the result is row_fault::none; the
// frame may be of any length (what it holds is the reader's concern).
row_fault parse_history_row(std::string_view line, history_row& out);

// How much of a history's end the status page reads: a full window of rows (about
// 460 bytes each) with room to spare, in bounded time at any history size.
inline constexpr std::size_t history_tail_bytes = std::size_t{4} << 20U;

// Adds the frames of the whole rows in `tail`, in file order, to `window`, which keeps
// those of the last 24 hours. `tail` is the end of a history file, all of it when
// `whole_file`; otherwise its first line is taken as cut. A last line without its line
// end was being written when the power went, and is passed over like the heading, rows
// without a reception time or a whole block and anything that does not read as a row.
// Returns the number of rows read.
// `last`, when given, gets the last row that reads, with or without its reception
// time: the frame the report showed.
std::size_t add_history_rows(std::string_view tail, bool whole_file, frame_window& window,
                             std::optional<shown_frame>* last = nullptr);

// A described satellite's history: the reception time, its :field values in the
// description's order, why its description could not read the frame (empty when it
// could) and the frame, as QX7T's history keeps it. A cell holding a comma or a quote
// is quoted as spreadsheets read it; a control character is written as a space, so
// that every row stays one line (the frame holds the exact bytes).
inline constexpr std::string_view described_error_column = "read error";

// The heading for the :field names `names`, with its line end.
std::string described_history_header(std::span<const std::string> names, std::string_view line_end);

// Appends the row for `frame`, whose values `values` holds (one for each name of the
// heading, in its order; an absent one, and all of an unreadable frame's, empty).
void append_described_row(const core::decoded& values, std::span<const std::uint8_t> frame,
                          std::optional<core::received_time> received, std::string_view line_end, std::string& out);

// The number of columns `line` (without its line end) names when it is a described
// satellite's heading; 0 when it is none.
std::size_t described_history_columns(std::string_view line);

// A described satellite's row read back: its cells as written (`cell()` takes the
// quotes off one), the reason its description could not read it, and the frame.
struct described_row {
    std::optional<core::received_time> received;
    std::vector<std::string_view> cells;  // every column, the time and frame included
    std::string_view error;               // as written: quoted when it holds a comma or a quote
    std::vector<std::uint8_t> frame;
};

// `line` without its line end, from a history whose heading names `columns` columns.
// Fills `out` when the result is row_fault::none.
row_fault parse_described_row(std::string_view line, std::size_t columns, described_row& out);

// A cell's text without the quotes a writer put around it.
std::string cell_text(std::string_view cell);

}  // namespace formats
