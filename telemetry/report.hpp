#pragma once
// The telemetry block and its 43-line report: pure formatting, no I/O.

#include <chrono>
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

// The 43 values alone, in report order, each followed by `separator`.
void append_values(block data, char separator, std::string& out);

// A name with its unit for each of the 43 values, each followed by `separator`.
void append_value_names(char separator, std::string& out);

// The value forms, appended to `out`.
void append_volts(std::string& out, std::int32_t millivolts);
void append_integer(std::string& out, std::int64_t value);
void append_utc(std::string& out, std::uint32_t posix_seconds);

// ISO 8601 in UTC with milliseconds: 2026-12-15T06:00:00.123Z.
void append_iso_time(std::string& out, std::chrono::sys_time<std::chrono::milliseconds> moment);

}  // namespace telemetry
