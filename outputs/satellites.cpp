/*
 * Tells whose a frame is and reads its values, for the satellites the operator names. The
 * catalogue's satellites, their copied addresses, the readers and the value slots are filled in
 * one order. An index into one therefore fits the others, and decode takes it without a range
 * check.
 */
#include "outputs/satellites.hpp"

#include <utility>

namespace outputs {

satellite_catalogue::satellite_catalogue(std::vector<described_satellite> satellites)
    : satellites_(std::move(satellites)) {
    addresses_.reserve(satellites_.size());
    for (const auto& satellite : satellites_) addresses_.push_back(satellite.settings.addresses);
}

core::owner satellite_catalogue::owner(std::span<const std::uint8_t> ax25) const {
    return core::owner_of(ax25, addresses_);
}

namespace {

// The units the operator gives, by :field name: held by the catalogue's settings.
std::vector<description::field_unit> units_of(const formats::satellite& settings) {
    std::vector<description::field_unit> units;
    for (const auto& field : settings.fields) {
        if (!field.unit.empty()) units.push_back({field.key, field.unit});
    }
    return units;
}

}  // namespace

satellite_readers::satellite_readers(const satellite_catalogue& catalogue) {
    readers_.reserve(catalogue.satellites().size());
    for (const auto& satellite : catalogue.satellites()) {
        const auto units = units_of(satellite.settings);
        // The description is dereferenced unchecked, so a catalogue entry must have one loaded.
        readers_.emplace_back(*satellite.description, satellite.settings.name, units);
    }
    // Sized once and never again, so the reference that decode returns stays in place.
    values_.resize(readers_.size());
}

const core::decoded& satellite_readers::decode(std::span<const std::uint8_t> ax25, std::size_t index) {
    readers_[index].decode(ax25, values_[index]);
    return values_[index];
}

}  // namespace outputs
