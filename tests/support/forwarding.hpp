#pragma once
// A forwarder's part of the station's state, as sharing, InfluxDB or MQTT shows it.

#include "formats/station_state.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace fixtures {

// `name`: "share", "influx" or "mqtt", with the words that forwarder's output gives.
inline formats::forwarding_health forwarded(std::string_view name, std::uint64_t waiting,
                                            std::optional<core::received_time> accepted = {},
                                            std::optional<core::received_time> refused = {}, std::string refusal = {},
                                            std::uint64_t kept_aside = 0) {
    formats::forwarding_health made;
    if (name == "share") {
        static_cast<formats::forwarder_names&>(made) = {"share", "sharing", "Sharing", "shared"};
    } else if (name == "influx") {
        static_cast<formats::forwarder_names&>(made) = {"influx", "influx", "InfluxDB", "written to InfluxDB"};
    } else if (name == "mqtt") {
        static_cast<formats::forwarder_names&>(made) = {"mqtt", "mqtt", "MQTT", "published to MQTT"};
    } else {
        throw std::invalid_argument("no forwarder " + std::string(name));
    }
    made.waiting = waiting;
    made.last_accepted = accepted;
    made.last_refused = refused;
    made.refusal = std::move(refusal);
    made.kept_aside = kept_aside;
    return made;
}

}  // namespace fixtures
