#pragma once
// The telemetry block and its 43-line report: pure formatting, no I/O.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace core {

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
// The longest of them: a date and time, "2106-02-07 06:28:15".
inline constexpr std::size_t longest_value = 19;

// A name with its unit for each of the 43 values, each followed by `separator`.
void append_value_names(char separator, std::string& out);

// The report line by line, for pages that lay the values out their own way. Lines 1
// to 26 are numeric values (index 0 to 25), lines 27 to 43 status bits (index 0 to 16).
inline constexpr std::size_t numeric_values = 26;
inline constexpr std::size_t status_values = 17;

// A numeric value as read from the block, and its report line (unit included) for
// any value of that field, e.g. the window's minimum.
std::int64_t numeric_value(block data, std::size_t index);
void append_numeric(std::string& out, std::size_t index, std::int64_t value);
// The text of report line `line` + 1 (0 to 42) without its unit: "3.3", "2038-01-19
// 03:14:08", "YES".
void append_value_text(std::string& out, block data, std::size_t line);
// The history's column heading, e.g. "voltage 1 (V)".
std::string_view numeric_name(std::size_t index);
// True for the two dates and times in UTC (lines 18 and 23).
bool numeric_is_utc(std::size_t index);
// A value in the unit its report line shows, e.g. volts for millivolts: what limits
// an operator writes are compared with.
double numeric_in_unit(std::size_t index, std::int64_t value);

// The name programs know a value by, for report line `line` + 1 (0 to 42): the
// history's heading without its unit, in snake_case ("voltage_1", "status_bit_24").
std::string_view value_key(std::size_t line);
// That value as a JSON literal: a number in the report's unit (3.3 for 3300 mV), a
// time as an ISO 8601 string in UTC ("2038-01-19T03:14:08Z"), a status bit as true
// when it is set.
void append_program_value(std::string& out, block data, std::size_t line);

// A status bit: its number as sent, its state in the block and its report line.
unsigned status_bit_number(std::size_t index);
bool status_value(block data, std::size_t index);
std::string_view status_text(std::size_t index, bool set);

// The value forms, appended to `out`.
void append_volts(std::string& out, std::int32_t millivolts);
void append_integer(std::string& out, std::int64_t value);
void append_utc(std::string& out, std::uint32_t posix_seconds);

// ISO 8601 in UTC with milliseconds: 2026-12-15T06:00:00.123Z.
void append_iso_time(std::string& out, std::chrono::sys_time<std::chrono::milliseconds> moment);

}  // namespace core
