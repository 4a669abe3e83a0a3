#pragma once
// What the InfluxDB output is told besides what every forwarder is.

#include "formats/influx.hpp"
#include "outputs/forwarding_options.hpp"

namespace outputs {

inline constexpr const char* default_influx_outbox_path = "influx.outbox";

struct influx_options : forwarding_options {
    influx_options() : forwarding_options(default_influx_outbox_path) {}
    formats::influx_settings settings;  // its queue is ignored: the outbox is the forwarder's
};

}  // namespace outputs
