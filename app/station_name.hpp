#pragma once
// What a station is called when the operator names it not: from this machine's
// name, the same in InfluxDB and MQTT, from Windows as from Linux.

#include <string>
#include <string_view>

namespace app {

// The machine's name as a station: its first label, in lower case (Windows' names
// are upper case), "shack" for "SHACK.example.org".
std::string station_of_host(std::string_view host);

// The prefix of the station's MQTT topics without --mqtt-topic: qx7t/STATION.
std::string default_mqtt_topic(std::string_view host);

}  // namespace app
