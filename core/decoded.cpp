/*
 * Walks the report lines in order and stores each as a named value with its unit, a typed payload
 * and its text. add() notes where a text begins and end_text() measures it, so the text must be
 * appended between the two.
 */
#include "core/decoded.hpp"

#include <array>

namespace core {

namespace {

// "V" of "voltage 1 (V)"; nothing for a heading without one.
constexpr std::string_view heading_unit(std::string_view heading) {
    const auto open = heading.rfind('(');
    // "voltage 1 (V)" has 13 characters with '(' at 10, so one character from 11 is the unit.
    if (open == std::string_view::npos || !heading.ends_with(')')) return {};
    return heading.substr(open + 1, heading.size() - open - 2);
}

}  // namespace

void decode_block(block data, decoded& out) {
    out.start(qx7t_name);
    out.texts.reserve(report_lines * (longest_value + 1));
    for (std::size_t line = 0; line < report_lines; ++line) {
        const bool is_number = line < numeric_values;
        const bool is_time = is_number && numeric_is_utc(line);
        const auto kind = !is_number ? value_kind::boolean : is_time ? value_kind::time : value_kind::number;
        // The reference holds until the next add(), which may move the vector's elements.
        auto& value = out.add(value_key(line), is_number ? heading_unit(numeric_name(line)) : std::string_view{}, kind);
        if (!is_number) {
            value.flag = status_value(data, line - numeric_values);
        } else if (is_time) {
            value.time = std::chrono::sys_seconds{std::chrono::seconds{numeric_value(data, line)}};
        } else {
            value.number = numeric_in_unit(line, numeric_value(data, line));
        }
        append_value_text(out.texts, data, line);
        out.end_text(value);
    }
}

}  // namespace core
