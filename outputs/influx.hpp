#pragma once
// Telemetry frames written to InfluxDB (1.x, 2.x, 3.x) or a server that speaks its
// line protocol (VictoriaMetrics, Telegraf): batches of points through a forwarder
// and the journal it shares with the other forwarders.

#include "outputs/forwarder.hpp"
#include "outputs/influx_options.hpp"

#include <cstddef>
#include <memory>

namespace outputs {

// The most points one write carries: InfluxDB's advice for a batch.
inline constexpr std::size_t influx_batch_points = 5000;

std::unique_ptr<forwarder> make_influx(platform::file_system& files, const influx_options& options,
                                       http_poster post = platform::http_post);

inline std::unique_ptr<output> make_forwarding_output(platform::file_system& files, const influx_options& options) {
    return make_influx(files, options);
}

}  // namespace outputs
