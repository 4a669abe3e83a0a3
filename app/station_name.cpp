/*
 * Derives a station's name from a host name, and its default MQTT topic prefix from that.
 */
#include "app/station_name.hpp"

#include "formats/mqtt.hpp"

namespace app {

std::string station_of_host(std::string_view host) {
    // Without a dot, substr keeps the whole name.
    std::string name(host.substr(0, host.find('.')));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

std::string default_mqtt_topic(std::string_view host) { return formats::default_topic_prefix(station_of_host(host)); }

}  // namespace app
