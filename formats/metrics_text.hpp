#pragma once
// The station's health in Prometheus' text format, for the textfile collector of
// node_exporter or windows_exporter (--metrics). Pure code.

#include "core/frame.hpp"
#include "core/report.hpp"
#include "formats/station_state.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace formats {

using block_bytes = std::array<std::uint8_t, core::block_size>;

// The text at `written`: the station's counts, ages and waiting rows, and the values
// of `latest` (the newest telemetry block, if any) as `qx7t_value{key="voltage_1"}`.
std::string metrics_text(const health& station, const std::optional<block_bytes>& latest, core::received_time written);

// A label value as Prometheus reads it between double quotes.
std::string escaped_label(std::string_view text);

}  // namespace formats
