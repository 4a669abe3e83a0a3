// MQTT with Debian's libmosquitto, its network loop run here, on the caller's thread:
// no thread of the library's own, so that a stop can cancel every wait.

#include "platform/mqtt.hpp"

#include <mosquitto.h>

#include <mutex>
#include <set>
#include <utility>

namespace platform {

namespace {

using namespace std::chrono_literals;

constexpr int loop_milliseconds = 50;
constexpr const char* system_authorities = "/etc/ssl/certs";

void initialise_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string error_text(int code) { return mosquitto_strerror(code); }

mqtt_failure failure_of(int code) {
    switch (code) {
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE: return mqtt_failure::tls;
    case MOSQ_ERR_CONN_REFUSED:
    case MOSQ_ERR_AUTH:
    case MOSQ_ERR_NOT_SUPPORTED: return mqtt_failure::refused;
    default: return mqtt_failure::connect;
    }
}

}  // namespace

bool mqtt_available() { return true; }

#ifdef _WIN32
bool mqtt_tls_available() { return false; }
#else
bool mqtt_tls_available() { return true; }
#endif

struct mqtt_client::state {
    mqtt_settings settings;
    mosquitto* handle = nullptr;
    bool connected = false;
    bool connecting = false;
    int connack = -1;         // the broker's answer to the connection, -1: none yet
    bool lost = false;        // the connection closed since it was made
    std::set<int> unacknowledged;
};

mqtt_client::mqtt_client(mqtt_settings settings) : state_(std::make_unique<state>()) {
    state_->settings = std::move(settings);
    initialise_library();
}

mqtt_client::~mqtt_client() {
    if (state_->handle != nullptr) mosquitto_destroy(state_->handle);
}

bool mqtt_client::connected() const { return state_->connected; }

mqtt_result mqtt_client::connect(const std::atomic<bool>& cancel) {
    auto& s = *state_;
    if (s.handle != nullptr) {
        mosquitto_destroy(s.handle);
        s.handle = nullptr;
    }
    s.connected = false;
    s.connack = -1;
    s.lost = false;
    s.unacknowledged.clear();
    s.handle = mosquitto_new(s.settings.client_id.empty() ? nullptr : s.settings.client_id.c_str(), true, &s);
    if (s.handle == nullptr) return {mqtt_failure::other, "no MQTT client could be made"};
    mosquitto_int_option(s.handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(s.handle, [](mosquitto*, void* data, int code) {
        auto* self = static_cast<state*>(data);
        self->connack = code;
    });
    mosquitto_disconnect_callback_set(s.handle, [](mosquitto*, void* data, int) {
        auto* self = static_cast<state*>(data);
        self->lost = true;
        self->connected = false;
    });
    mosquitto_publish_callback_set(s.handle, [](mosquitto*, void* data, int mid) {
        static_cast<state*>(data)->unacknowledged.erase(mid);
    });
    if (!s.settings.user.empty()) {
        mosquitto_username_pw_set(s.handle, s.settings.user.c_str(),
                                  s.settings.password.empty() ? nullptr : s.settings.password.c_str());
    }
    if (!s.settings.will_topic.empty()) {
        mosquitto_will_set(s.handle, s.settings.will_topic.c_str(), static_cast<int>(s.settings.will_payload.size()),
                           s.settings.will_payload.data(), 1, true);
    }
    if (s.settings.tls) {
        const bool own = !s.settings.ca_file.empty();
        const int code = mosquitto_tls_set(s.handle, own ? s.settings.ca_file.c_str() : nullptr,
                                           own ? nullptr : system_authorities, nullptr, nullptr, nullptr);
        if (code != MOSQ_ERR_SUCCESS) return {mqtt_failure::tls, error_text(code)};
    }
    int code = mosquitto_connect_async(s.handle, s.settings.host.c_str(), s.settings.port, s.settings.keepalive_seconds);
    if (code == MOSQ_ERR_EAI) return {mqtt_failure::connect, "name not resolved"};
    if (code != MOSQ_ERR_SUCCESS) return {failure_of(code), error_text(code)};
    const auto until = std::chrono::steady_clock::now() + s.settings.timeout;
    while (s.connack < 0) {
        if (cancel) return {mqtt_failure::cancelled, "cancelled"};
        if (std::chrono::steady_clock::now() >= until) {
            mosquitto_disconnect(s.handle);
            return {mqtt_failure::timeout, "no answer to the connection in time"};
        }
        code = mosquitto_loop(s.handle, loop_milliseconds, 1);
        if (s.connack >= 0) break;
        if (code != MOSQ_ERR_SUCCESS || s.lost) {
            return {failure_of(code), code == MOSQ_ERR_SUCCESS ? std::string("connection closed") : error_text(code)};
        }
    }
    if (s.connack != 0) {
        const int answer = s.connack;
        mosquitto_disconnect(s.handle);
        return {mqtt_failure::refused, mosquitto_connack_string(answer)};
    }
    s.connected = true;
    return {};
}

mqtt_result mqtt_client::publish(std::span<const mqtt_message> messages, const std::atomic<bool>& cancel,
                                 std::chrono::milliseconds timeout) {
    auto& s = *state_;
    if (!s.connected || s.handle == nullptr) return {mqtt_failure::connect, "not connected"};
    const auto fail = [&s](mqtt_result result) {
        s.connected = false;
        if (result.failure != mqtt_failure::cancelled) mosquitto_disconnect(s.handle);
        return result;
    };
    for (const auto& message : messages) {
        int mid = 0;
        const int code = mosquitto_publish(s.handle, &mid, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                           message.payload.data(), message.qos, message.retain);
        if (code != MOSQ_ERR_SUCCESS) return fail({failure_of(code), error_text(code)});
        if (message.qos > 0) s.unacknowledged.insert(mid);
    }
    const auto until = std::chrono::steady_clock::now() + (timeout.count() > 0 ? timeout : s.settings.timeout);
    // Everything written out, then every acknowledgement in.
    while (!s.unacknowledged.empty() || mosquitto_want_write(s.handle)) {
        if (cancel) return fail({mqtt_failure::cancelled, "cancelled"});
        if (std::chrono::steady_clock::now() >= until) return fail({mqtt_failure::timeout, "no acknowledgement in time"});
        const int code = mosquitto_loop(s.handle, loop_milliseconds, 1);
        if (code != MOSQ_ERR_SUCCESS || s.lost)
            return fail({mqtt_failure::connect, code == MOSQ_ERR_SUCCESS ? "connection lost" : error_text(code)});
    }
    return {};
}

void mqtt_client::disconnect() {
    auto& s = *state_;
    if (s.handle == nullptr) return;
    if (s.connected) {
        mosquitto_disconnect(s.handle);
        // The DISCONNECT written out before the socket closes, but never waited for long.
        for (int i = 0; i < 4 && !s.lost; ++i) mosquitto_loop(s.handle, loop_milliseconds, 1);
    }
    s.connected = false;
}

}  // namespace platform
