#pragma once
// The telemetry block and its 43-line report: pure formatting, no I/O.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace telemetry {

// Where the block sits in an AX.25 frame, and how much of it is read.
inline constexpr std::size_t block_offset = 24;
inline constexpr std::size_t block_size = 66;
inline constexpr std::size_t min_frame_size = block_offset + block_size;
inline constexpr std::size_t report_lines = 43;

using block = std::span<const std::uint8_t, block_size>;

// Replaces `out` with the report for `data`, each line ended by `line_end`.
// Reusing `out` from call to call keeps the hot path free of allocations.
void format_report(block data, std::string_view line_end, std::string& out);

// The value forms, appended to `out`.
void append_volts(std::string& out, std::int32_t millivolts);
void append_integer(std::string& out, std::int64_t value);
void append_utc(std::string& out, std::uint32_t posix_seconds);

}  // namespace telemetry
