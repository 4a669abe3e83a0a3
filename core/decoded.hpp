#pragma once
// A decoded frame in one shape for every satellite: its values in order, each named,
// with its unit and kind, whoever decoded it (QX7T's block or a description).

#include "core/report.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core {

enum class value_kind : std::uint8_t { number, text, boolean, time };

struct decoded_value {
    // The name programs know it by ("voltage_1", a description's :field name) and its
    // unit ("V", "deg C", "UTC"; empty when it has none): text that outlives the frame,
    // held by whoever decodes.
    std::string_view name;
    std::string_view unit;
    value_kind kind = value_kind::number;
    // False when this frame does not hold it (a description's path that cannot be
    // read here): then it has no text and its payload means nothing.
    bool present = false;
    bool flag = false;                // boolean
    double number = 0;                // number: in its unit (3.3 for 3300 mV)
    std::chrono::sys_seconds time{};  // time, in UTC
    // Its text, as the report shows it for QX7T's, in decoded::texts.
    std::uint32_t text_at = 0;
    std::uint32_t text_size = 0;
};

// Kept from frame to frame by whoever decodes: once its vectors have grown, a frame
// decodes without allocating.
struct decoded {
    std::string_view satellite;  // "QX7T", or the satellites file's name
    // Why the satellite's description could not read the frame; empty when it could.
    // Its values are then all absent.
    std::string error;
    std::vector<decoded_value> values;
    std::string texts;  // every value's text, one after another

    [[nodiscard]] std::string_view text(const decoded_value& value) const {
        return std::string_view(texts).substr(value.text_at, value.text_size);
    }
    void start(std::string_view name) {
        satellite = name;
        error.clear();
        values.clear();
        texts.clear();
    }
    // A value whose text the caller appends to `texts` next, then ends with end_text().
    decoded_value& add(std::string_view name, std::string_view unit, value_kind kind) {
        auto& value = values.emplace_back();
        value.name = name;
        value.unit = unit;
        value.kind = kind;
        value.present = true;
        value.text_at = static_cast<std::uint32_t>(texts.size());
        return value;
    }
    void end_text(decoded_value& value) const {
        value.text_size = static_cast<std::uint32_t>(texts.size()) - value.text_at;
    }
};

inline constexpr std::string_view qx7t_name = "QX7T";

// QX7T's block: its 43 report values in report order, named as value_key() names them,
// each unit that of its history heading.
void decode_block(block data, decoded& out);

}  // namespace core
