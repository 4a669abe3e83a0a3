#pragma once
// The fields that recordings and the history write as text: times and frames in
// hexadecimal. One reader for each, so that every format takes them alike.

#include "core/frame.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace formats {

inline constexpr std::size_t date_time_size = 19;  // 2026-12-15 10:08:32
inline constexpr std::size_t iso_time_size = 24;   // 2026-12-15T10:08:32.839Z

// `YYYY-MM-DD?HH:MM:SS` with `between` for the ?, a day and time that exist; nothing
// for any other text of any length.
std::optional<std::chrono::sys_seconds> read_date_time(std::string_view text, char between);

// `YYYY-MM-DDTHH:MM:SS.mmmZ`, as the history writes its reception times.
std::optional<core::received_time> read_iso_time(std::string_view text);

enum class hex_fault : std::uint8_t { none, empty, odd, bad_digit };

// Replaces `out` with the bytes that `text` writes in hexadecimal, either case.
hex_fault read_hex(std::string_view text, std::vector<std::uint8_t>& out);

// Appends `bytes` in lower-case hexadecimal.
void append_hex(std::span<const std::uint8_t> bytes, std::string& out);

// Appends `value` in printf's shortest form of 15 digits: 3.3, 12.299, -40, 1e+20.
void append_number(double value, std::string& out);

}  // namespace formats
