// The Windows build has no MQTT client: the command line says so before anything runs.

#include "platform/mqtt.hpp"

namespace platform {

const char* const closed_by_broker = "the broker closed the connection";

bool mqtt_available() { return false; }
bool mqtt_tls_available() { return false; }

struct mqtt_client::state {};

mqtt_client::mqtt_client(mqtt_settings /*settings*/) : state_(std::make_unique<state>()) {}
mqtt_client::~mqtt_client() = default;
bool mqtt_client::connected() const { return false; }
mqtt_result mqtt_client::connect(const std::atomic<bool>& /*cancel*/) {
    return {mqtt_failure::other, "MQTT is not in this build"};
}
mqtt_result mqtt_client::publish(std::span<const mqtt_message> /*messages*/, const std::atomic<bool>& /*cancel*/,
                                 std::chrono::milliseconds /*timeout*/) {
    return {mqtt_failure::other, "MQTT is not in this build"};
}
mqtt_result mqtt_client::subscribe(const std::string& /*filter*/, const std::atomic<bool>& /*cancel*/) {
    return {mqtt_failure::other, "MQTT is not in this build"};
}
void mqtt_client::on_message(std::function<void(const mqtt_message&)> /*handle*/) {}
mqtt_result mqtt_client::receive(std::chrono::milliseconds /*time*/, const std::atomic<bool>& /*cancel*/) {
    return {mqtt_failure::other, "MQTT is not in this build"};
}
void mqtt_client::disconnect() {}

}  // namespace platform
