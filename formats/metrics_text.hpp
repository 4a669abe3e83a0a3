#pragma once
// The station's health in Prometheus' text format, for the textfile collector of
// node_exporter or windows_exporter (--metrics). Pure code.

#include "core/frame.hpp"
#include "core/report.hpp"
#include "formats/satellite_view.hpp"
#include "formats/station_state.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace formats {

using block_bytes = std::array<std::uint8_t, core::block_size>;

// The text: the station's counts, times and waiting rows, and the values of `latest`
// (the newest telemetry block, if any), each in its unit's family in base units:
// `qx7t_voltage_volts{key="voltage_1"}`, `qx7t_current_amperes{key="current_1"}`.
// With a satellites file, each named satellite's counts and the values of the newest
// frame its description read (`described`, by its index in `station.satellites`; empty
// before it): `qx7t_satellite_voltage_volts{satellite="LUMEN-1",norad="99101",key="batt_voltage"}`.
std::string metrics_text(const health& station, const std::optional<block_bytes>& latest,
                         std::span<const std::vector<kept_value>> described = {});

// The family a described value of `unit` goes to, and what its number is multiplied
// by there; nothing for a text.
struct satellite_family {
    std::string_view name;
    double factor = 1;
};
std::optional<satellite_family> satellite_family_of(core::value_kind kind, std::string_view unit);

// The family that holds the value of `key` ("voltage_1": "qx7t_voltage_volts").
std::string_view value_family_of(std::string_view key);

// A label value as Prometheus reads it between double quotes.
std::string escaped_label(std::string_view text);

}  // namespace formats
