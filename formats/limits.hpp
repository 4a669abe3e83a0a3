#pragma once
// How far each value stands from normal under the operator's limits, and the console
// lines for values that enter or leave the alarm range. Pure code.

#include "core/decoded.hpp"
#include "core/frame.hpp"
#include "formats/channels.hpp"
#include "core/report.hpp"
#include "formats/satellites.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace formats {

enum class level : std::uint8_t { normal, warning, alarm };

// "normal", "warning" or "alarm".
std::string_view level_name(level at);

// Below a low limit or above a high one; a value equal to a limit is on its good side.
// The alarm range wins where both apply.
level level_of(const limits& bounds, double value);

// Report line `line` (1 to 43) of `data`: a number against its limits, a status bit
// against its normal state (any other state is an alarm; none given, never).
level line_level(const channels& table, core::block data, std::size_t line);

// A value not in its normal range, as the page and the status file list them.
struct flagged {
    std::size_t line;  // report line, 1 to 43
    level at;
    std::string value;  // as the report writes it, unit included: "6.2 V", "YES"
};

// The values in warning or alarm, in report order.
std::vector<flagged> out_of_normal(const channels& table, core::block data);

// Turns the levels of each block into console lines only where a value crosses into
// or out of the alarm range: once per crossing, however many frames stay there.
class alarm_crossings {
public:
    void update(const channels& table, core::block data, core::lines& out);

private:
    std::array<bool, core::report_lines> in_alarm_{};
};

// The --verbose line for a telemetry frame: reception time (or "time unknown"), the
// counter of report line 17 and whatever is in warning or alarm.
std::string frame_line(const channels& table, core::block data, std::optional<core::received_time> received);

// A named satellite's value against the operator's settings of its field: a number
// against its limits, a boolean against its normal state; an absent value, or one with
// no settings, is normal.
level value_level(const satellite& settings, const core::decoded_value& value);

// "Battery 3.2 V (batt_voltage)": the operator's name where given, the value with its
// unit, and the description's :field name.
std::string described_value(const satellite& settings, const core::decoded& frame, const core::decoded_value& value);

// A named satellite's values in warning or alarm, in the description's order; `line`
// is the value's place from 1.
struct flagged_field {
    std::size_t line;
    level at;
};
std::vector<flagged_field> out_of_normal(const satellite& settings, const core::decoded& frame);

// The alarm crossings of one named satellite's values, as alarm_crossings gives QX7T's.
class satellite_alarms {
public:
    void update(const satellite& settings, const core::decoded& frame, core::lines& out);

private:
    std::vector<bool> in_alarm_;
};

// The --verbose line for a named satellite's frame: its name, the reception time, and
// what is in warning or alarm, or why its description could not read it.
std::string frame_line(const satellite& settings, const core::decoded& frame,
                       std::optional<core::received_time> received);

}  // namespace formats
