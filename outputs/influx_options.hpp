#pragma once
// What the InfluxDB output is told: apart from the output itself, so that the
// settings can hold it without the forwarder and its thread.

#include "formats/influx.hpp"
#include "outputs/share_schedule.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace outputs {

class journal;

inline constexpr const char* default_influx_outbox_path = "influx.outbox";

struct influx_options {
    formats::influx_settings settings;  // its queue is ignored: the outbox is below
    std::string outbox = default_influx_outbox_path;
    std::string version;  // this program's, in the User-Agent
    bool replay = false;  // the frames come from recordings: those with a time are written too
    share_pacing pacing;
    std::size_t max_frames = 100000;  // waiting in the outbox; past it the oldest go
    std::size_t max_bytes = std::size_t{64} << 20U;
    sender_seams sender;
    std::shared_ptr<outputs::journal> journal;  // none: `outbox` is the output's own
};

}  // namespace outputs
