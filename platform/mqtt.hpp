#pragma once
// One connection to an MQTT broker, for publishing: libmosquitto (Debian's on Linux,
// built from its source without TLS for Windows). Blocking: call it from a thread of its own; `cancel` ends any
// wait within a tenth of a second.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace platform {

// False where this build has no MQTT client.
bool mqtt_available();
// False where its client has no TLS (Windows): mqtts:// cannot be used.
bool mqtt_tls_available();

struct mqtt_settings {
    std::string host;
    std::uint16_t port = 1883;
    bool tls = false;      // the broker's certificate is checked against the authorities
    std::string ca_file;   // empty: the system's authorities; else a PEM file to trust
    std::string user;      // empty: none
    std::string password;
    std::string client_id;
    std::string will_topic;  // retained, at QoS 1, when the connection dies unsaid
    std::string will_payload;
    int keepalive_seconds = 30;
    // The broker keeps the subscriptions and what arrives for them while the client
    // is away, under `client_id`, which must then be given.
    bool persistent = false;
    std::chrono::milliseconds timeout{15000};  // for the broker's acknowledgements
    // QoS 1 messages sent and not yet acknowledged; those past it wait in the client.
    std::uint16_t max_inflight = 20;
};

enum class mqtt_failure {
    none,
    connect,    // refused, unreachable or lost
    refused,    // the broker refused the connection: credentials, client id, protocol
    tls,
    timeout,    // no acknowledgement in time
    cancelled,
    other,
};

struct mqtt_result {
    mqtt_failure failure = mqtt_failure::none;
    std::string reason;  // the library's or the broker's words
};

// The reason a connection that was up ended by the broker's side: a broker that
// stopped, or one that gave the client's session to another client of its id.
extern const char* const closed_by_broker;

struct mqtt_message {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
};

class mqtt_client {
public:
    explicit mqtt_client(mqtt_settings settings);
    ~mqtt_client();
    mqtt_client(const mqtt_client&) = delete;
    mqtt_client& operator=(const mqtt_client&) = delete;

    // Connected and acknowledged by the broker (its CONNACK), as far as is known.
    [[nodiscard]] bool connected() const;
    mqtt_result connect(const std::atomic<bool>& cancel);
    // Publishes `messages` in order and waits until the broker has acknowledged each
    // QoS 1 one, at most `timeout` (zero: the settings' timeout). A failure leaves the
    // connection closed.
    mqtt_result publish(std::span<const mqtt_message> messages, const std::atomic<bool>& cancel,
                        std::chrono::milliseconds timeout = {});
    // Subscribes to `filter` at QoS 1 and waits for the broker's SUBACK.
    mqtt_result subscribe(const std::string& filter, const std::atomic<bool>& cancel);
    // Where messages go, as each arrives, from the subscription's first SUBACK on,
    // also while connect() and subscribe() wait: a persistent session's backlog comes
    // right after the connection. A QoS 1 message is acknowledged to the broker only
    // after `handle` returns, at the loop's next write: what `handle` stored is never
    // one the broker has let go of, and a process ended before then gets it again.
    void on_message(std::function<void(const mqtt_message&)> handle);
    // Runs the network loop for about `time`. A failure leaves the connection closed.
    mqtt_result receive(std::chrono::milliseconds time, const std::atomic<bool>& cancel);
    // A clean end: the last will is not sent.
    void disconnect();

private:
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace platform
