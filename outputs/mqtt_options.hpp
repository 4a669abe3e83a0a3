#pragma once
// What publishing to an MQTT broker is told: apart from the output itself, so that
// the settings can hold it without the forwarder and its thread.

#include "formats/channels.hpp"
#include "formats/mqtt.hpp"
#include "outputs/share_schedule.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace outputs {

class journal;

inline constexpr const char* default_mqtt_outbox_path = "mqtt.outbox";

struct mqtt_options {
    formats::mqtt_url url;
    std::string url_text;  // as given: the console shows it with its password masked
    std::string ca_file;   // empty: the system's authorities
    std::string topic_prefix;
    std::optional<std::string> discovery_prefix;  // nothing: no discovery configs
    std::string host_name;
    std::string machine_id;  // platform::machine_id(): the client id differs between machines of one name
    std::string station;  // the callsign, else the host name
    std::string version;
    std::shared_ptr<const formats::channels> channels;  // nothing: the generic names
    std::string outbox = default_mqtt_outbox_path;
    bool replay = false;
    share_pacing pacing{std::chrono::milliseconds(0)};  // a broker takes frames as fast as they come
    std::size_t max_frames = 100000;
    std::size_t max_bytes = std::size_t{64} << 20U;
    sender_seams sender;
    std::shared_ptr<outputs::journal> journal;  // none: `outbox` is the output's own
};

}  // namespace outputs
