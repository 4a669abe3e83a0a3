#include "formats/limits.hpp"

namespace formats {

namespace {

constexpr std::size_t counter_line = 17;

std::size_t status_index(std::size_t line) { return line - 1 - core::numeric_values; }

std::string value_text(core::block data, std::size_t line) {
    std::string text;
    if (line <= core::numeric_values) {
        core::append_numeric(text, line - 1, core::numeric_value(data, line - 1));
    } else {
        const auto index = status_index(line);
        text = core::status_text(index, core::status_value(data, index));
    }
    return text;
}

// "Battery 6.2 V (line 1, voltage 1 (V))": the operator's name, with the report's
// own words for whoever reads the console without the channels file at hand.
std::string described(const channels& table, std::size_t line, std::string_view value) {
    std::string text = display_name(table, line);
    text += ' ';
    text += value;
    text += " (line ";
    text += std::to_string(line);
    if (!table.lines[line - 1].name.empty()) {
        text += ", ";
        text += generic_name(line);
    }
    text += ')';
    return text;
}

}  // namespace

std::string_view level_name(level at) {
    switch (at) {
    case level::normal: return "normal";
    case level::warning: return "warning";
    case level::alarm: return "alarm";
    }
    return "normal";
}

level level_of(const limits& bounds, double value) {
    if ((bounds.alarm_low && value < *bounds.alarm_low) || (bounds.alarm_high && value > *bounds.alarm_high))
        return level::alarm;
    if ((bounds.warn_low && value < *bounds.warn_low) || (bounds.warn_high && value > *bounds.warn_high))
        return level::warning;
    return level::normal;
}

level line_level(const channels& table, core::block data, std::size_t line) {
    const channel& named = table.lines.at(line - 1);
    if (line <= core::numeric_values) {
        const auto raw = core::numeric_value(data, line - 1);
        return level_of(named.bounds, core::numeric_in_unit(line - 1, raw));
    }
    if (!named.normal) return level::normal;
    return core::status_value(data, status_index(line)) == *named.normal ? level::normal : level::alarm;
}

std::vector<flagged> out_of_normal(const channels& table, core::block data) {
    std::vector<flagged> found;
    for (std::size_t line = 1; line <= core::report_lines; ++line) {
        const level at = line_level(table, data, line);
        if (at != level::normal) found.push_back({line, at, value_text(data, line)});
    }
    return found;
}

void alarm_crossings::update(const channels& table, core::block data, core::lines& out) {
    for (std::size_t line = 1; line <= core::report_lines; ++line) {
        const bool alarm = line_level(table, data, line) == level::alarm;
        if (alarm == in_alarm_[line - 1]) continue;
        in_alarm_[line - 1] = alarm;
        out.push_back((alarm ? "Alarm: " : "Alarm over: ") + described(table, line, value_text(data, line)));
    }
}

std::string frame_line(const channels& table, core::block data, std::optional<core::received_time> received) {
    std::string text = "Telemetry ";
    if (received) {
        core::append_iso_time(text, *received);
    } else {
        text += "(time unknown)";
    }
    text += ", counter ";
    core::append_integer(text, core::numeric_value(data, counter_line - 1));
    for (const auto& value : out_of_normal(table, data)) {
        text += "; ";
        text += level_name(value.at);
        text += ' ';
        text += described(table, value.line, value.value);
    }
    return text;
}

level value_level(const satellite& settings, const core::decoded_value& value) {
    if (!value.present) return level::normal;
    const auto* field = field_settings(settings, value.name);
    if (field == nullptr) return level::normal;
    if (value.kind == core::value_kind::number) return level_of(field->bounds, value.number);
    if (value.kind == core::value_kind::boolean && field->normal) {
        return value.flag == *field->normal ? level::normal : level::alarm;
    }
    return level::normal;
}

std::string described_value(const satellite& settings, const core::decoded& frame, const core::decoded_value& value) {
    const auto* field = field_settings(settings, value.name);
    std::string text = field != nullptr && !field->name.empty() ? field->name : std::string(value.name);
    text += ' ';
    text += value.present ? frame.text(value) : std::string_view("absent");
    if (value.present && !value.unit.empty()) {
        text += ' ';
        text += value.unit;
    }
    if (field != nullptr && !field->name.empty()) {
        text += " (";
        text += value.name;
        text += ')';
    }
    return text;
}

std::vector<flagged_field> out_of_normal(const satellite& settings, const core::decoded& frame) {
    std::vector<flagged_field> found;
    for (std::size_t i = 0; i < frame.values.size(); ++i) {
        const level at = value_level(settings, frame.values[i]);
        if (at != level::normal) found.push_back({i + 1, at});
    }
    return found;
}

void satellite_alarms::update(const satellite& settings, const core::decoded& frame, core::lines& out) {
    // An unreadable frame says nothing of any value: the alarms stand as they were.
    if (!frame.error.empty()) return;
    in_alarm_.resize(frame.values.size(), false);
    for (std::size_t i = 0; i < frame.values.size(); ++i) {
        const auto& value = frame.values[i];
        if (!value.present) continue;
        const bool alarm = value_level(settings, value) == level::alarm;
        if (alarm == in_alarm_[i]) continue;
        in_alarm_[i] = alarm;
        out.push_back((alarm ? "Alarm: " : "Alarm over: ") + settings.name + ' ' +
                      described_value(settings, frame, value));
    }
}

std::string frame_line(const satellite& settings, const core::decoded& frame,
                       std::optional<core::received_time> received) {
    std::string text = settings.name;
    text += ' ';
    if (received) {
        core::append_iso_time(text, *received);
    } else {
        text += "(time unknown)";
    }
    if (!frame.error.empty()) {
        text += ", unreadable: ";
        text += frame.error;
        return text;
    }
    for (const auto& flagged : out_of_normal(settings, frame)) {
        text += "; ";
        text += level_name(flagged.at);
        text += ' ';
        text += described_value(settings, frame, frame.values[flagged.line - 1]);
    }
    return text;
}

}  // namespace formats
