#pragma once
// Telemetry frames written to InfluxDB (1.x, 2.x, 3.x) or a server that speaks its
// line protocol (VictoriaMetrics, Telegraf): batches of points through a forwarder
// and an outbox of their own.

#include "formats/influx.hpp"
#include "outputs/forwarder.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace outputs {

inline constexpr const char* default_influx_outbox_path = "influx.outbox";

// The most points one write carries: InfluxDB's advice for a batch.
inline constexpr std::size_t influx_batch_points = 5000;

struct influx_options {
    formats::influx_settings settings;  // its queue is ignored: the outbox is below
    std::string outbox = default_influx_outbox_path;
    std::string version;  // this program's, in the User-Agent
    bool replay = false;  // the frames come from recordings: those with a time are written too
    share_pacing pacing;
    std::size_t max_frames = 100000;  // waiting in the outbox; past it the oldest go
    std::size_t max_bytes = std::size_t{64} << 20U;
    std::shared_ptr<outputs::journal> journal;  // none: `outbox` is the output's own
};

std::unique_ptr<forwarder> make_influx(platform::file_system& files, influx_options options,
                                       http_poster post = platform::http_post);

}  // namespace outputs
