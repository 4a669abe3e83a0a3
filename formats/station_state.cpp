#include "formats/station_state.hpp"

namespace formats {

std::vector<flagged_value> named(const channels& table, const std::vector<flagged>& flagged) {
    std::vector<flagged_value> values;
    values.reserve(flagged.size());
    for (const auto& value : flagged) {
        values.push_back(
            {value.line, display_name(table, value.line), generic_name(value.line), value.at, value.value});
    }
    return values;
}

}  // namespace formats
