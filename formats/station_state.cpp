/*
 * Copies flagged values out with their display and generic names, and finds a forwarder by a
 * linear search on its name.
 */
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

const forwarding_health* health::forwarder(std::string_view name) const {
    for (const auto& one : forwarding) {
        if (one.name == name) return &one;
    }
    return nullptr;
}

forwarding_health& health::forwarder_entry(std::string_view name) {
    for (auto& one : forwarding) {
        if (one.name == name) return one;
    }
    // The name is kept as a view, so its characters must outlive the entry. The returned reference
    // holds only until the vector next grows.
    auto& made = forwarding.emplace_back();
    made.name = name;
    return made;
}

}  // namespace formats
