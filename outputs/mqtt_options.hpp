#pragma once
// What publishing to an MQTT broker is told besides what every forwarder is.

#include "formats/channels.hpp"
#include "formats/mqtt.hpp"
#include "outputs/forwarding_options.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace outputs {

inline constexpr const char* default_mqtt_outbox_path = "mqtt.outbox";

struct mqtt_options : forwarding_options {
    // A broker takes frames as fast as they come.
    mqtt_options() : forwarding_options(default_mqtt_outbox_path, forward_pacing{std::chrono::milliseconds(0)}) {}
    formats::mqtt_url url;
    std::string url_text;  // as given: the console shows it with its password masked
    std::string ca_file;   // empty: the system's authorities
    std::string topic_prefix;
    std::optional<std::string> discovery_prefix;  // nothing: no discovery configs
    std::string host_name;
    std::string machine_id;  // platform::machine_id(): the client id differs between machines of one name
    std::string station;     // the callsign, else the host name
    std::shared_ptr<const formats::channels> channels;  // nothing: the generic names
};

}  // namespace outputs
