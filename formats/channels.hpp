#pragma once
// The operator's channels file: the satellite's title, and for each report line a
// name, a note, and limits (numbers) or the normal state (status bits). Pure code:
// the text in, a table or the first fault with its line in the file out.

#include "core/report.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace formats {

// Warning and alarm limits in the value's unit (volts, mA, deg C, ...). A value equal
// to a limit is still on the good side of it.
struct limits {
    std::optional<double> warn_low;
    std::optional<double> warn_high;
    std::optional<double> alarm_low;
    std::optional<double> alarm_high;
};

// One report line as the operator names it. An empty name keeps the generic one.
struct channel {
    std::string name;
    std::string note;
    limits bounds;               // numeric lines only
    std::optional<bool> normal;  // status lines only: the bit's normal state (true: set)
};

struct channels {
    std::string title;
    // Index 0 is report line 1.
    std::array<channel, core::report_lines> lines;
};

// A mistake in one of the operator's files.
struct file_error {
    std::size_t line = 0;  // in the file, from 1; 0 when no line is to blame
    std::string what;
};
using channels_error = file_error;

struct channels_result {
    channels table;
    std::optional<channels_error> error;
};

channels_result parse_channels(std::string_view text);

// The usage error for the console: the file, the line in it and what is wrong.
std::string describe(const channels_error& error, std::string_view file_name);

// The operator's name for report line `line` (1 to 43), or the generic one.
std::string display_name(const channels& table, std::size_t line);
// The generic name: the history's heading for numbers, "status bit N" for status bits.
std::string generic_name(std::size_t line);

}  // namespace formats
